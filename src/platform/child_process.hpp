#pragma once
// Other programs, run to their end with what they print captured.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/runtime.hpp"

namespace kc {

struct ProgramRun {
  int exit_status = 0;
  std::string out;  // all of standard output
  std::string err;  // all of standard error
  // One stream printed more than the limit: the child was ended there.
  bool over_limit = false;
};

// Runs the program `name`, found on the executable search path (on Windows
// as `name` + ".exe", so that no command interpreter ever reads `args`), with
// `args` and the null device as standard input. The child gets its three
// standard streams and nothing else of ours (no sockets, no other child's
// pipes), and the process settings this program found at start. Waits,
// without holding a runtime thread, until it has exited and closed both
// output streams; there is no time limit. A stream that passes
// `output_limit` bytes ends the child (`over_limit`), so what it prints never
// grows without bound. Fails when the program is not found, cannot be started
// or cannot be waited for.
Task<Result<ProgramRun>> run_program(std::string name, std::vector<std::string> args, size_t output_limit);

}  // namespace kc
