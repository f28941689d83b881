#include "platform/child_output.hpp"

#include <atomic>
#include <string>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>

namespace kc {

Task<ProgramRun> read_child_output(asio::readable_pipe out, asio::readable_pipe err, size_t limit,
                                   std::function<void()> end_child) {
  using namespace asio::experimental::awaitable_operators;
  ProgramRun run;
  // The two readers may run on two threads at once: the first one past the
  // limit ends the child.
  std::atomic<bool> over_limit{false};
  const auto read = [&](asio::readable_pipe& pipe, std::string& into) -> Task<void> {
    co_await asio::async_read(pipe, asio::dynamic_buffer(into, limit + 1), as_result);
    if (into.size() <= limit || over_limit.exchange(true)) co_return;
    end_child();
  };
  co_await (read(out, run.out) && read(err, run.err));
  run.over_limit = over_limit.load();
  co_return run;
}

}  // namespace kc
