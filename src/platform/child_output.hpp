#pragma once
// What run_program does alike on every system (platform/child_process.cpp):
// reading a child's two output streams to their ends, under a limit. Each
// system's side (posix/ and windows/child_process.cpp) starts the child,
// ends it and waits for it.
#include <cstddef>
#include <functional>

#include <boost/asio/readable_pipe.hpp>

#include "platform/child_process.hpp"

namespace kc {

// Reads both streams until the child closes them (a read error ends a stream
// the same way). The first stream to pass `limit` bytes calls `end_child`
// once, so that the other one closes too, and sets `over_limit`; the exit
// status is left to the caller.
Task<ProgramRun> read_child_output(asio::readable_pipe out, asio::readable_pipe err, size_t limit,
                                   std::function<void()> end_child);

}  // namespace kc
