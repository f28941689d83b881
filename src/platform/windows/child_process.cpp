// Children on Windows: CreateProcessW with an explicit list of the handles the
// child inherits (its three standard streams), output read through
// overlapped named pipes on the runtime, the exit awaited on the process
// handle.
#include "platform/child_process.hpp"

#include <windows.h>

#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/windows/object_handle.hpp>

#include "platform/child_output.hpp"
#include "platform/windows/child_launch.hpp"
#include "platform/windows/wide.hpp"

namespace kc {

Task<Result<ProgramRun>> run_program(std::string name, std::vector<std::string> args, size_t output_limit) {
  const auto exe = find_program(name);
  if (!exe) co_return Error(name + " is not on the executable search path");
  std::wstring command_line = command_line_of(*exe, args);

  // Creating a process reads files and waits on the loader: not on a runtime
  // worker.
  auto started = co_await run_blocking([&] { return start(*exe, std::move(command_line)); });
  if (!started) co_return std::move(started).error();

  const auto executor = co_await asio::this_coro::executor;
  asio::readable_pipe out(executor, started->out.release());
  asio::readable_pipe err(executor, started->err.release());
  asio::windows::object_handle process(executor, started->process.release());
  std::function<void()> end_child = [&process] { TerminateProcess(process.native_handle(), 1); };
  ProgramRun run = co_await read_child_output(std::move(out), std::move(err), output_limit, std::move(end_child));
  const auto [wait_error] = co_await process.async_wait(as_result);
  DWORD status = 0;
  if (wait_error || !GetExitCodeProcess(process.native_handle(), &status))
    co_return Error("cannot wait for " + utf8_from_wide(*exe));
  run.exit_status = static_cast<int>(status);
  co_return run;
}

}  // namespace kc
