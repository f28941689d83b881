// The bridge's answers on the wire: byte for byte what Beast's serializer
// makes of the same message, which is what the bridge sent before it wrote
// its answers itself.
#include <gtest/gtest.h>

#include <boost/beast/http.hpp>
#include <sstream>

#include "bridge/origin_policy.hpp"
#include "bridge/server.hpp"

namespace kc {
namespace {

namespace http = boost::beast::http;

// Every answer built here is decided as for the hello route.
RequestContext from(Headers h) { return request_context(Route::Hello, std::move(h)); }

// Builds the reference bytes with Beast. Headers are copied in order, and content-length is added
// except for 1xx, 204 and 304. For HEAD the body is left out while content-length still gives the
// GET size.
std::string beast_form(const Response& res, unsigned version, bool head, bool keep_alive) {
  http::response<http::string_body> out{static_cast<http::status>(res.status), version};
  for (const auto& [name, value] : res.headers) out.insert(name, value);
  if (res.status >= 200 && res.status != 204 && res.status != 304)
    out.insert("content-length", std::to_string(res.body.size()));
  if (!head) out.body() = res.body;
  // Beast's keep_alive adds or leaves out a Connection header depending on the HTTP version, so
  // both versions are tried with both settings.
  out.keep_alive(keep_alive);
  std::ostringstream text;
  text << out;
  return text.str();
}

TEST(BridgeWire, SameBytesAsBeast) {
  Response odd_values = text_reply(400, "Failed to buffer the request body: x");
  // A mixed-case name, a value padded with spaces and tabs, and a value of spaces only: the writer
  // must pass them on exactly as Beast does.
  odd_values.headers.emplace_back("x-Mixed-Case", " \tpadded value\t ");
  odd_values.headers.emplace_back("x-empty", "   ");
  // A 100 answer with no headers and no body.
  Response continue_;
  continue_.status = 100;
  Response not_modified = empty_reply(304);
  // A 304 that carries a body: both writers must treat it alike.
  not_modified.body = "ignored by the status, not by the writer";
  const Response answers[] = {
      handle_hello(from({})),
      handle_hello(from({{"Origin", "http://localhost:5173"}})),
      refused_page_reply(),
      handle_preflight(from({{"Origin", "https://korvocast.example"}})),
      empty_reply(404),
      method_not_allowed(allow_value(route_methods(Route::Play))),
      text_reply(500, "internal error"),
      empty_reply(413),
      empty_reply(415),
      empty_reply(422),
      empty_reply(431),
      empty_reply(599),
      odd_values,
      continue_,
      not_modified,
  };
  // Fifteen answers, two versions, HEAD or not, keep-alive or not: 120 comparisons.
  for (const auto& res : answers) {
    for (unsigned version : {10u, 11u}) {
      for (bool head : {false, true}) {
        for (bool keep_alive : {false, true}) {
          EXPECT_EQ(serialize_response(res, version, head, keep_alive), beast_form(res, version, head, keep_alive))
              << res.status << " HTTP/" << version << (head ? " HEAD" : "") << (keep_alive ? " keep-alive" : "");
        }
      }
    }
  }
}

TEST(BridgeWire, HelloAnswer) {
  // 45 is the length of the JSON body that follows the blank line.
  EXPECT_EQ(serialize_response(handle_hello(from({})), 11, false, true),
            "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 45\r\n\r\n"
            R"({"app":"korvo-cast-bridge","version":"0.1.0"})");
  // HTTP/1.0 HEAD without keep-alive: the same headers and length, no body and no Connection
  // header.
  EXPECT_EQ(serialize_response(handle_hello(from({})), 10, true, false),
            "HTTP/1.0 200 OK\r\ncontent-type: application/json\r\ncontent-length: 45\r\n\r\n");
}

}  // namespace
}  // namespace kc
