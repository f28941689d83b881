// A child read as a stream on Windows: started as run_program starts one,
// its output pipes and process handle waited on by the runtime.
#include "platform/child_stream.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/windows/object_handle.hpp>

#include "platform/child_stream_state.hpp"
#include "platform/windows/child_launch.hpp"

namespace kc {

struct ChildStream::State::Process {
  asio::windows::object_handle handle;
};

Task<int> wait_for_child(ChildStream::State& s) {
  const auto [wait_error] = co_await s.process->handle.async_wait(as_result);
  DWORD status = 0;
  if (wait_error || !GetExitCodeProcess(s.process->handle.native_handle(), &status)) co_return -1;
  co_return static_cast<int>(status);
}

void end_child(ChildStream::State& s) { TerminateProcess(s.process->handle.native_handle(), 1); }

Task<Result<std::unique_ptr<ChildStream>>> ChildStream::start(std::string name, std::vector<std::string> args,
                                                              size_t error_limit) {
  const auto exe = find_program(name);
  if (!exe) co_return Error(name + " is not on the executable search path");
  std::wstring command_line = command_line_of(*exe, args);
  // Creating a process reads files and waits on the loader: not on a runtime
  // worker.
  auto started = co_await run_blocking([&] { return kc::start(*exe, std::move(command_line)); });
  if (!started) co_return std::move(started).error();
  const auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<State>(executor, error_limit);
  state->out.assign(started->out.release());
  state->err.assign(started->err.release());
  state->process = std::make_shared<State::Process>(
      State::Process{asio::windows::object_handle(state->strand, started->process.release())});
  asio::co_spawn(state->strand, watch_child(state), asio::detached);
  co_return std::make_unique<ChildStream>(std::move(state));
}

}  // namespace kc
