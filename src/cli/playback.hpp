#pragma once
// The play and control commands: the screen actions in the command line's
// words and output.
#include "cli/options.hpp"
#include "platform/error.hpp"
#include "platform/runtime.hpp"

namespace kc {

Task<Status> run_play(Options options);
Task<Status> run_control(Options options);

}  // namespace kc
