#pragma once
// The play and control commands: the screen actions in the command line's
// words and output.
#include "cli/cli.hpp"
#include "cli/options.hpp"
#include "base/error.hpp"
#include "platform/runtime.hpp"

namespace kc {

Task<Status> run_play(Options options);
// A seek without a usable position is a usage failure, found once the screen
// has been found.
Task<CommandStatus> run_control(Options options);

}  // namespace kc
