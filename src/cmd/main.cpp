#include "cmd/main.h"

namespace vorn::cmd {

int Main(int, char**) { return 0; }

}  // namespace vorn::cmd
