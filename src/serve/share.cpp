#include "serve/share.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <random>
#include <system_error>
#include <vector>

#include "platform/http_client.hpp"
#include "serve/share_answers.hpp"
#include "serve/siphash.hpp"
#include "serve/static_file.hpp"

namespace kc {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct FileShare::End {
  // A task waiting for the end; completing it resumes the task on its own
  // executor, never inside the caller.
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void complete(Status status) = 0;
  };
  template <class Handler>
  struct WaiterFor final : Waiter {
    explicit WaiterFor(Handler h) : handler(std::move(h)) {}
    void complete(Status status) override {
      auto ex = asio::get_associated_executor(handler, io().get_executor());
      asio::post(ex, [h = std::move(handler), s = std::move(status)]() mutable { std::move(h)(std::move(s)); });
    }
    Handler handler;
  };

  std::mutex mu;
  std::optional<Status> result;
  std::vector<std::unique_ptr<Waiter>> waiters;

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
  if (!state) co_return Error("the file share is not running");
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Status)>(
      [state](auto handler) {
        auto waiter = std::make_unique<End::WaiterFor<decltype(handler)>>(std::move(handler));
        std::unique_lock lock(state->mu);
        if (state->result) {
          Status s = *state->result;
          lock.unlock();
          waiter->complete(std::move(s));
        } else {
          state->waiters.push_back(std::move(waiter));
        }
      },
      asio::use_awaitable);
}

namespace {

// Where sendfile is not possible the file is read in blocks of 64 KiB.
constexpr size_t FILE_BLOCK = 64 * 1024;
// sendfile copies nothing into this process, so a large call only saves
// system calls; the socket takes what fits.
constexpr size_t SENDFILE_CHUNK = 2 * 1024 * 1024;
// A fast reader must not keep its thread from the other connections: after
// this much in a row the sender lets the others run.
constexpr uint64_t BYTES_BEFORE_YIELD = 8 * 1024 * 1024;
// A request (head and any body) must arrive whole within this time, counted
// from the connection's start or the end of the previous answer; so it also
// ends an idle keep-alive connection. Sending has no limit: a screen that
// pauses playback stops reading for as long as it likes.
constexpr auto REQUEST_TIME_LIMIT = std::chrono::seconds(60);
// Out of descriptors: wait before trying to accept or open again.
constexpr auto DESCRIPTOR_BACKOFF = std::chrono::milliseconds(50);

struct ShareConfig {
  std::string path;   // empty when only subtitles are shared
  std::string route;  // of the file; empty without one
  std::string content_type;
  std::vector<ServedText> texts;  // the subtitles, served from memory
  std::string caption_url;        // the SubRip address, for TVs that ask for it
  std::shared_ptr<std::atomic<bool>> fetched;
};

// A request body is never used; it is read and dropped so that the next
// request on the connection can be parsed.
struct DiscardBody {
  struct value_type {};
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class Buffers>
    std::size_t put(const Buffers& buffers, beast::error_code& ec) {
      ec = {};
      return asio::buffer_size(buffers);
    }
    void finish(beast::error_code& ec) { ec = {}; }
  };
};

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Opened {
  int fd = -1;  // owned by the receiver
  int err = 0;
  FileFacts facts;
};

// Runs on the blocking pool: the file may sit on a slow disk or share.
Opened open_shared_file(const std::string& path) {
  Opened o;
  // O_NONBLOCK: should the path turn into a FIFO, opening it must not hang.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    o.err = errno;
    return o;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    o.err = errno;
    ::close(fd);
    return o;
  }
  if (!S_ISREG(st.st_mode)) {
    o.err = ENOENT;  // what is there now is not the shared file
    ::close(fd);
    return o;
  }
  o.fd = fd;
  o.facts.size = static_cast<uint64_t>(st.st_size);
  // HTTP dates cover 1970 to 9999 only.
  if (st.st_mtim.tv_sec >= 0 && st.st_mtim.tv_sec < 253402300800) o.facts.modified = st.st_mtim.tv_sec;
  return o;
}

// Out of descriptors, waits for one rather than fail the request: idle
// connections give theirs back within the request time limit.
Task<Opened> open_when_possible(std::shared_ptr<const ShareConfig> cfg) {
  // A named callable: GCC 12 mishandles a capturing lambda temporary inside a
  // co_await expression.
  const auto open_file = [cfg] { return open_shared_file(cfg->path); };
  Opened opened = co_await run_blocking(open_file);
  for (auto waited = Clock::duration::zero(); (opened.err == EMFILE || opened.err == ENFILE) &&
                                              waited < REQUEST_TIME_LIMIT;
       waited += DESCRIPTOR_BACKOFF) {
    co_await sleep_for(DESCRIPTOR_BACKOFF);
    opened = co_await run_blocking(open_file);
  }
  co_return opened;
}

std::string response_head(unsigned version, const Answer& a, bool keep_alive) {
  std::string head = version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  head += std::to_string(a.status);
  head += ' ';
  head += reason_phrase(a.status);
  head += "\r\n";
  for (const auto& [name, value] : a.headers) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  if (a.send_content_length) head += "Content-Length: " + std::to_string(a.content_length) + "\r\n";
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  head += "Date: " + format_http_date(std::chrono::duration_cast<std::chrono::seconds>(now).count()) + "\r\n";
  if (!keep_alive) head += "Connection: close\r\n";
  else if (version == 10) head += "Connection: keep-alive\r\n";
  head += "\r\n";
  return head;
}

// Copies [first, last] of the file to the socket; false when the connection
// or the file failed (the answer is then cut short and the connection dropped).
Task<bool> send_file_part(tcp::socket& sock, int file, ByteRange part) {
  auto offset = static_cast<off_t>(part.first);
  uint64_t left = part.last - part.first + 1;
  sock.native_non_blocking(true);
  uint64_t in_a_row = 0;
  while (left > 0) {
    const size_t want = left < SENDFILE_CHUNK ? static_cast<size_t>(left) : SENDFILE_CHUNK;
    const ssize_t n = ::sendfile(sock.native_handle(), file, &offset, want);
    if (n > 0) {
      left -= static_cast<uint64_t>(n);
      in_a_row += static_cast<uint64_t>(n);
      if (in_a_row >= BYTES_BEFORE_YIELD) {
        in_a_row = 0;
        co_await asio::post(sock.get_executor(), asio::use_awaitable);
      }
      continue;
    }
    if (n == 0) co_return false;  // the file got shorter while being sent
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      in_a_row = 0;
      auto [ec] = co_await sock.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return false;
      continue;
    }
    if ((errno == EINVAL || errno == ENOSYS) && static_cast<uint64_t>(offset) == part.first) break;
    co_return false;
  }
  if (left == 0) co_return true;

  // No sendfile for this file: read it in blocks and write them.
  std::vector<char> block(FILE_BLOCK);
  while (left > 0) {
    const size_t want = left < block.size() ? static_cast<size_t>(left) : block.size();
    const ssize_t n = ::pread(file, block.data(), want, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) co_return false;
    auto [ec, written] = co_await asio::async_write(sock, asio::buffer(block.data(), static_cast<size_t>(n)),
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
    offset += n;
    left -= static_cast<uint64_t>(n);
  }
  co_return true;
}

// Runs on a strand of its own: the stream's timer and its reads must not
// meet on two threads.
Task<void> serve_connection(beast::tcp_stream stream, std::shared_ptr<const ShareConfig> cfg) {
  // Reads go through the stream and its time limit, writes straight to the socket.
  tcp::socket& sock = stream.socket();
  beast::error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<DiscardBody> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(boost::none);
    stream.expires_after(REQUEST_TIME_LIMIT);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    stream.expires_never();
    if (ec) {
      // A request that is not HTTP/1 gets a plain refusal before the close;
      // an HTTP/2 client is not answered at all.
      const auto seen = buffer.cdata();
      const std::string_view start(static_cast<const char*>(seen.data()), seen.size());
      if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message &&
          !start.starts_with("PRI * HTTP/2.0")) {
        static constexpr std::string_view BAD =
            "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        co_await asio::async_write(sock, asio::buffer(BAD), asio::as_tuple(asio::use_awaitable));
        sock.shutdown(tcp::socket::shutdown_send, ignored);
      }
      co_return;
    }
    const auto& req = parser.get();
    // HTTP/1.0 and 1.1 only; an HTTP/2 preface is not served.
    if (req.version() != 10 && req.version() != 11) co_return;
    const bool keep_alive = req.keep_alive();

    Answer answer;
    Fd file;
    const bool get_or_head = req.method() == http::verb::get || req.method() == http::verb::head;
    const auto field = [&](std::string_view name) -> std::optional<std::string_view> {
      const auto it = req.find(name);
      if (it == req.end()) return std::nullopt;
      return it->value();
    };
    const auto request_facts = [&] {
      return RequestFacts{req.method_string(), field("Range"), field("If-Modified-Since"),
                          field("If-Unmodified-Since"), field("If-Range")};
    };
    const ServedText* text = nullptr;
    for (const auto& t : cfg->texts) {
      if (route_matches(req.target(), t.route)) text = &t;
    }
    const bool media = !cfg->route.empty() && route_matches(req.target(), cfg->route);
    if (!text && !media) {
      answer = not_found();
    } else if (!get_or_head) {
      answer = method_not_allowed();
    } else if (text) {
      cfg->fetched->store(true);
      answer = answer_for(request_facts(), text->facts, text->content_type);
      answer.headers.insert(answer.headers.end(), text->headers.begin(), text->headers.end());
    } else {
      cfg->fetched->store(true);
      const Opened opened = co_await open_when_possible(cfg);
      file = Fd(opened.fd);
      if (opened.err == ENOENT || opened.err == ENOTDIR) {
        answer = not_found();
      } else if (opened.err != 0) {
        answer.status = 500;
      } else {
        answer = answer_for(request_facts(), opened.facts, cfg->content_type);
        if (answer.status == 200 || answer.status == 206) {
          const DlnaAsks asks{field("getcontentFeatures.dlna.org"), field("transferMode.dlna.org"),
                              field("getCaptionInfo.sec")};
          for (auto& h : dlna_media_headers(asks, cfg->caption_url)) answer.headers.push_back(std::move(h));
        }
      }
    }

    std::string head = response_head(req.version(), answer, keep_alive);
    const bool with_body = !answer.head_only && answer.status != 304;
    if (with_body) head += answer.body;
    if (with_body && text && answer.part) {
      head.append(text->body, answer.part->first, answer.part->last - answer.part->first + 1);
    }
    auto [wec, written] = co_await asio::async_write(sock, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
    if (with_body && answer.part && file.get() >= 0) {
      if (!co_await send_file_part(sock, file.get(), *answer.part)) co_return;
    }
    file.reset();
    if (!keep_alive) {
      sock.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

Task<void> run_server(tcp::acceptor acceptor, std::shared_ptr<const ShareConfig> cfg) {
  for (;;) {
    auto [ec, sock] =
        co_await acceptor.async_accept(asio::make_strand(io()), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors and the like: the waiting connection stays queued,
      // the ones being served go on; try again shortly.
      co_await sleep_for(DESCRIPTOR_BACKOFF);
      continue;
    }
    const auto executor = sock.get_executor();
    asio::co_spawn(executor, serve_connection(beast::tcp_stream(std::move(sock)), cfg), asio::detached);
  }
}

SipKey random_key() {
  SipKey key{};
  size_t got = 0;
  while (got < key.size()) {
    const ssize_t n = ::getrandom(key.data() + got, key.size() - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      std::random_device rd;
      for (auto& b : key) b = static_cast<uint8_t>(rd());
      break;
    }
  }
  return key;
}

}  // namespace

std::string share_token() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return share_token_for(random_key(), ns > 0 ? static_cast<uint64_t>(ns) : 0);
}

Task<Result<FileShare>> share(ShareRequest request) {
  if (request.path) {
    const auto check = [path = *request.path] {
      std::error_code ec;
      return std::filesystem::is_regular_file(path, ec);
    };
    const bool is_file = co_await run_blocking(check);
    if (!is_file) co_return Error(*request.path + " is not a file");
  }

  auto lan = co_await share_address_for(std::move(request.screen));
  if (!lan) co_return std::move(lan).error();

  auto cfg = std::make_shared<ShareConfig>();
  const std::string token = share_token();
  if (request.path) {
    cfg->path = *request.path;
    cfg->route = "/" + token + "/" + shared_name(cfg->path);
    cfg->content_type = std::string(content_type_for(cfg->path));
  }
  if (request.subtitles) cfg->texts = subtitle_texts(*request.subtitles, token);
  cfg->fetched = std::make_shared<std::atomic<bool>>(false);

  tcp::acceptor acceptor(io());
  beast::error_code ec;
  acceptor.open(tcp::v4(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(tcp::endpoint(asio::ip::address_v4::any(), request.port), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return Error(ec.message());
  const auto bound = acceptor.local_endpoint(ec);
  if (ec) co_return Error(ec.message());

  FileShare share;
  const std::string origin = "http://" + *lan + ":" + std::to_string(bound.port());
  if (request.path) share.url = origin + route_for_url(cfg->route);
  if (request.subtitles) {
    share.webvtt_url = origin + route_for_url(cfg->texts.at(0).route);
    share.subrip_url = origin + route_for_url(cfg->texts.at(1).route);
    share.subtitle_name = request.subtitles->name;
    cfg->caption_url = share.subrip_url;
  }
  share.port = bound.port();
  share.fetched_flag = cfg->fetched;
  share.end = std::make_shared<FileShare::End>();
  asio::co_spawn(io(), run_server(std::move(acceptor), std::move(cfg)),
                 [end = share.end](std::exception_ptr e) {
                   end->finish(e ? Status(Error("the file share server failed")) : Status(Ok{}));
                 });
  co_return share;
}

Task<Result<FileShare>> share_file(std::string path, uint16_t port) {
  ShareRequest request;
  request.path = std::move(path);
  request.port = port;
  co_return co_await share(std::move(request));
}

}  // namespace kc
