// Templates and transformer checks. (Being written.)
#include "config/validate.h"

namespace vorn::config {

void checkTemplates(const std::string&, const std::vector<std::string>&, Problems&, const PluginConfig&) {}
void checker::requestTransformer(const std::string&, const PluginConfig&) {}
void checker::responseTransformer(const std::string&, const PluginConfig&) {}

}  // namespace vorn::config
