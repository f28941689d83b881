#include "cli/cli.hpp"
#include "platform/process.hpp"

int main(int argc, char** argv) {
  // Before the runtime starts its threads, so that every thread shares them.
  kc::ignore_broken_pipe_signal();
  kc::raise_open_file_limit();
  return kc::cli_main(kc::program_arguments(argc, argv));
}
