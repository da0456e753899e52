#include "http/h1.h"
namespace vorn::http {
asio::awaitable<void> ServeH1(Server&, std::unique_ptr<Stream> s, std::string) {
  s->Close();
  co_return;
}
}  // namespace vorn::http
