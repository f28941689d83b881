#pragma once
// The command line: grammar, dispatch, exit statuses.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/runtime.hpp"

namespace kc {

inline constexpr const char* USAGE_LINE =
    "korvo-cast bridge | devices | resolve <link> | play <link|file> --to <device> | "
    "pause|resume|stop --to <device> | seek <s> --to <device> | status --to <device> | "
    "device-at <description-url>\n";

inline constexpr uint64_t DEFAULT_DISCOVERY_SECS = 3;

// Raised where the command line turns out unusable after work has begun (the
// seek position is read after discovery); the entry answers with the usage line.
struct UsageError : std::runtime_error {
  UsageError() : std::runtime_error("usage") {}
};

// Runs one command; returns the exit status (0, 1 or 2).
Task<int> run_command(std::vector<std::string> args);

// The entry: builds the runtime and runs the command on it.
int cli_main(std::vector<std::string> args);

}  // namespace kc
