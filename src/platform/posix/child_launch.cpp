#include "platform/posix/child_launch.hpp"

#include <algorithm>

#include "platform/posix/child_settings.hpp"

namespace kc {

namespace {

namespace bp = boost::process::v2;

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

}  // namespace

// The launcher announces the fork to its executor's
// context, which must not happen on the runtime while other threads run it
// (and in the child would take locks those threads may hold): it gets a
// context of its own, and the started child is then handed to the runtime by
// its pid.
LaunchedChild launch_child(const asio::any_io_executor& runtime, const std::filesystem::path& exe,
                           const std::vector<std::string>& args, asio::readable_pipe& out, asio::readable_pipe& err) {
  asio::io_context launch_context(1);
  LaunchedChild child;
  auto started = bp::default_process_launcher()(launch_context.get_executor(), child.error, exe, args,
                                                bp::process_stdio{nullptr, out, err}, PrepareChild{});
  if (child.error) return child;
  const auto pid = started.id();
  started.detach();
  child.process.emplace(runtime, pid);
  return child;
}

}  // namespace kc
