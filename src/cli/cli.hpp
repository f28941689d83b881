#pragma once
// The command line: grammar, dispatch, exit statuses.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "platform/runtime.hpp"

namespace kc {

inline constexpr const char* USAGE_LINE =
    "korvo-cast bridge | devices | resolve <link> | play <link|file> --to <device> | "
    "pause|resume|stop --to <device> | seek <s> --to <device> | status --to <device> | "
    "device-at <description-url>\n";

inline constexpr uint64_t DEFAULT_DISCOVERY_SECS = 3;

// How a command that can still meet a usage error ends: the seek position is
// read only after discovery. A usage failure ends with the usage line and
// status 2, any other with its error and status 1.
struct CommandFailure {
  Error error;
  bool usage = false;

  CommandFailure() = default;
  CommandFailure(Error e) : error(std::move(e)) {}  // implicit: any error of a command is one
  static CommandFailure usage_error() {
    CommandFailure f{Error("usage")};
    f.usage = true;
    return f;
  }
};
using CommandStatus = Result<void, CommandFailure>;

// Runs one command; returns the exit status (0, 1 or 2).
Task<int> run_command(std::vector<std::string> args);

// The entry: builds the runtime and runs the command on it.
int cli_main(std::vector<std::string> args);

}  // namespace kc
