// Placeholder until the validation lands.
#include "config/validate.h"

namespace vorn::config {
void applyDefaults(Gateway&) {}
base::Status validate(const Gateway&) { return {}; }
void validateClientTLS(Problems&, const Server&) {}
}  // namespace vorn::config
