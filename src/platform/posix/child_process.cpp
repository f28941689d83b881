/*
 * Runs a program from the executable search path to its end and collects its output. The child is
 * started on the blocking pool with both output streams on pipes, and read_child_output drains
 * them up to output_limit. Only then is the exit status awaited.
 */
#include "platform/child_process.hpp"

#include <filesystem>

#include <boost/asio/readable_pipe.hpp>

#include "platform/child_output.hpp"
#include "platform/posix/child_launch.hpp"

namespace kc {

namespace bp = boost::process::v2;

Task<Result<ProgramRun>> run_program(std::string name, std::vector<std::string> args, size_t output_limit) {
  const auto exe = bp::environment::find_executable(name);
  if (exe.empty()) co_return Error(name + " is not on the executable search path");

  const auto executor = co_await asio::this_coro::executor;
  asio::readable_pipe out(executor), err(executor);
  // fork and exec wait for the child to start: not on a runtime worker.
  LaunchedChild child = co_await run_blocking([&] { return launch_child(executor, exe, args, out, err); });
  if (child.error) co_return Error("cannot start " + exe.string(), {child.error.message()});

  // The lambda captures child by reference, which stays valid because read_child_output is awaited
  // within this frame.
  std::function<void()> end_child = [&child] {
    boost::system::error_code ignored;
    child.process->terminate(ignored);
  };
  ProgramRun run = co_await read_child_output(std::move(out), std::move(err), output_limit, std::move(end_child));
  // Waiting only after the pipes are drained keeps the child from blocking on a full pipe while we
  // wait for it.
  const auto [wait_error, status] = co_await child.process->async_wait(as_result);
  if (wait_error) co_return Error("cannot wait for " + exe.string(), {wait_error.message()});
  run.exit_status = status;
  co_return run;
}

}  // namespace kc
