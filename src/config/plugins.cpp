// Consumer, plugin list, auth and identity provider checks. (Being written.)
#include "base/strings.h"
#include "config/validate.h"

namespace vorn::config {

void checker::consumer(const std::string&, const Consumer&) {}
void checker::plugins(const std::string&, const std::vector<Plugin>&, bool) {}
void validateProvider(const std::string&, Problems&, const IdentityProvider&) {}

}  // namespace vorn::config
