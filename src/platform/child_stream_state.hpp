#pragma once
// What a child stream holds on every system, and the work that is the same on
// each (platform/child_stream.cpp); each system's side adds how the process is
// started, waited for and ended (posix/ and windows/child_stream.cpp).
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "platform/child_stream.hpp"

namespace kc {

// The child and its standard error live on a strand of their own: the
// watcher reads the error stream and waits for the child there, and the
// reader's drop ends the child there, so the two never race.
struct ChildStream::State {
  State(const asio::any_io_executor& runtime, size_t limit);

  asio::strand<asio::any_io_executor> strand;
  asio::readable_pipe out;
  asio::readable_pipe err;
  struct Process;                    // the system's handle of the child
  std::shared_ptr<Process> process;  // shared: its deleter is made where Process is whole
  asio::steady_timer done;           // cancelled once the child has ended
  bool ended = false;
  int exit_status = 0;

  size_t error_limit;
  mutable std::mutex error_mutex;  // error_output() reads it from any thread
  std::string error_tail;
};

// The system's side, on the state's strand:
// waits until the child has ended, then gives its exit status (-1 when it
// cannot be known) and leaves nothing to reap;
Task<int> wait_for_child(ChildStream::State& s);
// ends the child, which has not ended yet.
void end_child(ChildStream::State& s);

// Keeps the end of the child's standard error until it closes, then waits
// for the child. Started on the state's strand once the child runs.
Task<void> watch_child(std::shared_ptr<ChildStream::State> s);

}  // namespace kc
