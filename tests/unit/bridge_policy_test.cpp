// Origin policy, Host check, cross-origin headers and the route table.
#include <gtest/gtest.h>

#include "bridge/bridge.hpp"
#include "bridge/origins.hpp"
#include "bridge/origin_policy.hpp"
#include "bridge/replies.hpp"
#include "bridge/server.hpp"

namespace kc {
namespace {

// What the bridge decides of a request with these headers.
RequestContext from(Headers h) { return request_context(Route::Hello, std::move(h)); }

TEST(BridgePolicy, OriginAllowed) {
  const std::pair<std::string, bool> cases[] = {
      {"http://localhost:5173", true},
      {"http://127.0.0.1:8080", true},
      {"http://localhost:", true},
      {"http://127.0.0.1:anything/at-all", true},
      {"http://localhost", false},
      {"https://localhost:5173", false},
      {"http://[::1]:8080", false},
      {"HTTP://LOCALHOST:3000", false},
      {"http://LOCALHOST:3000", false},
      {"null", false},
      {"", false},
      {"http://localhost.evil.example:80", false},
      {"https://korvocast.example", true},
      {"https://www.korvocast.example", true},
      {"korvocast://localhost", true},
      {"http://korvocast.localhost", true},
      {"https://korvocast.localhost", true},
      {"https://korvocast.example/", false},
      {"https://korvocast.example:443", false},
      {"http://korvocast.example", false},
      {"https://evil.korvocast.example", false},
      {"https://deploy-preview-7--korvo-player.pages.example", true},
      {"https://--korvo-player.pages.example", true},
      {"http://deploy-preview-7--korvo-player.pages.example", false},
      {"https://deploy-preview-7--korvo-player.pages.example.evil", false},
      {"--korvo-player.pages.example", false},
  };
  for (const auto& [origin, allowed] : cases) EXPECT_EQ(origin_allowed(origin), allowed) << origin;
  // Each entry of ALLOWED_ORIGINS must itself pass the check.
  for (auto o : ALLOWED_ORIGINS) EXPECT_TRUE(origin_allowed(o)) << o;
  // The page the banner sends people to must itself be allowed.
  EXPECT_EQ(PLAYER_PAGE_ADDRESS.substr(0, ALLOWED_ORIGINS[0].size() + 1), "https://korvocast.example/");
}

TEST(BridgePolicy, CheckOrigin) {
  // A refusal comes back only when an Origin is present and not allowed; no Origin at all passes.
  EXPECT_FALSE(check_origin({}));
  EXPECT_FALSE(check_origin({{"Origin", "http://localhost:5173"}}));
  // A value with a byte outside printable ASCII counts as no Origin at all.
  EXPECT_FALSE(check_origin({{"Origin", "http://evil.example\x80"}}));
  // A tab passes through request_origin unchanged while DEL makes it nullopt, so the printable
  // test lets tab through.
  EXPECT_EQ(request_origin({{"origin", "http://localhost:1\t"}}), "http://localhost:1\t");
  EXPECT_EQ(request_origin({{"origin", "x\x7f"}}), std::nullopt);

  // A "null" origin is refused with a 403 plain-text body and no access-control-allow-origin
  // header.
  auto refused = check_origin({{"origin", "null"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403u);
  EXPECT_EQ(refused->body, "this page is not allowed to use the Korvo Cast Bridge");
  EXPECT_EQ(*refused->header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(refused->header("access-control-allow-origin"), nullptr);

  // Only the first Origin header counts.
  EXPECT_FALSE(check_origin({{"Origin", "http://localhost:1"}, {"Origin", "null"}}));
  EXPECT_TRUE(check_origin({{"Origin", "null"}, {"Origin", "http://localhost:1"}}));
}

TEST(BridgePolicy, CorsHeaders) {
  Response base = text_reply(200, "x");
  base.headers.emplace_back("Vary", "Accept");
  base.headers.emplace_back("vary", "Cookie");

  // Both Vary headers are dropped whatever their case, and one Vary: Origin follows content-type.
  // The allowed origin is echoed back, followed by the three other access-control headers.
  auto with = add_cors_headers(from({{"Origin", "http://localhost:5173"}}), base);
  const Headers expected = {
      {"content-type", "text/plain; charset=utf-8"},
      {"Vary", "Origin"},
      {"access-control-allow-origin", "http://localhost:5173"},
      {"access-control-allow-methods", "GET, POST, OPTIONS"},
      {"access-control-allow-headers", "content-type"},
      {"access-control-allow-private-network", "true"},
  };
  EXPECT_EQ(with.headers, expected);

  // No Origin, "null", or an Origin with a non-ASCII byte: the headers stay exactly as they were,
  // both Vary headers included.
  for (const Headers& h : {Headers{}, Headers{{"Origin", "null"}}, Headers{{"Origin", "http://localhost:1\xff"}}}) {
    auto without = add_cors_headers(from(h), base);
    EXPECT_EQ(without.headers, base.headers);
  }

  // An allowed preflight gets 204 with an empty body and five headers.
  auto pre = handle_preflight(from({{"Origin", "https://korvocast.example"}}));
  EXPECT_EQ(pre.status, 204u);
  EXPECT_TRUE(pre.body.empty());
  EXPECT_EQ(pre.headers.size(), 5u);
  // A preflight from a refused origin still gets 204, but with no headers at all.
  auto bare = handle_preflight(from({{"Origin", "https://evil.example"}}));
  EXPECT_EQ(bare.status, 204u);
  EXPECT_TRUE(bare.headers.empty());
}

TEST(BridgePolicy, JsonReply) {
  // Keys come out sorted, UTF-8 stays raw, and with no Origin no Vary header is added.
  auto ok = json_reply(from({}), Outcome::ok(Json{{"b", 1}, {"a", "\xc3\xa9"}}));
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.body, "{\"a\":\"\xc3\xa9\",\"b\":1}");
  EXPECT_EQ(*ok.header("content-type"), "application/json");
  EXPECT_EQ(ok.header("vary"), nullptr);

  // A failure becomes 400 with {"error": text}, its quotes escaped, and the allowed Origin is
  // echoed.
  auto failed = json_reply(from({{"Origin", "http://127.0.0.1:9"}}), Outcome::fail("that \"screen\""));
  EXPECT_EQ(failed.status, 400u);
  EXPECT_EQ(failed.body, "{\"error\":\"that \\\"screen\\\"\"}");
  EXPECT_EQ(*failed.header("access-control-allow-origin"), "http://127.0.0.1:9");
}

TEST(BridgePolicy, HostCheck) {
  // An empty or missing Host passes. The name is compared without case, and a port must be a
  // non-empty run of digits. A trailing dot, other loopback addresses, IPv6 literals and an @ are
  // refused.
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.1:51711", true},
      {"localhost", true},
      {"LocalHost:8080", true},
      {"", true},
      {"evil.example", false},
      {"evil.example:51711", false},
      {"127.0.0.1.nip.example:51711", false},
      {"localhost.:51711", false},
      {"127.0.0.2:51711", false},
      {"[::1]:51711", false},
      {"localhost:", false},
      {"localhost:80x", false},
      {"localhost@evil.example", false},
  };
  for (const auto& [host, ok] : cases) {
    EXPECT_EQ(host_allowed({{"Host", host}}), ok) << host;
    // check_host returns a refusal exactly when host_allowed is false.
    EXPECT_EQ(check_host({{"Host", host}}).has_value(), !ok) << host;
  }
  EXPECT_TRUE(host_allowed({}));
  // Every Host must pass, not just the first.
  EXPECT_FALSE(host_allowed({{"host", "localhost"}, {"host", "evil.example"}}));
  // The refusal carries REFUSED_PAGE_TEXT as its body.
  EXPECT_EQ(check_host({{"Host", "evil.example"}})->body, REFUSED_PAGE_TEXT);
}

// The entry of the bridge's route table that the server picks for a target:
// the first that takes it.
struct Routed {
  // Stays None, with a null entry, when no route takes the target.
  Route route = Route::None;
  const HttpRoute* entry = nullptr;
};
Routed routed(const HttpSite& site, std::string_view target) {
  for (size_t k = 0; k < site.routes.size(); ++k)
    if (site.routes[k].takes(target)) return {ROUTE_PATHS[k].route, &site.routes[k]};
  return {};
}

TEST(BridgeRoutes, TargetsAndRoutes) {
  // Builds the site around a fresh BridgeState.
  const auto site = bridge_site(std::make_shared<BridgeState>());
  ASSERT_EQ(site->routes.size(), ROUTE_PATHS.size());
  EXPECT_EQ(routed(*site, "/hello").route, Route::Hello);
  // The query and fragment are ignored, and an absolute-form target is routed by its path.
  EXPECT_EQ(routed(*site, "/hello?x=1").route, Route::Hello);
  EXPECT_EQ(routed(*site, "/devices#frag").route, Route::Devices);
  EXPECT_EQ(routed(*site, "/play").route, Route::Play);
  EXPECT_EQ(routed(*site, "/control").route, Route::Control);
  EXPECT_EQ(routed(*site, "http://127.0.0.1:51711/hello?x").route, Route::Hello);
  // Gives the authority part of an absolute-form target, and nullopt for a path.
  EXPECT_EQ(target_authority("http://evil.example/hello"), "evil.example");
  EXPECT_EQ(target_authority("/hello"), std::nullopt);
  // Paths match exactly and case-sensitively, with no percent decoding, no trailing slash and no
  // sub-paths.
  for (auto p : {"/", "/hello/", "/Hello", "/hell%6F", "*", "", "http://h", "/play/x"})
    EXPECT_EQ(routed(*site, p).route, Route::None) << p;

  // Another method: the server's 405 with the route's methods.
  const auto not_allowed = [&](std::string_view target) {
    // Builds the server's 405 from the Allow value of the methods of the route that takes the
    // target.
    return site->not_allowed(allow_value(routed(*site, target).entry->methods));
  };
  auto get_only = not_allowed("/hello");
  EXPECT_EQ(get_only.status, 405u);
  // A GET route also lists HEAD, every route lists OPTIONS, and the 405 carries no cross-origin
  // header.
  EXPECT_EQ(*get_only.header("allow"), "GET,HEAD,OPTIONS");
  EXPECT_EQ(get_only.header("access-control-allow-origin"), nullptr);
  EXPECT_EQ(*not_allowed("/play").header("allow"), "POST,OPTIONS");
}

TEST(BridgeStart, Banner) {
  // The banner must match this text exactly, including the player address and the final newline.
  EXPECT_EQ(bridge_banner(),
            "Korvo Cast Bridge is on. Open https://korvocast.example/player/ and your TVs will show up. "
            "Leave this running.\n");
}

}  // namespace
}  // namespace kc
