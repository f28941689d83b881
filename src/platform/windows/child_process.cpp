// Children on Windows: CreateProcessW with an explicit list of the handles the
// child inherits (its three standard streams), output read through
// overlapped named pipes on the runtime, the exit awaited on the process
// handle.
#include "platform/child_process.hpp"

#include <windows.h>

#include <atomic>
#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/windows/object_handle.hpp>

#include "platform/windows/child_launch.hpp"
#include "platform/windows/wide.hpp"

namespace kc {

namespace {

// Reads the pipe until the child closes it (a read error ends it the same
// way) or `limit` is passed; true in that case.
Task<bool> read_to_end(asio::readable_pipe& pipe, std::string& into, size_t limit) {
  co_await asio::async_read(pipe, asio::dynamic_buffer(into, limit + 1), as_result);
  co_return into.size() > limit;
}

}  // namespace

Task<Result<ProgramRun>> run_program(std::string_view name, std::vector<std::string> args, size_t output_limit) {
  const auto exe = find_program(name);
  if (!exe) co_return Error(std::string(name) + " is not on the executable search path");
  std::wstring command_line = command_line_of(*exe, args);

  // Creating a process reads files and waits on the loader: not on a runtime
  // worker.
  auto started = co_await run_blocking([&] { return start(*exe, std::move(command_line)); });
  if (!started) co_return std::move(started).error();

  const auto executor = co_await asio::this_coro::executor;
  asio::readable_pipe out(executor, started->out.release());
  asio::readable_pipe err(executor, started->err.release());
  asio::windows::object_handle process(executor, started->process.release());
  using namespace asio::experimental::awaitable_operators;
  ProgramRun run;
  // A stream past the limit ends the child, so that the other one closes too.
  // The two readers may run on two threads at once: the first one past the
  // limit ends it.
  std::atomic<bool> over_limit{false};
  const auto read = [&](asio::readable_pipe& pipe, std::string& into) -> Task<void> {
    if (!co_await read_to_end(pipe, into, output_limit)) co_return;
    if (over_limit.exchange(true)) co_return;
    TerminateProcess(process.native_handle(), 1);
  };
  co_await (read(out, run.out) && read(err, run.err));
  run.over_limit = over_limit.load();
  const auto [wait_error] = co_await process.async_wait(as_result);
  DWORD status = 0;
  if (wait_error || !GetExitCodeProcess(process.native_handle(), &status))
    co_return Error("cannot wait for " + utf8_from_wide(*exe));
  run.exit_status = static_cast<int>(status);
  co_return run;
}

}  // namespace kc
