// The yt-dlp fallback: run the program, read what it prints.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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

#include "platform/process.hpp"
#include "platform/text.hpp"
#include "resolve/page_scan.hpp"

namespace kc {

namespace {

namespace bp = boost::process::v2;

constexpr std::string_view NOT_INSTALLED =
    "no playable video found on that page, and yt-dlp is not installed to dig deeper";

// What each of yt-dlp's streams may print: a title and a few addresses, with
// warnings before them. Past it the child is ended.
constexpr size_t YT_DLP_OUTPUT_LIMIT = size_t{1} << 20;

// Reads the pipe until the child closes it; a read error ends it the same
// way. True when it stopped at the limit instead.
Task<bool> read_to_end(asio::readable_pipe& pipe, std::string& into) {
  co_await asio::async_read(pipe, asio::dynamic_buffer(into, YT_DLP_OUTPUT_LIMIT + 1),
                            asio::as_tuple(asio::use_awaitable));
  co_return into.size() > YT_DLP_OUTPUT_LIMIT;
}

// Closes, in the child, every descriptor the launcher does not keep (0 to 2
// and its own exec-error pipe). Boost 1.81 means to do this too, but its
// close_range loop skips the gaps between kept descriptors, so sockets and
// other children's pipe ends below its error pipe would live on in yt-dlp.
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

// One output stream of the child; a stream past the limit ends the child, so
// that the other one closes too.
Task<void> read_output(asio::readable_pipe& pipe, std::string& into, Child& child, bool& overflow) {
  if (!co_await read_to_end(pipe, into)) co_return;
  overflow = true;
  boost::system::error_code ignored;
  child.process->terminate(ignored);
}

// Starts yt-dlp. The launcher announces the fork to its executor's context,
// which must not happen on the runtime while other threads run it (and in
// the child would take locks those threads may hold): it gets a context of
// its own, and the started child is then handed to the runtime by its pid.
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

std::vector<std::string_view> output_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t lf = text.find('\n');
    if (lf == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    std::string_view line = text.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(lf + 1);
  }
  return lines;
}

Result<Resolved> read_yt_dlp_output(int exit_status, std::string_view out, std::string_view err) {
  if (exit_status != 0) {
    // yt-dlp explains itself on the last line; warnings come before it.
    const std::string text = utf8_lossy(err);
    const auto lines = output_lines(text);
    const std::string_view last = lines.empty() ? std::string_view() : lines.back();
    return Error("no playable video found on that page (yt-dlp: " + std::string(last) + ")");
  }
  const std::string text = utf8_lossy(out);
  const auto lines = output_lines(text);
  const std::string title = lines.empty() ? "Video" : std::string(lines.front());
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].size() >= 4 && lines[i].starts_with("http")) {
      std::string url(lines[i]);
      std::string mime = mime_for_url(url);
      return Resolved{std::move(url), std::move(mime), title, "yt-dlp"};
    }
  }
  return Error("yt-dlp gave no link");
}

Task<Result<Resolved>> run_yt_dlp(std::string link) {
  const auto exe = bp::environment::find_executable("yt-dlp");
  if (exe.empty()) co_return Error(std::string(NOT_INSTALLED));

  const auto executor = co_await asio::this_coro::executor;
  asio::readable_pipe out(executor), err(executor);
  const std::vector<std::string> args = {
      "-f", "best[ext=mp4][acodec!=none][vcodec!=none]/best", "--no-playlist", "-g", "--print", "title", "--", link};
  // fork and exec wait for the child to start: not on a runtime worker.
  Child child = co_await run_blocking([&] { return launch(executor, exe, args, out, err); });
  if (child.error) co_return Error(std::string(NOT_INSTALLED));

  using namespace asio::experimental::awaitable_operators;
  std::string out_text, err_text;
  bool overflow = false;
  co_await (read_output(out, out_text, child, overflow) && read_output(err, err_text, child, overflow));
  const auto [wait_error, status] = co_await child.process->async_wait(asio::as_tuple(asio::use_awaitable));
  if (overflow)
    co_return Error("no playable video found on that page (yt-dlp printed more than " +
                    std::to_string(YT_DLP_OUTPUT_LIMIT >> 20) + " MiB)");
  if (wait_error) co_return Error(std::string(NOT_INSTALLED));
  co_return read_yt_dlp_output(status, out_text, err_text);
}

}  // namespace kc
