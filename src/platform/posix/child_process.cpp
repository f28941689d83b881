#include "platform/child_process.hpp"

#include <algorithm>
#include <filesystem>
#include <atomic>
#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/readable_pipe.hpp>

#include "platform/posix/child_launch.hpp"

namespace kc {

namespace {

namespace bp = boost::process::v2;

// Reads the pipe until the child closes it (a read error ends it the same
// way) or `limit` is passed; true in that case.
Task<bool> read_to_end(asio::readable_pipe& pipe, std::string& into, size_t limit) {
  co_await asio::async_read(pipe, asio::dynamic_buffer(into, limit + 1), as_result);
  co_return into.size() > limit;
}

}  // namespace

Task<Result<ProgramRun>> run_program(std::string_view name, std::vector<std::string> args, size_t output_limit) {
  const auto exe = bp::environment::find_executable(std::string(name));
  if (exe.empty()) co_return Error(std::string(name) + " is not on the executable search path");

  const auto executor = co_await asio::this_coro::executor;
  asio::readable_pipe out(executor), err(executor);
  // fork and exec wait for the child to start: not on a runtime worker.
  LaunchedChild child = co_await run_blocking([&] { return launch_child(executor, exe, args, out, err); });
  if (child.error) co_return Error("cannot start " + exe.string(), {child.error.message()});

  using namespace asio::experimental::awaitable_operators;
  ProgramRun run;
  // A stream past the limit ends the child, so that the other one closes too.
  // The two readers may run on two threads at once: the first one past the
  // limit ends it.
  std::atomic<bool> over_limit{false};
  const auto read = [&](asio::readable_pipe& pipe, std::string& into) -> Task<void> {
    if (!co_await read_to_end(pipe, into, output_limit)) co_return;
    if (over_limit.exchange(true)) co_return;
    boost::system::error_code ignored;
    child.process->terminate(ignored);
  };
  co_await (read(out, run.out) && read(err, run.err));
  run.over_limit = over_limit.load();
  const auto [wait_error, status] = co_await child.process->async_wait(as_result);
  if (wait_error) co_return Error("cannot wait for " + exe.string(), {wait_error.message()});
  run.exit_status = status;
  co_return run;
}

}  // namespace kc
