// A child read as a stream on Windows: started as run_program starts one,
// its output pipes and process handle waited on by the runtime.
#include "platform/child_stream.hpp"

#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/windows/object_handle.hpp>

#include "platform/windows/child_launch.hpp"

namespace kc {

// The child and its standard error live on a strand of their own: the
// watcher reads the error stream and waits for the child there, and the
// reader's drop ends the child there, so the two never race.
struct ChildStream::State {
  State(const asio::any_io_executor& runtime, Started& started, size_t limit)
      : strand(asio::make_strand(runtime)),
        out(strand, started.out.release()),
        err(strand, started.err.release()),
        process(strand, started.process.release()),
        done(strand),
        error_limit(limit) {
    done.expires_at(Clock::time_point::max());
  }

  asio::strand<asio::any_io_executor> strand;
  asio::readable_pipe out;
  asio::readable_pipe err;
  asio::windows::object_handle process;
  asio::steady_timer done;  // cancelled once the child has ended
  bool ended = false;
  int exit_status = 0;

  size_t error_limit;
  mutable std::mutex error_mutex;  // error_output() reads it from any thread
  std::string error_tail;
};

namespace {

// Keeps the end of the child's standard error until it closes, then waits
// for the child.
Task<void> watch(std::shared_ptr<ChildStream::State> s) {
  char buffer[4096];
  for (;;) {
    const auto [error, n] = co_await s->err.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (n > 0) {
      const std::lock_guard lock(s->error_mutex);
      s->error_tail.append(buffer, n);
      if (s->error_tail.size() > s->error_limit) s->error_tail.erase(0, s->error_tail.size() - s->error_limit);
    }
    if (error) break;
  }
  const auto [wait_error] = co_await s->process.async_wait(asio::as_tuple(asio::use_awaitable));
  DWORD status = 0;
  s->exit_status = !wait_error && GetExitCodeProcess(s->process.native_handle(), &status) ? static_cast<int>(status)
                                                                                          : -1;
  s->ended = true;
  s->done.cancel();
}

}  // namespace

ChildStream::ChildStream(std::shared_ptr<State> state) : state_(std::move(state)) {}

ChildStream::~ChildStream() {
  asio::post(state_->strand, [s = state_] {
    boost::system::error_code ignored;
    s->out.close(ignored);
    if (!s->ended) TerminateProcess(s->process.native_handle(), 1);
  });
}

Task<Result<std::unique_ptr<ChildStream>>> ChildStream::start(std::string_view name, std::vector<std::string> args,
                                                              size_t error_limit) {
  const auto exe = find_program(name);
  if (!exe) co_return Error(std::string(name) + " is not on the executable search path");
  std::wstring command_line = command_line_of(*exe, args);
  // Creating a process reads files and waits on the loader: not on a runtime
  // worker.
  auto started = co_await run_blocking([&] { return kc::start(*exe, std::move(command_line)); });
  if (!started) co_return std::move(started).error();
  const auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<State>(executor, *started, error_limit);
  asio::co_spawn(state->strand, watch(state), asio::detached);
  co_return std::make_unique<ChildStream>(std::move(state));
}

Task<Result<size_t>> ChildStream::read_some(char* data, size_t size) {
  const auto [error, n] =
      co_await state_->out.async_read_some(asio::buffer(data, size), asio::as_tuple(asio::use_awaitable));
  // A pipe whose writer has gone reads as broken, not as an end of file.
  if (n > 0 || error == asio::error::eof || error == asio::error::broken_pipe) co_return n;
  if (error) co_return Error("cannot read the output of a child program", {error.message()});
  co_return n;
}

Task<int> ChildStream::finish() {
  // On the strand, where the watcher sets it. A named job: see run_blocking.
  auto job = [s = state_]() -> Task<int> {
    while (!s->ended) co_await s->done.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return s->exit_status;
  };
  co_return co_await asio::co_spawn(state_->strand, std::move(job), asio::use_awaitable);
}

std::string ChildStream::error_output() const {
  const std::lock_guard lock(state_->error_mutex);
  return state_->error_tail;
}

}  // namespace kc
