#include "cli/progress.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cerrno>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "discover/discover.hpp"

namespace kc {

namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

constexpr auto REDRAW_EVERY = 100ms;

// Distinct screens heard from; fed from several threads at once.
class Answers {
 public:
  void add(const std::string& key) {
    std::lock_guard lock(mutex_);
    keys_.insert(key);
  }
  size_t count() const {
    std::lock_guard lock(mutex_);
    return keys_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_set<std::string> keys_;
};

// A description of its own for the terminal behind standard error, opened
// non-blocking: a stalled terminal then drops a frame instead of holding a
// runtime thread, and the descriptor the shell shares with us keeps its flags.
int open_terminal() {
  if (!::isatty(STDERR_FILENO)) return -1;
  char name[PATH_MAX];
  if (::ttyname_r(STDERR_FILENO, name, sizeof name) != 0) return -1;
  return ::open(name, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

// A job put in the background must not scribble over the shell's line. A
// terminal that is not ours to control has no foreground to ask about.
bool in_foreground(int fd) {
  const pid_t fg = ::tcgetpgrp(fd);
  return fg < 0 || fg == ::getpgrp();
}

size_t columns_of(int fd) {
  winsize ws{};
  return ::ioctl(fd, TIOCGWINSZ, &ws) == 0 ? ws.ws_col : 0;
}

void put(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // full or gone: this frame is lost, the next one redraws
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

struct Terminal {
  int fd;
  StatusLine line;
  ~Terminal() { ::close(fd); }

  void draw(std::string_view text) {
    if (in_foreground(fd)) put(fd, line.show(text, columns_of(fd)));
  }
};

Task<void> keep_drawing(Terminal& term, const Answers& answers, Clock::time_point end) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const auto now = Clock::now();
    std::optional<uint64_t> left;
    if (now < end) left = static_cast<uint64_t>(std::chrono::ceil<std::chrono::seconds>(end - now).count());
    term.draw(progress_text(left, answers.count()));
    timer.expires_after(REDRAW_EVERY);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // discovery is over
  }
}

}  // namespace

std::string progress_text(std::optional<uint64_t> secs_left, size_t answered) {
  std::string text = "Looking for screens... ";
  text += secs_left ? std::to_string(*secs_left) + "s left" : "finishing";
  text += ", " + std::to_string(answered) + " answered so far";
  return text;
}

std::string StatusLine::show(std::string_view text, size_t columns) {
  // Leave the last column free: writing into it wraps on some terminals.
  if (columns > 0 && text.size() >= columns) text = text.substr(0, columns - 1);
  if (text == shown_) return {};
  if (text.empty()) return erase();
  std::string out = "\r";
  out += text;
  if (shown_.size() > text.size()) out.append(shown_.size() - text.size(), ' ');
  shown_ = std::string(text);
  return out;
}

std::string StatusLine::erase() {
  if (shown_.empty()) return {};
  std::string out(shown_.size() + 2, ' ');
  out.front() = '\r';
  out.back() = '\r';
  shown_.clear();
  return out;
}

Task<std::vector<Device>> discover_with_progress(uint64_t secs) {
  const int fd = open_terminal();
  if (fd < 0) co_return co_await discover(secs);

  Terminal term{fd, {}};
  auto answers = std::make_shared<Answers>();
  const auto end = deadline_after(secs > UINT64_MAX / DISCOVERY_WINDOWS ? UINT64_MAX : secs * DISCOVERY_WINDOWS);
  // The drawing loop never ends by itself: it is cancelled when discovery
  // returns, and has stopped before the line is erased. (The tasks are named
  // first: GCC 12 mishandles temporaries inside a co_await expression.)
  AnswerObserver observer = [answers](const std::string& key) { answers->add(key); };
  auto discovery = discover(secs, std::move(observer));
  auto drawing = keep_drawing(term, *answers, end);
  auto done = co_await (std::move(discovery) || std::move(drawing));
  put(fd, term.line.erase());
  co_return std::move(std::get<0>(done));
}

}  // namespace kc
