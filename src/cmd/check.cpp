// `check [path]`: loads and validates a configuration and the files it references, without
// opening a listener.
#include <fmt/format.h>

#include "cmd/commands.h"
#include "config/config.h"
#include "gateway/gateway.h"
#include "http/tls.h"

namespace vorn::cmd {

int check(const std::optional<std::string>& pathArg, const config::EnvLookup& env, base::Writer& out,
          base::Writer& err) {
  // A path argument wins even when empty (it then means the default file, not CONFIG_PATH);
  // no other process setting is read.
  std::string path = pathArg ? *pathArg : env("CONFIG_PATH").value_or("");
  if (path.empty()) path = config::kDefaultConfigPath;

  auto loaded = config::LoadGateway(path);
  if (!loaded) {
    (void)err.Write(fmt::format("{}: invalid\n{}\n", path, loaded.error()));
    return 1;
  }
  const config::Gateway& g = loaded->doc;

  // Building the gateway exactly as the server would reads every CA bundle, CRL and key
  // file the configuration names; whatever building started is stopped at once.
  {
    auto gw =
        gateway::Gateway::New(std::make_shared<const config::Gateway>(g), obs::Logger::Discard(), obs::NewMetrics());
    if (!gw) {
      (void)err.Write(fmt::format("{}: invalid\n{}\n", path, gw.error()));
      return 1;
    }
    (*gw)->Close();
  }

  if (g.server.ssl_handoff == "internal") {
    if (auto c = http::Certificate::Load(g.server.tls.cert_file, g.server.tls.key_file); !c) {
      (void)err.Write(fmt::format("{}: invalid\nserver.tls: {}\n", path, c.error()));
      return 1;
    }
  }

  (void)out.Write(fmt::format("{}: ok (ssl_handoff {}, {} services, {} routes, {} consumers, {} identity providers)\n",
                              path, g.server.ssl_handoff, g.services.size(), g.RouteCount(), g.consumers.size(),
                              g.identity_providers.size()));
  return 0;
}

}  // namespace vorn::cmd
