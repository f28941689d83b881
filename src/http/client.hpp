#pragma once
// HTTP/1.1 client on Beast's parser, over TCP or the platform's TLS stream.
// Requests are coroutines on the runtime, each on a strand of its own; the
// client has no thread.
//
// Each client owns at most one connection: kept alive between the requests of
// that client when the server allows it, closed when the client goes or when
// a request goes elsewhere. A request is sent once: when its connection dies
// before an answer, it fails instead of being sent again, and a request that
// is not safe to repeat (anything but GET and HEAD) always starts on a fresh
// connection. Only http and https addresses, parsed by the URL layer, are
// fetched; redirect targets are resolved against the current address the
// same way. The proxy variables of the environment are honoured
// (http/proxy.hpp), and gzip and deflate answers are decoded.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "http/headers.hpp"
#include "platform/runtime.hpp"

namespace kc {

// What an answer body may hold when its request names no limit of its own.
inline constexpr size_t DEFAULT_BODY_LIMIT = size_t{64} << 20;

struct HttpResponse {
  long status = 0;
  std::string final_url;   // after redirects
  Headers headers;         // of the final response, in arrival order
  std::string body;        // decoded bytes
  bool body_read = false;  // false when the body was skipped or failed
  std::optional<Error> body_error;

  // First header with this name (ASCII case ignored), raw bytes.
  std::optional<std::string> header(std::string_view name) const;
  // The body decoded as UTF-8 with U+FFFD for invalid sequences.
  std::string text() const;
};

struct HttpClientSettings {
  std::optional<std::chrono::milliseconds> timeout;  // total per request; none when empty
  std::optional<std::string> user_agent;
  bool verify_tls = true;  // always true in the product; tests may not flip it
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Called with the final response head as soon as it is complete, before
  // any of its body is waited for; returning false skips the body (the
  // response then has body_read == false).
  std::function<bool(const HttpResponse&)> want_body;
  // The most the body may hold, before and after decoding. Past it the
  // transfer ends and the body fails as on a time-out.
  size_t body_limit = DEFAULT_BODY_LIMIT;
};

// The one connection a client keeps.
struct HttpConnections;

class HttpClient {
 public:
  HttpClient() : HttpClient(HttpClientSettings{}) {}
  explicit HttpClient(HttpClientSettings settings);
  // Copies would share connections.
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient();

  Task<Result<HttpResponse>> send(HttpRequest request) const;
  Task<Result<HttpResponse>> get(std::string url) const;
  Task<Result<HttpResponse>> post(std::string url, Headers headers, std::string body) const;

  const HttpClientSettings& settings() const { return settings_; }

 private:
  HttpClientSettings settings_;
  std::shared_ptr<HttpConnections> connections_;
};

// Standard reason phrase of an HTTP status, or "<unknown status code>".
std::string_view reason_phrase(long status);

}  // namespace kc
