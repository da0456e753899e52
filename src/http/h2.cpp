// HTTP/2 server connections. (Being written: a placeholder that closes the connection.)
#include "http/h2.h"

namespace vorn::http {

asio::awaitable<void> ServeH2(Server&, std::unique_ptr<Stream> s, std::string) {
  s->Close();
  co_return;
}

}  // namespace vorn::http
