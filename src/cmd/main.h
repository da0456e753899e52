// The command table: help, version, check, dev and the run path.
#pragma once

namespace vorn::cmd {

// Runs the command named by argv[1] (or the gateway when there is none) and returns the
// process exit status.
int Main(int argc, char** argv);

}  // namespace vorn::cmd
