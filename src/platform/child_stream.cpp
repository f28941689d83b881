/*
 * Runs the part of a child stream that is the same on every system. The state's pipes and
 * done-timer live on one strand. watch_child keeps a bounded tail of standard error, then reaps
 * the child and sets ended, which finish waits for on that strand. read_some reads standard output
 * directly, and the destructor posts the closing of output and the ending of a running child to
 * the strand instead of waiting there.
 */
#include "platform/child_stream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "platform/child_stream_state.hpp"

namespace kc {

ChildStream::State::State(const asio::any_io_executor& runtime, size_t limit)
    : strand(asio::make_strand(runtime)), out(strand), err(strand), done(strand), error_limit(limit) {
  // Never fires on its own: finish wakes only when watch_child cancels it, and checks ended again
  // after each wake.
  done.expires_at(Clock::time_point::max());
}

Task<void> watch_child(std::shared_ptr<ChildStream::State> s) {
  char buffer[4096];
  for (;;) {
    const auto [error, n] = co_await s->err.async_read_some(asio::buffer(buffer), as_result);
    if (n > 0) {
      const std::lock_guard lock(s->error_mutex);
      s->error_tail.append(buffer, n);
      // Keeps only the last error_limit bytes: with limit 4 and tail "abcdef", erase(0, 2) leaves
      // "cdef".
      if (s->error_tail.size() > s->error_limit) s->error_tail.erase(0, s->error_tail.size() - s->error_limit);
    }
    if (error) break;
  }
  s->exit_status = co_await wait_for_child(*s);
  s->ended = true;
  s->done.cancel();
}

ChildStream::ChildStream(std::shared_ptr<State> state) : state_(std::move(state)) {}

ChildStream::~ChildStream() {
  asio::post(state_->strand, [s = state_] {
    boost::system::error_code ignored;
    s->out.close(ignored);
    // The watcher sets ended on this same strand, so a child it has already reaped is not ended
    // again.
    if (!s->ended) end_child(*s);
  });
}

Task<Result<size_t>> ChildStream::read_some(char* data, size_t size) {
  const auto [error, n] = co_await state_->out.async_read_some(asio::buffer(data, size), as_result);
  // On Windows a pipe whose writer has gone reads as broken, not as an end of file.
  if (n > 0 || error == asio::error::eof || error == asio::error::broken_pipe) co_return n;
  if (error) co_return Error("cannot read the output of a child program", {error.message()});
  co_return n;
}

Task<int> ChildStream::finish() {
  // On the strand, where the watcher sets it. Named first: it copies (THREADS.md).
  auto job = [s = state_]() -> Task<int> {
    while (!s->ended) co_await s->done.async_wait(as_result);
    co_return s->exit_status;
  };
  co_return co_await asio::co_spawn(state_->strand, std::move(job), asio::use_awaitable);
}

std::string ChildStream::error_output() const {
  const std::lock_guard lock(state_->error_mutex);
  return state_->error_tail;
}

}  // namespace kc
