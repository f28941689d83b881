#pragma once
// HTTP client over libcurl. Transfers run on one background thread of their
// own (a curl multi loop), never on the runtime's worker threads; the calling
// task is resumed on its own executor when the answer is complete.
//
// Each client owns its connections: they are kept alive only between the
// requests of that client and closed when it goes. A request is sent once:
// when its connection dies before an answer, it fails instead of being sent
// again. Only http and https addresses, parsed by the URL layer, are fetched.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/headers.hpp"
#include "platform/runtime.hpp"

namespace kc {

struct HttpResponse {
  long status = 0;
  std::string final_url;   // after redirects
  Headers headers;         // of the final response, in arrival order
  std::string body;        // raw bytes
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
};

// The connections of one client; released on the transfer thread.
struct HttpConnections;

class HttpClient {
 public:
  HttpClient() : HttpClient(HttpClientSettings{}) {}
  explicit HttpClient(HttpClientSettings settings);
  // Copies would share connections.
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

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
