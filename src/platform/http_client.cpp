#include "platform/http_client.hpp"

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include "platform/text.hpp"
#include "platform/url.hpp"

namespace kc {

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals_ascii(k, name)) return v;
  return std::nullopt;
}

std::string HttpResponse::text() const { return utf8_lossy(body); }

// Touched only on the engine thread, apart from the destructor, which runs
// when neither the client nor any of its transfers holds it any more.
struct HttpConnections {
  CURLSH* share = nullptr;  // the client's connection and DNS caches
  ~HttpConnections();
};

namespace {

using Completion = std::function<void(Result<HttpResponse>)>;

// One transfer in flight on the engine thread.
struct Transfer {
  std::shared_ptr<HttpConnections> connections;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  HttpRequest request;
  HttpResponse response;
  Completion done;
  char errbuf[CURL_ERROR_SIZE] = {0};
  long head_status = 0;          // status line of the head being read
  bool in_head = false;          // between a status line and its blank line
  bool final_head = false;       // the head of the final response is complete
  bool decided = false;          // want_body asked
  bool skipped = false;          // body deliberately not read
  bool awaiting_answer = false;  // a request went out and no status line came back yet
  bool resend_refused = false;

  ~Transfer() {
    // The easy handle lets go of the share before `connections` may free it.
    if (header_list) curl_slist_free_all(header_list);
    if (easy) curl_easy_cleanup(easy);
  }
};

std::string send_failure(const std::string& url) { return "error sending request for url (" + url + ")"; }

std::vector<std::string> curl_causes(CURLcode code, const char* errbuf) {
  std::vector<std::string> causes;
  causes.emplace_back(curl_easy_strerror(code));
  if (errbuf && *errbuf) {
    std::string detail(errbuf);
    while (!detail.empty() && detail.back() == '\n') detail.pop_back();
    if (!detail.empty() && detail != causes.front()) causes.push_back(std::move(detail));
  }
  return causes;
}

void fill_head(Transfer* t) {
  long code = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
  t->response.status = code;
  char* url = nullptr;
  curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &url);
  if (url) t->response.final_url = url;
}

// Asks want_body once, with the final head; false when the body is skipped.
bool decide(Transfer* t) {
  t->decided = true;
  fill_head(t);
  if (t->head_status) t->response.status = t->head_status;
  if (t->request.want_body && !t->request.want_body(t->response)) {
    t->skipped = true;
    return false;
  }
  return true;
}

long status_of(std::string_view status_line) {
  // "HTTP/1.1 200 OK", "HTTP/2 200"
  const size_t space = status_line.find(' ');
  if (space == std::string_view::npos) return 0;
  long code = 0;
  size_t i = space + 1;
  for (int digits = 0; digits < 3 && i < status_line.size(); ++digits, ++i) {
    const char c = status_line[i];
    if (c < '0' || c > '9') return 0;
    code = code * 10 + (c - '0');
  }
  return code;
}

// Whether libcurl goes on after this head: an informational answer, or a
// redirect it follows (any 3xx with a non-empty Location).
bool another_head_follows(const Transfer& t) {
  if (t.head_status < 200) return true;
  if (t.head_status < 300 || t.head_status > 399) return false;
  auto location = t.response.header("Location");
  return location && !location->empty();
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
    // A new response starts (redirects and 1xx answers come before the final one).
    t->awaiting_answer = false;
    t->response.headers.clear();
    t->head_status = status_of(line);
    t->in_head = true;
    return len;
  }
  // Trailers after a chunked body are not part of the head.
  if (!t->in_head) return len;
  std::string_view trimmed = line;
  while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r')) trimmed.remove_suffix(1);
  if (trimmed.empty()) {
    t->in_head = false;
    if (another_head_follows(*t)) return len;
    // The final head is complete: decide now rather than at the first body
    // byte, which a server may hold back for as long as it likes.
    t->final_head = true;
    if (!t->decided && !decide(t)) return 0;  // aborts the transfer
    return len;
  }
  const size_t colon = trimmed.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view name = trimmed.substr(0, colon);
  std::string_view value = trimmed.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->response.headers.emplace_back(std::string(name), std::string(value));
  return len;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (!t->decided && !decide(t)) return CURL_WRITEFUNC_ERROR;
  t->response.body.append(data, len);
  return len;
}

// Called before each request goes out: the first, every redirect hop, and
// libcurl's own silent repeat of a request whose reused connection died
// before any answer. That repeat would deliver the request twice (a renderer
// that read a SOAP action and then dropped the connection would act on it
// again), so it is refused and the request fails as on a fresh connection.
int on_request_start(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  if (t->awaiting_answer) {
    t->resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  t->awaiting_answer = true;
  return CURL_PREREQFUNC_OK;
}

// The curl multi loop: one thread for every transfer of the process.
class Engine {
 public:
  static Engine& get() {
    static Engine* engine = new Engine();  // lives until exit; its thread too
    return *engine;
  }

  void submit(std::unique_ptr<Transfer> t) {
    {
      std::lock_guard lock(mu_);
      incoming_.push_back(std::move(t));
    }
    curl_multi_wakeup(multi_);
  }

  // Closes a client's connections. Never blocks the caller: from another
  // thread the share is queued, and released before any transfer submitted
  // after it starts.
  void release(CURLSH* share) {
    if (std::this_thread::get_id() == thread_id_) {
      curl_share_cleanup(share);
      return;
    }
    {
      std::lock_guard lock(mu_);
      released_.push_back(share);
    }
    curl_multi_wakeup(multi_);
  }

 private:
  Engine() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    thread_ = std::thread([this] { loop(); });
    thread_id_ = thread_.get_id();
    thread_.detach();
  }

  static CURLSH* new_share() {
    CURLSH* share = curl_share_init();
    if (!share) return nullptr;
    // Used on this thread only, so no lock callbacks.
    if (curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK ||
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK) {
      curl_share_cleanup(share);
      return nullptr;
    }
    return share;
  }

  bool start(Transfer& t) {
    HttpConnections& c = *t.connections;
    if (!c.share) c.share = new_share();
    // Without a share of its own the transfer would fall back to the
    // process-wide connection cache.
    if (!c.share) return false;
    if (curl_easy_setopt(t.easy, CURLOPT_SHARE, c.share) != CURLE_OK) return false;
    return curl_multi_add_handle(multi_, t.easy) == CURLM_OK;
  }

  void loop() {
    for (;;) {
      std::deque<std::unique_ptr<Transfer>> fresh;
      std::vector<CURLSH*> released;
      {
        std::lock_guard lock(mu_);
        fresh.swap(incoming_);
        released.swap(released_);
      }
      for (CURLSH* share : released) curl_share_cleanup(share);
      for (auto& t : fresh) {
        if (!start(*t)) {
          auto done = std::move(t->done);
          done(Error(send_failure(t->request.url)));
          continue;
        }
        CURL* e = t->easy;
        running_.emplace(e, std::move(t));
      }
      int still = 0;
      curl_multi_perform(multi_, &still);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* e = msg->easy_handle;
        const CURLcode code = msg->data.result;
        curl_multi_remove_handle(multi_, e);
        auto it = running_.find(e);
        if (it == running_.end()) continue;
        std::unique_ptr<Transfer> t = std::move(it->second);
        running_.erase(it);
        finish(*t, code);
      }
      long wait_ms = -1;
      curl_multi_timeout(multi_, &wait_ms);
      if (wait_ms < 0 || wait_ms > 1000) wait_ms = 1000;
      if (wait_ms > 0) curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait_ms), nullptr);
    }
  }

  static void finish(Transfer& t, CURLcode code);

  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::thread::id thread_id_;
  std::mutex mu_;
  std::deque<std::unique_ptr<Transfer>> incoming_;
  std::vector<CURLSH*> released_;
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> running_;
};

void Engine::finish(Transfer& t, CURLcode code) {
  auto done = std::move(t.done);
  if (t.resend_refused) {
    // What the same failure gives on a connection of its own.
    done(Error(send_failure(t.request.url), curl_causes(CURLE_GOT_NOTHING, "Empty reply from server")));
    return;
  }
  if (!t.decided) fill_head(&t);
  if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && t.skipped)) {
    t.response.body_read = !t.skipped;
    done(std::move(t.response));
    return;
  }
  // A failure after the final response's head arrived is a body failure:
  // the caller still gets the status and headers.
  const bool body_stage = code == CURLE_OPERATION_TIMEDOUT || code == CURLE_PARTIAL_FILE || code == CURLE_RECV_ERROR ||
                          code == CURLE_BAD_CONTENT_ENCODING || code == CURLE_WRITE_ERROR;
  if (t.final_head && body_stage) {
    t.response.body_read = false;
    t.response.body.clear();
    t.response.body_error = Error("error decoding response body", curl_causes(code, t.errbuf));
    done(std::move(t.response));
    return;
  }
  done(Error(send_failure(t.request.url), curl_causes(code, t.errbuf)));
}

bool idempotent(const std::string& method) { return method == "GET" || method == "HEAD"; }

std::unique_ptr<Transfer> make_transfer(const HttpClientSettings& s, std::shared_ptr<HttpConnections> connections,
                                        HttpRequest req) {
  auto t = std::make_unique<Transfer>();
  t->connections = std::move(connections);
  t->request = std::move(req);
  CURL* e = curl_easy_init();
  t->easy = e;
  curl_easy_setopt(e, CURLOPT_URL, t->request.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  // Nothing but HTTP(S), also where a redirect points: no file://, no other protocol.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, s.verify_tls ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, s.verify_tls ? 2L : 0L);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");  // gzip/deflate/br as curl offers
  // A proxy's CONNECT answer is no head of ours.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, on_request_start);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());
  // A request that is not safe to repeat never starts on a connection an
  // earlier request left open, where it would meet a server's idle close.
  if (!idempotent(t->request.method)) curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  if (s.timeout) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(s.timeout->count()));
  if (s.user_agent) curl_easy_setopt(e, CURLOPT_USERAGENT, s.user_agent->c_str());
  if (t->request.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->request.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request.body.size()));
  } else if (t->request.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (t->request.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t->request.method.c_str());
    if (!t->request.body.empty()) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->request.body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request.body.size()));
    }
  }
  // No "Expect: 100-continue" round trip for POST bodies.
  t->header_list = curl_slist_append(t->header_list, "Expect:");
  for (const auto& [k, v] : t->request.headers) {
    std::string line = k;
    line.append(": ").append(v);
    t->header_list = curl_slist_append(t->header_list, line.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
  return t;
}

}  // namespace

HttpConnections::~HttpConnections() {
  if (share) Engine::get().release(share);
}

HttpClient::HttpClient(HttpClientSettings settings)
    : settings_(std::move(settings)), connections_(std::make_shared<HttpConnections>()) {}

Task<Result<HttpResponse>> HttpClient::send(HttpRequest request) const {
  // The URL layer decides what an address means; libcurl gets its
  // serialisation and never guesses a scheme.
  auto url = parse_url(request.url);
  if (!url) co_return Error(send_failure(request.url), {url.error().message});
  if (url->scheme != "http" && url->scheme != "https")
    co_return Error(send_failure(request.url), {"URL scheme is not allowed"});
  request.url = url->href();

  auto transfer = make_transfer(settings_, connections_, std::move(request));
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result<HttpResponse>)>(
      [&transfer](auto handler) {
        auto ex = asio::get_associated_executor(handler);
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto work = std::make_shared<asio::executor_work_guard<decltype(ex)>>(ex);
        transfer->done = [shared, work, ex](Result<HttpResponse> r) mutable {
          asio::post(ex, [shared, work, r = std::move(r)]() mutable {
            (*shared)(std::move(r));
            work->reset();
          });
        };
        Engine::get().submit(std::move(transfer));
      },
      asio::use_awaitable);
}

Task<Result<HttpResponse>> HttpClient::get(std::string url) const {
  HttpRequest req;
  req.url = std::move(url);
  co_return co_await send(std::move(req));
}

Task<Result<HttpResponse>> HttpClient::post(std::string url, Headers headers, std::string body) const {
  HttpRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers = std::move(headers);
  req.body = std::move(body);
  co_return co_await send(std::move(req));
}

std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

}  // namespace kc
