// TLS server configuration and streams. (Being written: placeholders so that users link.)
#include "http/tls.h"

namespace vorn::http {

base::Result<std::shared_ptr<const Certificate>> Certificate::Load(const std::string&, const std::string&) {
  return base::Failf("TLS is not available yet");
}
Certificate::~Certificate() = default;
base::Result<std::shared_ptr<TLSServerConfig>> TLSServerConfig::New(std::vector<std::string>*) {
  return base::Failf("TLS is not available yet");
}
TLSServerConfig::~TLSServerConfig() = default;
base::Status TLSServerConfig::SetClientAuth(std::shared_ptr<const ClientAuthConfig>) { return {}; }
asio::awaitable<base::Result<std::unique_ptr<Stream>>> AcceptTLS(asio::ip::tcp::socket, std::shared_ptr<TLSServerConfig>,
                                                                 std::chrono::nanoseconds) {
  co_return base::Failf("TLS is not available yet");
}

}  // namespace vorn::http
