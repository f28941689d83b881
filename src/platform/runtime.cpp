#include "platform/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>

namespace kc {

namespace {
asio::io_context* g_io = nullptr;
asio::thread_pool* g_pool = nullptr;
}  // namespace

asio::io_context& io() { return *g_io; }
asio::thread_pool& blocking_pool() { return *g_pool; }

Clock::time_point deadline_after(std::chrono::milliseconds ms) {
  const auto now = Clock::now();
  // Keep a century of headroom below the clock's maximum.
  const auto headroom = std::chrono::duration_cast<Clock::duration>(std::chrono::hours(24 * 365 * 100));
  const auto room = Clock::time_point::max() - now - headroom;
  const auto cap = std::chrono::duration_cast<std::chrono::milliseconds>(room);
  if (ms < std::chrono::milliseconds::zero()) ms = std::chrono::milliseconds::zero();
  if (ms > cap) ms = cap;
  return now + ms;
}

Clock::time_point deadline_after(uint64_t secs) {
  using namespace std::chrono;
  constexpr uint64_t max_secs = static_cast<uint64_t>(milliseconds::max().count() / 1000);
  if (secs > max_secs) secs = max_secs;
  return deadline_after(milliseconds(static_cast<milliseconds::rep>(secs) * 1000));
}

Task<void> sleep_for(std::chrono::milliseconds ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(deadline_after(ms));
  co_await timer.async_wait(asio::use_awaitable);
}

int run_main(std::function<Task<int>()> body) {
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  // Threads beside the runtime (jobs left running on the blocking pool) post
  // completions into the context and may still be inside such a post when
  // the last task ends: a context outlives its run, until the next run
  // starts; the last one is never destroyed, not even at exit.
  static asio::io_context* previous = nullptr;
  delete previous;
  previous = new asio::io_context(static_cast<int>(threads));
  asio::io_context& ctx = *previous;
  // Blocking jobs (the mDNS browse) may each hold a thread for seconds.
  asio::thread_pool pool(std::max(4u, threads * 2));
  g_io = &ctx;
  g_pool = &pool;

  std::optional<int> status;
  std::exception_ptr failure;
  asio::co_spawn(ctx, body(), [&](std::exception_ptr e, int code) {
    if (e) failure = e;
    else status = code;
    ctx.stop();
  });

  std::vector<std::thread> workers;
  workers.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) workers.emplace_back([&] { ctx.run(); });
  for (auto& t : workers) t.join();

  // Background tasks (servers) stop with the runtime; jobs still on the pool
  // are left to finish on their own threads.
  pool.stop();
  pool.join();
  g_io = nullptr;
  g_pool = nullptr;
  if (failure) std::rethrow_exception(failure);
  return status.value_or(1);
}

}  // namespace kc
