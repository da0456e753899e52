// Process entry: hands the command line to the command table.
#include "cmd/main.h"

int main(int argc, char** argv) { return vorn::cmd::Main(argc, argv); }
