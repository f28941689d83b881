#include "platform/child_process.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/readable_pipe.hpp>
// Boost 1.81's process v2 headers, with the std::filesystem switch on, lean on
// these without including them.
#include <boost/optional.hpp>
#include <boost/type_traits/is_constructible.hpp>
#include <boost/type_traits/remove_pointer.hpp>
#include <boost/process/v2.hpp>

#include "platform/posix/child_settings.hpp"

namespace kc {

namespace {

namespace bp = boost::process::v2;

// Reads the pipe until the child closes it (a read error ends it the same
// way) or `limit` is passed; true in that case.
Task<bool> read_to_end(asio::readable_pipe& pipe, std::string& into, size_t limit) {
  co_await asio::async_read(pipe, asio::dynamic_buffer(into, limit + 1), asio::as_tuple(asio::use_awaitable));
  co_return into.size() > limit;
}

// Closes, in the child, every descriptor the launcher does not keep (0 to 2
// and its own exec-error pipe). Boost 1.81 means to do this too, but its
// close_range loop skips the gaps between kept descriptors, so sockets and
// other children's pipe ends below its error pipe would live on in the child.
// Runs after the stdio setup, which has already put our pipes on 1 and 2.
// Also hands the child the signal disposition and descriptor limit that this
// program found at start, not the ones it set for itself.
struct PrepareChild {
  boost::system::error_code on_exec_setup(bp::posix::default_launcher& launcher, const std::filesystem::path&,
                                          const char* const*) {
    std::vector<int>& keep = launcher.fd_whitelist;
    std::sort(keep.begin(), keep.end());  // in place: nothing allocated after fork
    unsigned from = 0;
    for (const int fd : keep) {
      if (fd < 0) continue;
      const auto kept = static_cast<unsigned>(fd);
      if (kept > from) close_descriptors(from, kept);
      from = std::max(from, kept + 1);
    }
    close_descriptors(from, ~0U);
    restore_child_process_settings();
    return {};
  }
};

struct Child {
  std::optional<bp::process> process;  // optional: a process has no empty state
  boost::system::error_code error;
};

// Starts the child. The launcher announces the fork to its executor's
// context, which must not happen on the runtime while other threads run it
// (and in the child would take locks those threads may hold): it gets a
// context of its own, and the started child is then handed to the runtime by
// its pid.
Child launch(const asio::any_io_executor& runtime, const std::filesystem::path& exe,
             const std::vector<std::string>& args, asio::readable_pipe& out, asio::readable_pipe& err) {
  asio::io_context launch_context(1);
  Child child;
  auto started = bp::default_process_launcher()(launch_context.get_executor(), child.error, exe, args,
                                                bp::process_stdio{nullptr, out, err}, PrepareChild{});
  if (child.error) return child;
  const auto pid = started.id();
  started.detach();
  child.process.emplace(runtime, pid);
  return child;
}

}  // namespace

Task<Result<ProgramRun>> run_program(std::string_view name, std::vector<std::string> args, size_t output_limit) {
  const auto exe = bp::environment::find_executable(std::string(name));
  if (exe.empty()) co_return Error(std::string(name) + " is not on the executable search path");

  const auto executor = co_await asio::this_coro::executor;
  asio::readable_pipe out(executor), err(executor);
  // fork and exec wait for the child to start: not on a runtime worker.
  Child child = co_await run_blocking([&] { return launch(executor, exe, args, out, err); });
  if (child.error) co_return Error("cannot start " + exe.string(), {child.error.message()});

  using namespace asio::experimental::awaitable_operators;
  ProgramRun run;
  // A stream past the limit ends the child, so that the other one closes too.
  const auto read = [&](asio::readable_pipe& pipe, std::string& into) -> Task<void> {
    if (!co_await read_to_end(pipe, into, output_limit)) co_return;
    run.over_limit = true;
    boost::system::error_code ignored;
    child.process->terminate(ignored);
  };
  co_await (read(out, run.out) && read(err, run.err));
  const auto [wait_error, status] = co_await child.process->async_wait(asio::as_tuple(asio::use_awaitable));
  if (wait_error) co_return Error("cannot wait for " + exe.string(), {wait_error.message()});
  run.exit_status = status;
  co_return run;
}

}  // namespace kc
