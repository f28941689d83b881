/*
 * Starts a program whose output is read as a stream. start finds it on the search path and
 * launches it on the blocking pool, with its standard output and error on the pipes of a shared
 * State. It then stores the process in State::Process and spawns watch_child on the state's
 * strand. wait_for_child and end_child both act on that stored process.
 */
#include "platform/child_stream.hpp"

#include <boost/asio/detached.hpp>

#include "platform/child_stream_state.hpp"
#include "platform/posix/child_launch.hpp"

namespace kc {

namespace bp = boost::process::v2;

struct ChildStream::State::Process {
  bp::process child;
};

Task<int> wait_for_child(ChildStream::State& s) {
  const auto [wait_error, status] = co_await s.process->child.async_wait(as_result);
  s.process->child.detach();  // reaped: its destructor has nothing left to end
  // A failed wait reports -1 in place of an exit status.
  co_return wait_error ? -1 : status;
}

void end_child(ChildStream::State& s) {
  boost::system::error_code ignored;
  // Errors from terminate are dropped, since end_child has no way to report them.
  s.process->child.terminate(ignored);
}

Task<Result<std::unique_ptr<ChildStream>>> ChildStream::start(std::string name, std::vector<std::string> args,
                                                              size_t error_limit) {
  const auto exe = bp::environment::find_executable(name);
  if (exe.empty()) co_return Error(name + " is not on the executable search path");

  const auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<State>(executor, error_limit);
  // fork and exec wait for the child to start: not on a runtime worker.
  LaunchedChild child =
      co_await run_blocking([&] { return launch_child(executor, exe, args, state->out, state->err); });
  if (child.error) co_return Error("cannot start " + exe.string(), {child.error.message()});
  // The process moves out of the launch result's optional into a shared State::Process.
  state->process = std::make_shared<State::Process>(State::Process{std::move(*child.process)});
  // Detached: start returns without waiting for the watcher.
  asio::co_spawn(state->strand, watch_child(state), asio::detached);
  co_return std::make_unique<ChildStream>(std::move(state));
}

}  // namespace kc
