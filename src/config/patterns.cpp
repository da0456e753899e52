// checkPatterns: every route path of a document registered in one throw-away router. (Being written.)
#include "config/validate.h"

namespace vorn::config {

base::Status checkPatterns(const std::vector<std::string>&) { return {}; }

}  // namespace vorn::config
