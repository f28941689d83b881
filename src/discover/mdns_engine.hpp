#pragma once
// The mDNS browser engine: a background thread running an io_context with its
// own sockets, which keeps the query schedule and hands resolved services to
// the browsing caller through a channel. Created and shut down by one
// operation.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "discover/mdns_core.hpp"
#include "base/error.hpp"
#include "platform/runtime.hpp"

namespace kc::mdns {

// A closable queue between the engine thread and one waiting caller.
template <class T>
class Channel {
 public:
  enum class Outcome { Item, Timeout, Closed };

  void push(T item) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      items_.push_back(std::move(item));
    }
    cv_.notify_all();
  }

  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  // Waits until an item arrives, the deadline passes or the channel closes;
  // items queued before the close are still handed out.
  Outcome receive_until(Clock::time_point deadline, T& out) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, deadline, [&] { return !items_.empty() || closed_; });
    if (!items_.empty()) {
      out = std::move(items_.front());
      items_.pop_front();
      return Outcome::Item;
    }
    return closed_ ? Outcome::Closed : Outcome::Timeout;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

using EventChannel = Channel<ResolvedService>;

struct EngineState;

class Engine {
 public:
  // Opens the sockets (port 5353 shared with any system responder, and a
  // private port that first asks are also sent from, so that responders
  // answer them directly) on every IPv4 interface that carries multicast, and
  // starts the thread.
  static Result<Engine> create();

  Engine(Engine&&) noexcept = default;
  Engine& operator=(Engine&&) noexcept = default;
  ~Engine();

  // Starts browsing a service type ("_googlecast._tcp.local."): the first
  // query goes out before this returns.
  Result<std::shared_ptr<EventChannel>> browse(std::string_view service_type);
  // Ends the browse and closes its channel.
  Status stop_browse(std::string_view service_type);
  // Asks the thread to stop and returns at once; the thread keeps its own
  // share of the state until it is gone.
  void shutdown();

 private:
  explicit Engine(std::shared_ptr<EngineState> state) : state_(std::move(state)) {}
  std::shared_ptr<EngineState> state_;
};

}  // namespace kc::mdns
