/*
 * Starts an HTTP share: it resolves the address to hand out, lays out the shared files under a
 * fresh token, binds the listening socket, then spawns the file server as a detached coroutine on
 * the runtime. The shared End state links that coroutine's completion handler to callers of
 * FileShare::wait. finish records the status and wakes the waiters parked before it. A later wait
 * finds the result and completes at once. Each waiter is completed outside the mutex and resumes
 * through a post, not inside the caller.
 */
#include "serve/share.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <mutex>
#include <vector>

#include "discover/ssdp_group.hpp"
#include "platform/files.hpp"
#include "platform/net.hpp"
#include "platform/random.hpp"
#include "serve/converted_stream.hpp"
#include "serve/file_server.hpp"
#include "serve/share_answers.hpp"
#include "serve/siphash.hpp"
#include "serve/stream_address.hpp"
#include "serve/file_answers.hpp"

namespace kc {

using tcp = asio::ip::tcp;

// Holds the server's final status and the waiters parked before it arrived. mu guards both, and
// nothing in this file clears result once it is set.
struct FileShare::End {
  // A task waiting for the end; completing it resumes the task on its own
  // executor, never inside the caller.
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void complete(Status status) = 0;
  };
  // Erases the handler's type so that waiters with different handlers fit in one vector.
  template <class Handler>
  struct WaiterFor final : Waiter {
    explicit WaiterFor(Handler h) : handler(std::move(h)) {}
    void complete(Status status) override {
      // Uses the runtime's executor when the handler has none of its own; posting keeps the
      // handler from running inside finish or inside start_waiting.
      auto ex = asio::get_associated_executor(handler, io().get_executor());
      asio::post(ex, [h = std::move(handler), s = std::move(status)]() mutable { std::move(h)(std::move(s)); });
    }
    Handler handler;
  };

  std::mutex mu;
  std::optional<Status> result;
  std::vector<std::unique_ptr<Waiter>> waiters;

  // The list is swapped out under the lock and completed after the lock is released, so no handler
  // runs with mu held. Each waiter gets its own copy of status. A wait that comes after the swap
  // sees result instead.
  void finish(Status status) {
    std::vector<std::unique_ptr<Waiter>> ready;
    {
      std::lock_guard lock(mu);
      result = status;
      ready.swap(waiters);
    }
    for (auto& w : ready) w->complete(status);
  }
};

Task<Status> FileShare::wait() {
  auto state = end;
  // end is null on a FileShare that share() did not produce.
  if (!state) co_return Error("the file share is not running");
  // Named: a lambda that copies, made inside the co_await, loses its copy of
  // the state twice under GCC 12 (THREADS.md).
  auto start_waiting = [state](auto handler) {
    auto waiter = std::make_unique<End::WaiterFor<decltype(handler)>>(std::move(handler));
    std::unique_lock lock(state->mu);
    // The check and the push happen under the same lock that finish takes, so a waiter cannot be
    // pushed after the swap and be left waiting.
    if (state->result) {
      Status s = *state->result;
      lock.unlock();
      waiter->complete(std::move(s));
    } else {
      state->waiters.push_back(std::move(waiter));
    }
  };
  // Suspends this coroutine until the handler is called with the server's Status.
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Status)>(std::move(start_waiting),
                                                                                       asio::use_awaitable);
}

std::string share_token() {
  SipKey key{};
  random_bytes(key);
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // A clock reading before 1970 gives a negative count and is hashed as 0; the fresh random key
  // still makes each token differ.
  return share_token_for(key, ns > 0 ? static_cast<uint64_t>(ns) : 0);
}

Task<Result<std::string>> share_address_for(std::optional<ScreenEndpoint> screen) {
  if (screen) {
    // If the route toward the screen is not found, this falls back to local_lan_address, and only
    // the fallback's error reaches the caller.
    auto toward = co_await local_address_toward(std::move(*screen));
    if (toward) co_return toward;
  }
  co_return local_lan_address();
}

Task<Result<FileShare>> share(ShareRequest request) {
  auto lan = co_await share_address_for(std::move(request.screen));
  if (!lan) co_return std::move(lan).error();

  auto files = std::make_shared<SharedFiles>(files_to_share(request.path, request.subtitles, share_token()));
  // converted is ignored without a path, since a conversion needs a media file.
  if (request.path && request.converted) {
    files->converted = std::make_shared<ConvertedShare>();
    files->converted->path = *request.path;
    files->converted->media = std::move(request.converted->media);
    files->converted->decision = std::move(request.converted->decision);
    files->converted->failed = std::move(request.conversion_failed);
  }

  tcp::acceptor acceptor(io());
  // With port 0 the system picks the port; local_endpoint then reads the real one, which both the
  // URLs and FileShare::port use.
  if (auto listening = listen_tcp(acceptor, tcp::endpoint(asio::ip::address_v4::any(), request.port)); !listening)
    co_return std::move(listening).error();
  boost::system::error_code ec;
  const auto bound = acceptor.local_endpoint(ec);
  if (ec) co_return Error(ec.message());

  FileShare share;
  const std::string origin = "http://" + *lan + ":" + std::to_string(bound.port());
  if (request.path) share.url = origin + route_for_url(files->route);
  // Appends the start query for time 0, giving "ORIGIN/TOKEN/NAME?start=0" as the stream's address
  // from its beginning.
  if (files->converted) share.url = stream_address(share.url, 0);
  if (request.subtitles) {
    // Index 0 is WebVTT and index 1 is SubRip, the order subtitle_texts pushes them; the SubRip
    // address also becomes the caption address for the DLNA CaptionInfo.sec header.
    share.webvtt_url = origin + route_for_url(files->texts.at(0).route);
    share.subrip_url = origin + route_for_url(files->texts.at(1).route);
    share.subtitle_name = request.subtitles->name;
    files->caption_url = share.subrip_url;
  }
  share.port = bound.port();
  // The atomic is shared with the server's SharedFiles, so FileShare::fetched sees requests
  // without a lock.
  share.fetched_flag = files->fetched;
  share.end = std::make_shared<FileShare::End>();
  // The acceptor and files move into the server coroutine. Its completion turns an escaped
  // exception into an error Status and records the outcome through end->finish, waking every
  // wait().
  asio::co_spawn(io(), serve_files(std::move(acceptor), std::move(files)),
                 [end = share.end](std::exception_ptr e, Status served) {
                   end->finish(e ? Status(Error("the file share server failed")) : std::move(served));
                 });
  co_return share;
}

Task<Result<FileShare>> share_file(std::string path, uint16_t port) {
  // The lambda copies path because path is moved into the request afterwards.
  const auto check = [path] { return is_regular_file(path); };
  const bool found = co_await run_blocking(check);
  if (!found) co_return Error(path + " is not a file");
  // Without a screen, share_address_for uses the route to the SSDP group.
  ShareRequest request;
  request.path = std::move(path);
  request.port = port;
  co_return co_await share(std::move(request));
}

}  // namespace kc
