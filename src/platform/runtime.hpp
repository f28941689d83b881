#pragma once
// The program's asynchronous runtime: one io_context run by one thread per
// logical processor, plus a pool for blocking work.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <type_traits>

namespace kc {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;

using Clock = std::chrono::steady_clock;

// The completion token of an operation whose failure is a value, not an
// exception: `auto [ec, n] = co_await op(..., as_result);`.
inline constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

// Builds the runtime, runs `body` as the one main task and blocks the calling
// thread until it ends; returns what the task returned. Only one at a time.
int run_main(std::function<Task<int>()> body);

// The running runtime's pieces (valid while run_main runs).
asio::io_context& io();
asio::thread_pool& blocking_pool();

// A deadline `secs` from now that never overflows: huge windows clamp to a
// far future instead of wrapping.
Clock::time_point deadline_after(uint64_t secs);
Clock::time_point deadline_after(std::chrono::milliseconds ms);

// Sleeps on the calling task only.
Task<void> sleep_for(std::chrono::milliseconds ms);

// Runs `f` on the blocking pool and resumes the caller on its own executor.
template <class F>
auto run_blocking(F f) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  // Named first: a lambda that copies, made inside a co_await statement, is
  // destroyed twice by GCC 12 (THREADS.md).
  auto job = [f = std::move(f)]() mutable -> Task<R> { co_return f(); };
  co_return co_await asio::co_spawn(blocking_pool(), std::move(job), asio::use_awaitable);
}

}  // namespace kc
