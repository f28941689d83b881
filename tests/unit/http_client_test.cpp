// The HTTP client against servers in this process: plain and TLS ones on
// 127.0.0.1 with certificates made for the run, and a proxy. Nothing leaves
// the machine; no name but localhost is resolved.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include "http/client.hpp"

namespace kc {
namespace {

namespace fs = std::filesystem;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// ---- certificates, made once for the run ---------------------------------------------

struct Certificates {
  // Temporary directory made by mkdtemp that holds the script and every generated file; it also
  // serves as SSL_CERT_DIR for the suite.
  fs::path dir;
  fs::path ca;  // the trust store of the run (SSL_CERT_FILE)
  // Each a (certificate, key) pair for localhost and 127.0.0.1.
  std::pair<fs::path, fs::path> good, wrong_name, expired, self_signed;
};

// Generates all certificates on the first call and reuses them afterwards, because a
// function-local static is initialized once, and thread-safely. Any failure aborts the whole run
// rather than letting tests run against missing files.
const Certificates& certificates() {
  static const Certificates certs = [] {
    Certificates c;
    // mkdtemp rewrites the trailing XXXXXX in place, so the template must sit in a writable
    // buffer; std::string::data() gives one.
    std::string tmpl = (fs::temp_directory_path() / "kc-http-certs-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    c.dir = tmpl;
    // The script makes one CA and signs good and wrong with it. It also makes self, which is
    // self-signed and not chained to the CA, and old, which the CA signs through `openssl ca`
    // because that command takes an explicit start and end date. Old reuses good.ext, so its names
    // match and only its past validity period makes it fail.
    const std::string script = R"(set -e
cd "$1"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1" 2>/dev/null; }
key ca.key
openssl req -x509 -new -key ca.key -out ca.pem -days 2 -subj "/CN=korvo test CA"
leaf() {  # name subject-alt-names [ca options...]
  key "$1.key"
  openssl req -new -key "$1.key" -out "$1.csr" -subj "/CN=$1"
  printf 'subjectAltName=%s\n' "$2" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile "$1.ext" -out "$1.pem" 2>/dev/null
}
leaf good "DNS:localhost,IP:127.0.0.1"
leaf wrong "DNS:elsewhere.example,IP:10.9.9.9"
key self.key
openssl req -x509 -new -key self.key -out self.pem -days 2 -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost,IP:127.0.0.1"
key old.key
openssl req -new -key old.key -out old.csr -subj "/CN=localhost"
printf '[ca]\ndefault_ca=d\n[d]\ndatabase=index.txt\nnew_certs_dir=.\nserial=serial\ndefault_md=sha256\npolicy=p\ncopy_extensions=copy\n[p]\ncommonName=supplied\n' > ca.conf
: > index.txt; echo 01 > serial
openssl ca -batch -config ca.conf -cert ca.pem -keyfile ca.key -in old.csr -out old.pem -startdate 20200101000000Z -enddate 20200102000000Z -extfile good.ext 2>/dev/null >/dev/null
)";
    // The temporary ofstream is destroyed at the end of this statement, so the script is flushed
    // and closed before bash reads it.
    std::ofstream(c.dir / "make.sh") << script;
    // The directory is passed as $1 and stdout is discarded. Because of `set -e`, any failing
    // openssl step gives a nonzero status here.
    if (std::system(("bash " + (c.dir / "make.sh").string() + " " + c.dir.string() + " >/dev/null").c_str()) != 0)
      std::abort();
    // These paths must match the file names the script writes.
    c.ca = c.dir / "ca.pem";
    c.good = {c.dir / "good.pem", c.dir / "good.key"};
    c.wrong_name = {c.dir / "wrong.pem", c.dir / "wrong.key"};
    c.expired = {c.dir / "old.pem", c.dir / "old.key"};
    c.self_signed = {c.dir / "self.pem", c.dir / "self.key"};
    return c;
  }();
  return certs;
}

// ---- servers ----------------------------------------------------------------------------

// One accepted connection as a server script sees it, plain or TLS.
class Peer {
 public:
  // For TLS, the server handshake runs synchronously here. A failure is recorded in handshake_ok,
  // not thrown, and Server then skips the script. sni stays empty when the client sent no server
  // name. version is read even after a failed handshake.
  Peer(tcp::socket socket, ssl::context* tls) : socket_(std::move(socket)) {
    if (!tls) return;
    // The stream holds a reference to socket_, which works because socket_ is declared before
    // tls_: it is constructed first and destroyed last.
    tls_ = std::make_unique<ssl::stream<tcp::socket&>>(socket_, *tls);
    boost::system::error_code ec;
    tls_->handshake(ssl::stream_base::server, ec);
    handshake_ok = !ec;
    if (const char* name = SSL_get_servername(tls_->native_handle(), TLSEXT_NAMETYPE_host_name)) sni = name;
    version = SSL_get_version(tls_->native_handle());
  }

  // The next request's head and body (by Content-Length), or nothing when
  // the client closed.
  std::optional<std::string> read_request() {
    // read_until may pull bytes past the blank line into pending_; end is the offset just after
    // "\r\n\r\n", and the surplus stays buffered as the start of the body or the next request.
    boost::system::error_code ec;
    const size_t end = tls_ ? asio::read_until(*tls_, asio::dynamic_buffer(pending_), "\r\n\r\n", ec)
                            : asio::read_until(socket_, asio::dynamic_buffer(pending_), "\r\n\r\n", ec);
    if (ec) return std::nullopt;
    std::string head = pending_.substr(0, end);
    pending_.erase(0, end);
    size_t length = 0;
    // Only this exact spelling, with one space, is recognized; without it the body length is 0.
    // For "Content-Length: 4\r\n", stoul parses "4" and stops at the CR.
    if (const size_t at = head.find("Content-Length: "); at != std::string::npos)
      length = std::stoul(head.substr(at + 16));
    // Keeps reading until the buffer holds at least the whole body; a read error returns nothing,
    // like a close before the head.
    while (pending_.size() < length) {
      char buf[4096];
      const size_t n = tls_ ? tls_->read_some(asio::buffer(buf), ec) : socket_.read_some(asio::buffer(buf), ec);
      if (ec) return std::nullopt;
      pending_.append(buf, n);
    }
    // Returns exactly the head and Content-Length bytes of body. Anything beyond that stays in
    // pending_ for the next call.
    std::string request = head + pending_.substr(0, length);
    pending_.erase(0, length);
    return request;
  }

  // Returns false on any write error, so scripts can stop serving once the client has gone.
  bool write(std::string_view bytes) {
    boost::system::error_code ec;
    if (tls_) asio::write(*tls_, asio::buffer(bytes), ec);
    else asio::write(socket_, asio::buffer(bytes), ec);
    return !ec;
  }

  // Ends the connection with a reset instead of a close.
  void reset() {
    boost::system::error_code ec;
    socket_.set_option(asio::socket_base::linger(true, 0), ec);
    socket_.close(ec);
  }

  // Gives access to the raw TCP socket; the proxy's tunnel relays bytes on it directly.
  tcp::socket& socket() { return socket_; }

  // Stays true for plain connections, which have no handshake.
  bool handshake_ok = true;
  std::string sni;
  // Protocol name as OpenSSL reports it, such as "TLSv1.2"; it is set only for TLS connections.
  std::string version;

 private:
  tcp::socket socket_;
  std::unique_ptr<ssl::stream<tcp::socket&>> tls_;
  // Bytes received but not yet returned by read_request.
  std::string pending_;
};

// The path of a request's first line.
std::string path_of(const std::string& request) {
  // Returns the text between the first and second space, the request target. For "GET /a
  // HTTP/1.1", a is 4 and the next space is at 6, giving "/a". Proxied requests yield an absolute
  // URL and CONNECT yields host:port.
  const size_t a = request.find(' ') + 1;
  return request.substr(a, request.find(' ', a) - a);
}

// Builds a complete response. extra must consist of whole header lines, each ending in CRLF, and
// is placed before the blank line. answer(404, "none") gives the status line, "Content-Length: 4",
// an empty line and then "none".
std::string answer(int status, std::string_view body, std::string_view extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_phrase(status)) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + std::string(extra) + "\r\n" +
         std::string(body);
}

// A server on 127.0.0.1 running `script` for every connection it accepts,
// each on a thread of its own. It keeps what it saw.
class Server {
 public:
  using Script = std::function<void(Peer&)>;

  // Binding to port 0 lets the system pick a free port. tls_version, when given, pins both the
  // minimum and the maximum, so only that version can be negotiated. The accept thread starts
  // last, once tls_ and script_ are set, because peer threads read both.
  explicit Server(Script script, std::optional<std::pair<fs::path, fs::path>> cert = std::nullopt,
                  std::optional<int> tls_version = std::nullopt)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), script_(std::move(script)) {
    if (cert) {
      tls_ = std::make_unique<ssl::context>(ssl::context::tls_server);
      tls_->use_certificate_chain_file(cert->first.string());
      tls_->use_private_key_file(cert->second.string(), ssl::context::pem);
      if (tls_version) {
        SSL_CTX_set_min_proto_version(tls_->native_handle(), *tls_version);
        SSL_CTX_set_max_proto_version(tls_->native_handle(), *tls_version);
      }
    }
    thread_ = std::thread([this] { accept_loop(); });
  }

  // A server answering by path from a table; unknown paths get 404.
  static Script routes(std::map<std::string, std::string> table, std::vector<std::string>* log = nullptr,
                       std::mutex* mu = nullptr) {
    // Table values are complete raw responses. log and mu go together: mu is dereferenced whenever
    // log is non-null. The loop serves one kept-alive connection until the client closes or a
    // write fails.
    return [table = std::move(table), log, mu](Peer& p) {
      while (auto request = p.read_request()) {
        if (log) {
          std::lock_guard lock(*mu);
          log->push_back(*request);
        }
        auto it = table.find(path_of(*request));
        if (!p.write(it == table.end() ? answer(404, "none") : it->second)) return;
      }
    };
  }

  // stopping_ is set before the wake-up connection, so accept_loop returns on it without counting
  // or serving it. Joining the peers waits for every script to return, which is why tests release
  // their holding scripts before a Server is destroyed.
  ~Server() {
    stopping_ = true;
    boost::system::error_code ec;
    // Wakes the accept.
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
    // peers_ is read here only after the accept thread has joined, so it is not modified
    // concurrently.
    for (auto& t : peers_) t.join();
  }

  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // host lets tests reach the same server as "localhost" instead of the address, which changes the
  // server name sent and, for redirects, counts as a different host.
  std::string url(std::string_view path, std::string_view scheme = "http", std::string_view host = "127.0.0.1") const {
    return std::string(scheme) + "://" + std::string(host) + ":" + std::to_string(port()) + std::string(path);
  }
  // Counts served connections only; the destructor's wake-up connection is excluded because
  // stopping_ is checked first.
  int connections() const { return accepted_; }
  std::vector<std::string> snis() {
    std::lock_guard lock(mu_);
    return snis_;
  }
  std::vector<std::string> versions() {
    std::lock_guard lock(mu_);
    return versions_;
  }

 private:
  // Uses a blocking accept on the io_context without running it; each accepted socket gets its own
  // thread, kept until destruction.
  void accept_loop() {
    for (;;) {
      tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec || stopping_) return;
      ++accepted_;
      // The socket is moved into the lambda, and mutable lets it be moved again into Peer.
      peers_.emplace_back([this, s = std::move(s)]() mutable {
        // The handshake runs on the peer thread, so a client that stalls it does not hold up later
        // accepts.
        Peer p(std::move(s), tls_.get());
        {
          // Every connection, plain ones included, appends to both lists, in the order the peer
          // threads reach this point; plain connections add empty strings.
          std::lock_guard lock(mu_);
          snis_.push_back(p.sni);
          versions_.push_back(p.version);
        }
        // After a failed handshake the script is skipped and the Peer's socket closes when the
        // thread ends.
        if (p.handshake_ok) script_(p);
      });
    }
  }

  // Declared first, so it exists before the acceptor that is built from it.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  Script script_;
  std::unique_ptr<ssl::context> tls_;
  std::thread thread_;
  std::vector<std::thread> peers_;
  // Atomic because the accept thread increments it while the test thread reads it.
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<std::string> snis_, versions_;
};

// ---- running the client -----------------------------------------------------------------

struct Timed {
  Result<HttpResponse> result;
  // Wall time of one send, from the call until the result arrived, whether it succeeded or failed.
  std::chrono::milliseconds took{};
};

// Sends each request in turn on one client.
std::vector<Timed> send_all(std::vector<HttpRequest> requests, HttpClientSettings settings = {}) {
  // Every request goes through the same HttpClient, so connection reuse between consecutive
  // requests is what the tests observe. Results keep the order of the requests.
  std::vector<Timed> out;
  run_main([&]() -> Task<int> {
    const HttpClient client(settings);
    for (auto& r : requests) {
      const auto start = Clock::now();
      auto got = co_await client.send(std::move(r));
      // The elapsed time covers the whole send, redirects and body reading included.
      out.push_back({std::move(got), std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)});
    }
    co_return 0;
  });
  return out;
}

Timed send_one(HttpRequest request, HttpClientSettings settings = {}) {
  // send_all returns one entry per request, so front() is the only result.
  return std::move(send_all({std::move(request)}, std::move(settings)).front());
}

HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

HttpRequest post(std::string url, std::string body) {
  HttpRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.body = std::move(body);
  return r;
}

// Returns a fixed text for a success, so an EXPECT_EQ on a failure message still prints something
// readable when the request unexpectedly worked.
std::string failure_text(const Result<HttpResponse>& r) {
  if (r) return "(no failure)";
  return r.error().render();
}

// A response can succeed on its head while its body fails; body_error holds that second, separate
// failure.
std::string body_failure(const Result<HttpResponse>& r) {
  if (!r || !r->body_error) return "(no body failure)";
  return r->body_error->render();
}

// The trust store of every TLS case is the run's own CA, named the way users
// of OpenSSL programs name theirs.
class HttpClientTest : public ::testing::Test {
 protected:
  // Runs once before the suite. SSL_CERT_FILE and SSL_CERT_DIR are the variables OpenSSL reads for
  // its default trust paths. The proxy variables are cleared so the machine's own settings cannot
  // route these requests; Env sets them per test.
  static void SetUpTestSuite() {
    ::setenv("SSL_CERT_FILE", certificates().ca.c_str(), 1);
    ::setenv("SSL_CERT_DIR", certificates().dir.c_str(), 1);
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
      ::unsetenv(v);
  }
};

// ---- addresses and redirects ------------------------------------------------------------

TEST_F(HttpClientTest, FollowsRedirectsThroughTheUrlLayerAndKnowsTheFinalUrl) {
  // Shared with the script, which runs on peer threads, hence the mutex.
  std::vector<std::string> log;
  std::mutex mu;
  // Atomic because the script reads it on a peer thread. It can only be set after the server
  // exists, and the first request is sent after that.
  std::atomic<uint16_t> port{0};
  Server srv([&](Peer& p) {
    while (auto request = p.read_request()) {
      {
        std::lock_guard lock(mu);
        log.push_back(*request);
      }
      const std::string path = path_of(*request);
      // A relative target, one without a scheme, one from the root.
      if (path == "/a") p.write(answer(301, "", "Location: b/../c%20d?x=1 2\r\n"));
      else if (path == "/c%20d?x=1%202")
        p.write(answer(302, "moved", "Location: //localhost:" + std::to_string(port) + "/e\r\n"));
      else if (path == "/e") p.write(answer(307, "", "Location: /final\r\n"));
      else p.write(answer(200, "here"));
    }
  });
  port = srv.port();
  auto got = send_one(get(srv.url("/a"))).result;
  ASSERT_TRUE(got) << failure_text(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "here");
  // final_url is the URL of the last hop, with the host taken from the scheme-relative redirect.
  EXPECT_EQ(got->final_url, srv.url("/final", "http", "localhost"));
  std::vector<std::string> paths;
  for (const auto& r : log) paths.push_back(path_of(r));
  EXPECT_EQ(paths, (std::vector<std::string>{"/a", "/c%20d?x=1%202", "/e", "/final"}));
  // Another host, another connection: a client holds one at a time.
  EXPECT_EQ(srv.connections(), 2);
}

// /r10 is overwritten with a 200, so the r chain takes exactly ten redirects. The s chain never
// ends in a success, and the eleventh redirect is refused before the missing /s12 is reached.
TEST_F(HttpClientTest, RedirectLimitAndRefusedTargets) {
  // /r0 -> /r1 -> ... ; ten hops are followed, the eleventh is refused.
  std::map<std::string, std::string> table;
  for (int i = 0; i < 12; ++i)
    table["/r" + std::to_string(i)] = answer(302, "", "Location: /r" + std::to_string(i + 1) + "\r\n");
  table["/r10"] = answer(200, "ten hops");
  table["/s0"] = answer(302, "", "Location: /s1\r\n");
  for (int i = 1; i < 12; ++i)
    table["/s" + std::to_string(i)] = answer(302, "", "Location: /s" + std::to_string(i + 1) + "\r\n");
  // Redirect targets go through the same scheme check as request URLs; the error chain names both
  // the refused redirect and the cause.
  table["/file"] = answer(302, "", "Location: file:///etc/hostname\r\n");
  // Missing closing bracket, so the redirect target fails to parse as an IPv6 address.
  table["/bad"] = answer(302, "", "Location: http://[::1\r\n");
  Server srv(Server::routes(table));

  // Sent in turn on one client; results[i] belongs to the i-th URL.
  auto results = send_all({get(srv.url("/r0")), get(srv.url("/s0")), get(srv.url("/file")), get(srv.url("/bad"))});
  ASSERT_TRUE(results[0].result) << failure_text(results[0].result);
  EXPECT_EQ(results[0].result->body, "ten hops");
  const std::string head = "error sending request for url (";
  EXPECT_EQ(failure_text(results[1].result),
            head + srv.url("/s0") + ")\n\nCaused by:\n    too many redirects (more than 10)");
  EXPECT_EQ(failure_text(results[2].result), head + srv.url("/file") +
                                                 ")\n\nCaused by:\n    0: redirect to file:///etc/hostname refused\n"
                                                 "    1: URL scheme is not allowed");
  EXPECT_EQ(failure_text(results[3].result), head + srv.url("/bad") +
                                                 ")\n\nCaused by:\n    0: redirect to http://[::1 refused\n"
                                                 "    1: invalid URL: invalid IPv6 address");
}

// These are refused before any connection. "localhost:1/x" parses with "localhost" as its scheme,
// so it fails the scheme check rather than being taken as a host.
TEST_F(HttpClientTest, AddressesTheUrlLayerRefusesAreNeverSent) {
  const std::pair<std::string, std::string> cases[] = {
      {"ftp://127.0.0.1/x", "URL scheme is not allowed"},
      {"localhost:1/x", "URL scheme is not allowed"},
      {"/relative", "invalid URL: relative URL without a base"},
  };
  for (const auto& [url, cause] : cases) {
    auto got = send_one(get(url)).result;
    EXPECT_EQ(failure_text(got), "error sending request for url (" + url + ")\n\nCaused by:\n    " + cause);
  }
}

// A 303 turns the POST into a GET without a body, which the next checks confirm from the server's
// log.
TEST_F(HttpClientTest, PostSeenAsGetAfterSeeOther) {
  std::vector<std::string> log;
  std::mutex mu;
  Server srv(
      Server::routes({{"/form", answer(303, "", "Location: /done\r\n")}, {"/done", answer(200, "ok")}}, &log, &mu));
  auto got = send_one(post(srv.url("/form"), "a=1")).result;
  ASSERT_TRUE(got) << failure_text(got);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[0].starts_with("POST /form ")) << log[0];
  EXPECT_TRUE(log[1].starts_with("GET /done ")) << log[1];
  // Without a body the GET must carry no Content-Length header at all.
  EXPECT_EQ(log[1].find("Content-Length"), std::string::npos) << log[1];
}

// ---- the request on the wire ------------------------------------------------------------

TEST_F(HttpClientTest, SendsItsHeadersOnceWithTheBody) {
  std::vector<std::string> log;
  std::mutex mu;
  Server srv(Server::routes({{"/soap", answer(200, "")}}, &log, &mu));
  HttpRequest r = post(srv.url("/soap"), "<x/>");
  r.headers = {{"Content-Type", "text/xml"}, {"SOAPACTION", "\"urn:x#Play\""}};
  HttpClientSettings s;
  s.user_agent = "Agent/1";
  ASSERT_TRUE(send_one(r, s).result);
  ASSERT_EQ(log.size(), 1u);
  // The exact bytes fix the order: Host, User-Agent from the settings, Accept, Accept-Encoding,
  // then the caller's headers as given, with their spelling kept, and Content-Length last.
  EXPECT_EQ(log[0], "POST /soap HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(srv.port()) +
                        "\r\nUser-Agent: Agent/1\r\nAccept: */*\r\nAccept-Encoding: gzip, deflate\r\n"
                        "Content-Type: text/xml\r\nSOAPACTION: \"urn:x#Play\"\r\nContent-Length: 4\r\n\r\n<x/>");
}

// A CR LF inside a header value is refused before connecting, which the zero connection count
// proves.
TEST_F(HttpClientTest, RefusesHeadersThatWouldSplitTheRequest) {
  Server srv(Server::routes({}));
  HttpRequest r = get(srv.url("/"));
  r.headers = {{"X-A", "1\r\nX-Injected: 2"}};
  EXPECT_FALSE(send_one(r).result);
  EXPECT_EQ(srv.connections(), 0);
}

// ---- one connection per client ----------------------------------------------------------

TEST_F(HttpClientTest, KeepsOneConnectionAndNeverStartsAPostOnAnOldOne) {
  Server srv(Server::routes({{"/", answer(200, "x")}}));
  // The order matters: the POST comes after two GETs, so a kept connection is waiting when it is
  // sent.
  auto results = send_all({get(srv.url("/")), get(srv.url("/")), post(srv.url("/"), "p"), get(srv.url("/"))});
  for (auto& r : results) ASSERT_TRUE(r.result) << failure_text(r.result);
  // GET, GET on the same; the POST on a fresh one, which the last GET reuses.
  EXPECT_EQ(srv.connections(), 2);
}

TEST_F(HttpClientTest, ConnectionCloseAndAServersIdleCloseCostOnlyTheConnection) {
  // Answers once with Connection: close and returns, so the socket closes and the second request
  // needs a new connection.
  Server closing([](Peer& p) {
    if (p.read_request()) p.write(answer(200, "once", "Connection: close\r\n"));
  });
  Server idle_close([](Peer& p) {
    if (p.read_request()) p.write(answer(200, "then idle"));
    std::this_thread::sleep_for(100ms);  // and closes, as servers do with idle connections
  });
  std::vector<Result<HttpResponse>> results;
  run_main([&]() -> Task<int> {
    const HttpClient client;
    // The sleep also runs before the first idle_close request, because results already holds the
    // two closing answers; only the wait before the second one matters.
    for (const Server* srv : {&closing, &closing, &idle_close, &idle_close}) {
      // The idle one has closed its connection by the second time.
      if (!results.empty() && srv == &idle_close) co_await sleep_for(400ms);
      auto got = co_await client.get(srv->url("/"));
      results.push_back(std::move(got));
    }
    co_return 0;
  });
  for (auto& r : results) ASSERT_TRUE(r) << failure_text(r);
  EXPECT_EQ(closing.connections(), 2);
  EXPECT_EQ(idle_close.connections(), 2);
}

// The second request reaches the server, which reads it and returns without answering. The count
// of 2 requests over 1 connection shows the client reports the drop instead of sending the request
// again.
TEST_F(HttpClientTest, ARequestOnAReusedConnectionThatDropsIsSentOnce) {
  std::atomic<int> requests{0};
  Server srv([&](Peer& p) {
    if (!p.read_request()) return;
    ++requests;
    p.write(answer(200, "first"));
    if (p.read_request()) ++requests;  // read, then dropped without an answer
  });
  std::vector<Timed> results;
  run_main([&]() -> Task<int> {
    const HttpClient client;
    for (int i = 0; i < 2; ++i) {
      auto got = co_await client.get(srv.url("/"));
      results.push_back({std::move(got), {}});
    }
    co_return 0;
  });
  ASSERT_TRUE(results[0].result);
  EXPECT_EQ(failure_text(results[1].result),
            "error sending request for url (" + srv.url("/") +
                ")\n\nCaused by:\n    the server closed the connection without answering");
  EXPECT_EQ(requests, 2);
  EXPECT_EQ(srv.connections(), 1);
}

TEST_F(HttpClientTest, ConnectionFailuresSayWhatHappened) {
  // Binding to port 0 and closing the acceptor at the end of the block leaves a port that nothing
  // listens on, so connecting to it is refused.
  uint16_t free_port;
  {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    free_port = a.local_endpoint().port();
  }
  Server reset([](Peer& p) {
    if (p.read_request()) p.reset();
  });
  Server garbage([](Peer& p) {
    // The reply is not an HTTP status line, so the client cannot parse it.
    if (p.read_request()) p.write("SSH-2.0-OpenSSH\r\n\r\n");
  });
  const std::string refused = "http://127.0.0.1:" + std::to_string(free_port) + "/";
  auto results = send_all({get(refused), get(reset.url("/")), get(garbage.url("/"))});
  const std::string head = "error sending request for url (";
  EXPECT_EQ(failure_text(results[0].result),
            head + refused + ")\n\nCaused by:\n    0: could not connect to 127.0.0.1:" + std::to_string(free_port) +
                "\n    1: Connection refused");
  EXPECT_EQ(failure_text(results[1].result),
            head + reset.url("/") +
                ")\n\nCaused by:\n    0: the connection failed before the answer came\n"
                "    1: Connection reset by peer");
  // Only the prefix is checked; the inner cause comes from the response parser.
  EXPECT_TRUE(failure_text(results[2].result)
                  .starts_with(head + garbage.url("/") + ")\n\nCaused by:\n    0: invalid answer from the server\n"))
      << failure_text(results[2].result);
}

// ---- time limit and the head decision ---------------------------------------------------

TEST_F(HttpClientTest, TheTimeLimitCoversTheWholeRequest) {
  // Holding scripts wait on this flag. It must be set before the Servers are destroyed, because
  // their destructors join the peer threads.
  std::atomic<bool> release{false};
  auto hold = [&] {
    while (!release) std::this_thread::sleep_for(10ms);
  };
  Server silent([&](Peer& p) {
    p.read_request();
    hold();
  });
  Server slow_body([&](Peer& p) {
    if (!p.read_request()) return;
    // The head promises 100 bytes but only four follow, so the head arrives in time and the body
    // cannot finish.
    p.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhalf");
    hold();
  });
  // At 200 ms per hop, the 700 ms limit runs out during the fourth hop.
  Server slow_redirects([&](Peer& p) {  // each hop in time, all of them not
    while (auto r = p.read_request()) {
      std::this_thread::sleep_for(200ms);
      p.write(answer(302, "", "Location: /again\r\n"));
    }
  });
  // The handshake completes in Peer's constructor, before the script runs, so only the HTTP answer
  // is withheld.
  Server silent_tls([&](Peer&) { hold(); }, certificates().good);  // answers the handshake, then nothing
  HttpClientSettings s;
  s.timeout = 700ms;
  auto results = send_all(
      {get(silent.url("/")), get(slow_body.url("/")), get(slow_redirects.url("/")), get(silent_tls.url("/", "https"))},
      s);
  release = true;
  const std::string cause = ")\n\nCaused by:\n    timed out after 700 ms";
  EXPECT_EQ(failure_text(results[0].result), "error sending request for url (" + silent.url("/") + cause);
  // The head came in time, so the request succeeds; the timeout appears only as the body's
  // failure, with body_read false.
  ASSERT_TRUE(results[1].result);
  EXPECT_EQ(results[1].result->status, 200);
  EXPECT_FALSE(results[1].result->body_read);
  EXPECT_EQ(body_failure(results[1].result), "error decoding response body\n\nCaused by:\n    timed out after 700 ms");
  EXPECT_EQ(failure_text(results[2].result), "error sending request for url (" + slow_redirects.url("/") + cause);
  EXPECT_EQ(failure_text(results[3].result), "error sending request for url (" + silent_tls.url("/", "https") + cause);
  // Every case must take at least the limit, with 10 ms of slack, and must stop well before the
  // 2500 ms bound.
  for (const auto& r : results) {
    EXPECT_GE(r.took, 690ms);
    EXPECT_LT(r.took, 2500ms);
  }
}

// The 103 informational head is skipped, so want_body sees only the final head. Declining the body
// means the client does not wait for the ten billion promised bytes; the 2 s bound shows it
// returned at once.
TEST_F(HttpClientTest, TheHeadDecidesWhetherTheBodyIsRead) {
  std::atomic<bool> release{false};
  Server srv([&](Peer& p) {
    if (!p.read_request()) return;
    p.write("HTTP/1.1 103 Early Hints\r\nContent-Type: text/html\r\n\r\n");
    p.write("HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: 10000000000\r\n\r\nsome");
    while (!release) std::this_thread::sleep_for(10ms);
  });
  HttpRequest r = get(srv.url("/live"));
  std::vector<std::string> seen;
  r.want_body = [&](const HttpResponse& head) {
    seen.push_back(head.header("content-type").value_or(""));
    return false;
  };
  HttpClientSettings s;
  s.timeout = 5s;
  auto got = send_one(r, s);
  release = true;
  ASSERT_TRUE(got.result) << failure_text(got.result);
  EXPECT_EQ(seen, std::vector<std::string>{"video/mp4"});
  EXPECT_FALSE(got.result->body_read);
  EXPECT_FALSE(got.result->body_error);
  EXPECT_EQ(got.result->body, "");
  EXPECT_LT(got.took, 2s);
}

// ---- bodies: codings and limits ---------------------------------------------------------

std::string gzip_of(const std::string& text) {
  // The file name carries the process id; gzip -c writes the compressed bytes to the pipe, which
  // is read in binary until end of file.
  const fs::path in = fs::temp_directory_path() / ("kc-gz-" + std::to_string(::getpid()));
  std::ofstream(in, std::ios::binary) << text;
  FILE* p = ::popen(("gzip -c < " + in.string()).c_str(), "r");
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  fs::remove(in);
  return out;
}

// Cuts the body into pieces of at most piece bytes, each preceded by its size in hex, and ends
// with the zero-size chunk. "abcde" with piece 2 gives
// "2\r\nab\r\n2\r\ncd\r\n1\r\ne\r\n0\r\n\r\n".
std::string chunked(std::string_view body, size_t piece) {
  std::string out;
  for (size_t at = 0; at < body.size(); at += piece) {
    const auto part = body.substr(at, piece);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out.append(size).append(part).append("\r\n");
  }
  return out + "0\r\n\r\n";
}

// 300000 repeated bytes compress to far less than the 200000-byte limit, so case 3 shows the limit
// applies to the decoded size, not the bytes on the wire.
TEST_F(HttpClientTest, DecodesCompressedBodiesAndHoldsThemToTheLimit) {
  const std::string page(300000, 'p');
  const std::string gz = gzip_of(page);
  Server srv(Server::routes({
      {"/gz", answer(200, gz, "Content-Encoding: gzip\r\n")},
      {"/gz-chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Encoding: gzip\r\n\r\n" + chunked(gz, 1000)},
      {"/br", answer(200, "xx", "Content-Encoding: br\r\n")},
      {"/big", answer(200, page)},
      {"/big-chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(page, 777)},
  }));
  auto limited = [](HttpRequest r) {
    r.body_limit = 200000;
    return r;
  };
  auto results =
      send_all({get(srv.url("/gz")), get(srv.url("/gz-chunked")), get(srv.url("/br")), limited(get(srv.url("/gz"))),
                limited(get(srv.url("/big"))), limited(get(srv.url("/big-chunked"))), get(srv.url("/big"))});
  // Indices 0, 1 and 6 are the full-size successes: gzip with Content-Length, gzip chunked, and
  // plain without a limit.
  for (int i : {0, 1, 6}) {
    ASSERT_TRUE(results[i].result && results[i].result->body_read) << i << body_failure(results[i].result);
    EXPECT_EQ(results[i].result->body, page) << i;
  }
  EXPECT_EQ(body_failure(results[2].result),
            "error decoding response body\n\nCaused by:\n    unsupported content encoding: br");
  // Cases 3 to 5 exceed the limit through gzip, Content-Length and chunking respectively; in each,
  // the body is left empty rather than truncated.
  for (int i : {3, 4, 5}) {
    EXPECT_EQ(body_failure(results[i].result),
              "error decoding response body\n\nCaused by:\n    the body is larger than 200000 bytes")
        << i;
    EXPECT_EQ(results[i].result->body, "") << i;
  }
}

// ru_maxrss is the peak resident size, in KiB on Linux. It never falls, so a difference between
// two readings measures growth of the peak only.
long peak_rss_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

TEST_F(HttpClientTest, AnEndlessBodyEndsAtTheLimitWithMemoryToMatch) {
  std::atomic<bool> stop{false};
  Server endless([&](Peer& p) {
    if (!p.read_request()) return;
    p.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    // Removing the last five bytes drops the "0\r\n\r\n" terminator, leaving one complete 64 KiB
    // chunk that is sent again and again.
    const std::string piece = chunked(std::string(65536, 'e'), 65536);
    const std::string part = piece.substr(0, piece.size() - 5);  // without the last chunk
    // Stops when the test sets stop or when a write fails because the client has closed.
    while (!stop && p.write(part)) {
    }
  });
  const long before = peak_rss_kib();
  HttpRequest r = get(endless.url("/"));
  // 4 << 20 is 4194304 bytes, which the error text renders as "4 MiB".
  r.body_limit = 4 << 20;
  HttpClientSettings s;
  s.timeout = 20s;
  auto got = send_one(r, s);
  stop = true;
  EXPECT_EQ(body_failure(got.result), "error decoding response body\n\nCaused by:\n    the body is larger than 4 MiB");
  EXPECT_LT(got.took, 10s);
  // The limit's worth and the reading buffers, not what the server sent.
  EXPECT_LT(peak_rss_kib() - before, 64 * 1024);
}

// ---- TLS ---------------------------------------------------------------------------------

TEST_F(HttpClientTest, TlsWithTheSystemsTrustAndTheServerName) {
  const auto& c = certificates();
  auto page = [](Peer& p) {
    if (p.read_request()) p.write(answer(200, "secret"));
  };
  Server good(page, c.good);
  Server wrong(page, c.wrong_name);
  Server expired(page, c.expired);
  Server self(page, c.self_signed);
  // Good is reached by name and by address, wrong the same way, then expired and self-signed by
  // address; results follow that order.
  auto results = send_all({get(good.url("/", "https", "localhost")), get(good.url("/", "https")),
                           get(wrong.url("/", "https", "localhost")), get(wrong.url("/", "https")),
                           get(expired.url("/", "https")), get(self.url("/", "https"))});
  for (int i : {0, 1}) {
    ASSERT_TRUE(results[i].result) << failure_text(results[i].result);
    EXPECT_EQ(results[i].result->body, "secret");
  }
  // The name goes out for names only, never for an address.
  EXPECT_EQ(good.snis(), (std::vector<std::string>{"localhost", ""}));
  const std::string tls = "\n\nCaused by:\n    0: TLS handshake failed\n    1: invalid peer certificate: ";
  auto expect = [&](int i, const std::string& url, const std::string& why) {
    EXPECT_EQ(failure_text(results[i].result), "error sending request for url (" + url + ")" + tls + why);
  };
  expect(2, wrong.url("/", "https", "localhost"), "not valid for localhost");
  expect(3, wrong.url("/", "https"), "not valid for 127.0.0.1");
  expect(4, expired.url("/", "https"), "expired");
  expect(5, self.url("/", "https"), "self-signed");
}

// Each server is pinned to one version; the client succeeds with 1.2 and 1.3 and fails against the
// server pinned to 1.1.
TEST_F(HttpClientTest, TlsVersionsOneTwoAndOneThree) {
  auto page = [](Peer& p) {
    if (p.read_request()) p.write(answer(200, "v"));
  };
  Server v12(page, certificates().good, TLS1_2_VERSION);
  Server v13(page, certificates().good, TLS1_3_VERSION);
  Server v11(page, certificates().good, TLS1_1_VERSION);
  auto results = send_all({get(v12.url("/", "https")), get(v13.url("/", "https")), get(v11.url("/", "https"))});
  EXPECT_TRUE(results[0].result) << failure_text(results[0].result);
  EXPECT_TRUE(results[1].result) << failure_text(results[1].result);
  EXPECT_FALSE(results[2].result);
  // Each server saw one connection, so front() is that connection's negotiated version.
  EXPECT_EQ(v12.versions().front(), "TLSv1.2");
  EXPECT_EQ(v13.versions().front(), "TLSv1.3");
}

// ---- proxies -----------------------------------------------------------------------------

// A proxy that answers plain requests itself and opens CONNECT tunnels.
class Proxy {
 public:
  Proxy()
      : server_([this](Peer& p) {
          auto request = p.read_request();
          if (!request) return;
          {
            std::lock_guard lock(mu_);
            seen_.push_back(*request);
          }
          if (!request->starts_with("CONNECT ")) {
            p.write(answer(200, "from the proxy"));
            return;
          }
          if (refuse_tunnels) {
            p.write(answer(403, "no"));
            return;
          }
          const std::string target = path_of(*request);
          asio::io_context io;
          tcp::socket origin(io);
          boost::system::error_code ec;
          origin.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                       static_cast<uint16_t>(std::stoi(target.substr(target.rfind(':') + 1)))),
                         ec);
          // The 200 is sent only once the origin connection has succeeded; otherwise the client's
          // socket just closes.
          if (ec || !p.write("HTTP/1.1 200 Connection established\r\n\r\n")) return;
          // Copies origin-to-client on its own thread while this thread copies client-to-origin.
          // It captures locals by reference, which holds because it is joined below.
          std::thread back([&] {
            char buf[16384];
            for (;;) {
              const size_t n = origin.read_some(asio::buffer(buf), ec);
              if (ec || !p.write(std::string_view(buf, n))) break;
            }
            boost::system::error_code ignored;
            // When the origin finishes, the client's side is half-closed so it sees the end of the
            // stream.
            p.socket().shutdown(tcp::socket::shutdown_send, ignored);
          });
          char buf[16384];
          for (;;) {
            boost::system::error_code rec;
            const size_t n = p.socket().read_some(asio::buffer(buf), rec);
            // asio::write returns the number of bytes written, so zero or an error ends the copy.
            if (rec || !asio::write(origin, asio::buffer(buf, n), rec) || rec) break;
          }
          // Passes the client's end of stream to the origin, which lets the back thread's read
          // finish before the join.
          origin.shutdown(tcp::socket::shutdown_send, ec);
          back.join();
        }) {}

  std::string address() const { return "127.0.0.1:" + std::to_string(server_.port()); }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Atomic because tests set it while proxy scripts read it on peer threads.
  std::atomic<bool> refuse_tunnels{false};

 private:
  // Declared before server_, so the log exists before the proxy's threads start and outlives the
  // Server destructor that joins them.
  std::mutex mu_;
  std::vector<std::string> seen_;
  Server server_;
};

// Sets environment variables for one test.
class Env {
 public:
  // Keeps the name pointers as given, so they must outlive the Env; string literals do. The
  // destructor unsets each variable rather than restoring an earlier value.
  Env(std::initializer_list<std::pair<const char*, std::string>> vars) {
    for (const auto& [k, v] : vars) {
      ::setenv(k, v.c_str(), 1);
      names_.push_back(k);
    }
  }
  ~Env() {
    for (const char* k : names_) ::unsetenv(k);
  }

 private:
  std::vector<const char*> names_;
};

TEST_F(HttpClientTest, PlainRequestsGoToTheProxyWhole) {
  Proxy proxy;
  Server origin(Server::routes({{"/", answer(200, "direct")}}));
  // The password is percent-encoded in the proxy URL; the client must decode it before building
  // the Basic credentials.
  Env env{{"http_proxy", "http://user:p%40ss@" + proxy.address()}};
  auto got = send_one(get(origin.url("/page?q=1#frag"))).result;
  ASSERT_TRUE(got) << failure_text(got);
  EXPECT_EQ(got->body, "from the proxy");
  ASSERT_EQ(proxy.seen().size(), 1u);
  const std::string seen = proxy.seen().front();
  // A proxied plain request uses the absolute URL as its target, without the fragment.
  EXPECT_TRUE(seen.starts_with("GET " + origin.url("/page?q=1") + " HTTP/1.1\r\n")) << seen;
  // The header carries Basic credentials built from the proxy URL's user info.
  EXPECT_NE(seen.find("\r\nProxy-Authorization: Basic dXNlcjpwQHNz\r\n"), std::string::npos) << seen;
  // The origin is never contacted; the proxy's own answer is the result.
  EXPECT_EQ(origin.connections(), 0);
}

TEST_F(HttpClientTest, HttpsGoesThroughATunnelAndNoProxyGoesDirect) {
  Proxy proxy;
  Server origin(
      [](Peer& p) {
        if (p.read_request()) p.write(answer(200, "through"));
      },
      certificates().good);
  {
    Env env{{"HTTPS_PROXY", proxy.address()}};
    auto got = send_one(get(origin.url("/", "https", "localhost"))).result;
    ASSERT_TRUE(got) << failure_text(got);
    EXPECT_EQ(got->body, "through");
    ASSERT_EQ(proxy.seen().size(), 1u);
    // The tunnel names the host as written, localhost, not a resolved address.
    EXPECT_TRUE(proxy.seen().front().starts_with("CONNECT localhost:" + std::to_string(origin.port()) +
                                                 " HTTP/1.1\r\nHost: localhost:" + std::to_string(origin.port())))
        << proxy.seen().front();
    // The origin receives SNI through the tunnel, so TLS runs end to end between client and
    // origin.
    EXPECT_EQ(origin.snis(), std::vector<std::string>{"localhost"});
  }
  {
    // The no_proxy list has spaces after its commas and still matches localhost, so the request
    // goes direct.
    Env env{{"https_proxy", proxy.address()}, {"no_proxy", "example.org, localhost"}};
    ASSERT_TRUE(send_one(get(origin.url("/", "https", "localhost"))).result);
    EXPECT_EQ(proxy.seen().size(), 1u);  // not asked again
  }
  {
    // http_proxy has no upper-case twin; all_proxy is the fallback.
    Env env{{"HTTP_PROXY", "127.0.0.1:1"}, {"ALL_PROXY", proxy.address()}};
    Server plain(Server::routes({{"/", answer(200, "direct")}}));
    auto got = send_one(get(plain.url("/"))).result;
    ASSERT_TRUE(got) << failure_text(got);
    EXPECT_EQ(got->body, "from the proxy");
  }
  {
    // Set outside the Env scope; nothing clears it, and this is the test's last use of the proxy.
    proxy.refuse_tunnels = true;
    Env env{{"https_proxy", proxy.address()}};
    auto got = send_one(get(origin.url("/", "https", "localhost"))).result;
    // The failure names the proxy, the requested tunnel target and the proxy's status with its
    // reason phrase.
    EXPECT_EQ(failure_text(got), "error sending request for url (" + origin.url("/", "https", "localhost") +
                                     ")\n\nCaused by:\n    the proxy " + proxy.address() +
                                     " refused a tunnel to localhost:" + std::to_string(origin.port()) +
                                     ": 403 Forbidden");
  }
}

}  // namespace
}  // namespace kc
