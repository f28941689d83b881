#include "cli/progress.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "discover/discover.hpp"
#include "platform/terminal.hpp"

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

// The status line on the terminal behind standard error.
struct Terminal {
  StderrTerminal out;
  StatusLine line;

  // A job put in the background must not scribble over the shell's line. A
  // frame the terminal cannot take at once is lost; the next one redraws.
  void draw(std::string_view text) {
    if (out.in_foreground()) out.write(line.show(text, out.columns()));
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
    auto [ec] = co_await timer.async_wait(as_result);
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
  auto out = StderrTerminal::open();
  if (!out) co_return co_await discover(secs);

  Terminal term{std::move(*out), {}};
  auto answers = std::make_shared<Answers>();
  const auto end = deadline_after(secs > UINT64_MAX / DISCOVERY_WINDOWS ? UINT64_MAX : secs * DISCOVERY_WINDOWS);
  // The drawing loop never ends by itself: it is cancelled when discovery
  // returns, and has stopped before the line is erased. (The observer is
  // named first: it copies, THREADS.md.)
  AnswerObserver observer = [answers](const std::string& key) { answers->add(key); };
  auto discovery = discover(secs, std::move(observer));
  auto drawing = keep_drawing(term, *answers, end);
  auto done = co_await (std::move(discovery) || std::move(drawing));
  term.out.write(term.line.erase());
  co_return std::move(std::get<0>(done));
}

}  // namespace kc
