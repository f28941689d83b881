// The endpoints against a recording fake of the network: what each request
// reaches, in which order, and what it answers.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "bridge/endpoints.hpp"
#include "bridge/origin_policy.hpp"

namespace kc {
namespace {

// Builds a found screen at a fixed address and port. AirPlay gets can_cast false and only DLNA
// gets a control URL, which is why only the DLNA entry of the device list JSON has "control_url".
Device screen(std::string id, std::string name, DeviceKind kind) {
  Device d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.kind = kind;
  d.host = "198.51.100.2";
  d.port = 1;
  d.can_cast = d.kind != DeviceKind::Airplay;
  if (d.kind == DeviceKind::Dlna) d.control_url = "http://198.51.100.2:1/ctl";
  return d;
}

// Shared by the backend lambdas and every FakeScreen. calls records each step as text in the order
// it happens, found is what discovery returns, and each error, while set, makes its step fail with
// that text as the message.
struct Fake {
  std::vector<std::string> calls;
  std::vector<Device> found;
  std::optional<std::string> resolve_error;
  std::optional<std::string> connect_error;  // opening a Cast screen fails
  std::optional<std::string> device_error;   // the screen fails what it is asked
};

// An open screen that records what it is asked, as "ID what". Like the real
// ones, a Cast screen has no status.
class FakeScreen final : public Screen {
 public:
  // Holds the Fake by reference, so it records into the fixture's fake; the fixture outlives every
  // screen opened during a test.
  FakeScreen(Fake& f, Device d) : f_(f), d_(std::move(d)) {}
  // With an empty title the recorded line ends in a space, as the second PlayOutcomes case
  // expects.
  Task<Status> play(Media m) override {
    std::string what = "play " + m.url + " " + m.mime + " " + m.title;
    if (m.subtitles) what += " +subtitles";
    co_return record(std::move(what), true);
  }
  Task<Status> pause() override { co_return record("pause"); }
  Task<Status> resume() override { co_return record("resume"); }
  Task<Status> stop() override { co_return record("stop"); }
  Task<Status> seek(uint64_t secs) override { co_return record("seek " + std::to_string(secs)); }
  // The call is recorded before anything is checked, so a Chromecast status still shows "cc
  // status". A Chromecast answers Unsupported even while device_error is set.
  Task<Result<ScreenStatus, ScreenError>> status() override {
    f_.calls.push_back(d_.id + " status");
    if (d_.kind == DeviceKind::Chromecast) co_return ScreenError(ScreenErrorKind::Unsupported);
    if (f_.device_error) co_return ScreenError(Error(*f_.device_error));
    co_return ScreenStatus{90, 2700, "PLAYING"};
  }
  // Returns the subtitle URL itself, so nothing is fetched.
  const std::string& subtitles_fetched(const MediaSubtitles& s) const override { return s.webvtt_url; }

 private:
  // A failed play carries a cause, as a refused LOAD or SOAP fault does.
  Status record(const std::string& what, bool with_cause = false) {
    // Recorded before the outcome is decided, so a failed play or control still appears in calls.
    f_.calls.push_back(d_.id + " " + what);
    if (!f_.device_error) return Ok{};
    if (with_cause) return Error(*f_.device_error, {"inner cause"});
    return Error(*f_.device_error);
  }

  Fake& f_;
  Device d_;
};

// Each test gets a fresh BridgeState whose backend lambdas capture this and record into fake.
// Discovery finds three screens by default: cc (Chromecast), tv (DLNA) and ap (AirPlay).
class BridgeEndpoints : public ::testing::Test {
 protected:
  BridgeEndpoints() : state(std::make_shared<BridgeState>()) {
    ScreenNetwork& b = state->backend;
    b.discover = [this](uint64_t secs) -> Task<std::vector<Device>> {
      fake.calls.push_back("discover " + std::to_string(secs));
      co_return fake.found;
    };
    b.resolve = [this](std::string link) -> Task<Result<Resolved>> {
      fake.calls.push_back("resolve " + link);
      if (fake.resolve_error) co_return Error(*fake.resolve_error);
      // Appending "#media" lets the recorded play show the resolved URL rather than the link that
      // was sent.
      co_return Resolved{link + "#media", "video/mp4", "Found Title", "direct"};
    };
    // "open ID" is recorded before check_drivable, so a refused AirPlay screen still shows "open
    // ap".
    b.open_screen = [this](Device d) -> Task<Result<std::unique_ptr<Screen>, ScreenError>> {
      fake.calls.push_back("open " + d.id);
      // The real refusal, which needs no network.
      if (auto drivable = check_drivable(d); !drivable) co_return std::move(drivable).error();
      // Only a Cast screen connects when it is opened.
      if (d.kind == DeviceKind::Chromecast && fake.connect_error) co_return ScreenError(Error(*fake.connect_error));
      co_return std::unique_ptr<Screen>(std::make_unique<FakeScreen>(fake, std::move(d)));
    };
    fake.found = {screen("cc", "Living Room", DeviceKind::Chromecast), screen("tv", "Kitchen TV", DeviceKind::Dlna),
                  screen("ap", "Bedroom", DeviceKind::Airplay)};
  }

  // Runs one task to its end on its own io_context. An exception from the task is rethrown in the
  // completion handler and so leaves ctx.run(), which means *out is read only after a normal
  // completion.
  template <class T>
  T run(Task<T> task) {
    asio::io_context ctx;
    std::optional<T> out;
    asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T v) {
      if (e) std::rethrow_exception(e);
      out = std::move(v);
    });
    ctx.run();
    return std::move(*out);
  }

  // As the bridge's guard runs them: a refused Origin ends the request before
  // the endpoint.
  template <class Call>
  Response guarded(Route route, Headers h, Call call) {
    const RequestContext ctx = request_context(route, std::move(h));
    if (ctx.origin_refused) return refused_page_reply();
    return call(ctx);
  }
  Response devices(Headers h = {}) {
    return guarded(Route::Devices, std::move(h), [&](const auto& ctx) { return run(handle_devices(ctx, state)); });
  }
  Response play(Play p, Headers h = {}) {
    return guarded(Route::Play, std::move(h),
                   [&](const auto& ctx) { return run(handle_play(ctx, state, std::move(p))); });
  }
  Response control(Control c, Headers h = {}) {
    return guarded(Route::Control, std::move(h),
                   [&](const auto& ctx) { return run(handle_control(ctx, state, std::move(c))); });
  }

  // Shared because each handler takes the state, and PlayUsesTheScreenItLookedUp runs
  // handle_devices on it from inside a running play.
  std::shared_ptr<BridgeState> state;
  Fake fake;
};

// Hello needs no state and answers fixed JSON, while a foreign Origin gets 403 from the guard
// before the handler.
TEST_F(BridgeEndpoints, HelloBytes) {
  const auto hello = [&](Headers h) {
    return guarded(Route::Hello, std::move(h), [](const auto& ctx) { return handle_hello(ctx); });
  };
  auto r = hello({});
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "{\"app\":\"korvo-cast-bridge\",\"version\":\"0.1.0\"}");
  EXPECT_EQ(hello({{"Origin", "https://evil.example"}}).status, 403u);
}

// Until a device list has been made the stored screens are empty, so play and control fail the
// lookup with 400 and no backend step is called.
TEST_F(BridgeEndpoints, NothingBeforeTheFirstDeviceList) {
  auto p = play({"tv", "https://x/v.mp4", {}});
  auto c = control({"tv", "pause", {}});
  for (const auto& r : {p, c}) {
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, "{\"error\":\"that screen is not in the list; find screens again\"}");
  }
  EXPECT_TRUE(fake.calls.empty());
}

// A repeated id keeps the later device in the stored screens, three entries for four found, while
// the JSON list still shows all four in discovery order. The discovery asks for 3 seconds.
TEST_F(BridgeEndpoints, DeviceListFillsAndReplacesTheScreens) {
  fake.found.push_back(screen("tv", "Kitchen TV again", DeviceKind::Dlna));  // a repeated id: the later one wins
  auto r = devices();
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(fake.calls, std::vector<std::string>{"discover 3"});
  const Json list = Json::parse(r.body);
  ASSERT_EQ(list.size(), 4u);
  // Discovery order, keys sorted, "control_url" only where there is one.
  EXPECT_EQ(list[1].dump(), R"({"can_cast":true,"control_url":"http://198.51.100.2:1/ctl","host":"198.51.100.2",)"
                            R"("id":"tv","kind":"dlna","model":"","name":"Kitchen TV","port":1})");
  EXPECT_EQ(list[2].dump(), R"({"can_cast":false,"host":"198.51.100.2","id":"ap","kind":"airplay","model":"",)"
                            R"("name":"Bedroom","port":1})");
  EXPECT_EQ(lookup_screen(state->devices, "tv")->name, "Kitchen TV again");
  EXPECT_EQ(state->devices.size(), 3u);

  // A second list replaces the screens rather than adding to them, so an empty discovery leaves
  // none and tv is no longer found.
  fake.found.clear();
  EXPECT_EQ(devices().body, "[]");
  EXPECT_EQ(state->devices.size(), 0u);
  EXPECT_EQ(lookup_screen(state->devices, "tv").error().message, NOT_IN_LIST_TEXT);
}

// With a list already stored, a foreign Origin on each route gets 403 and nothing is discovered,
// resolved or opened. The stored screens stay as they were.
TEST_F(BridgeEndpoints, RefusedOriginDoesNoWork) {
  devices();
  fake.calls.clear();
  const Headers evil = {{"Origin", "https://evil.example"}};
  EXPECT_EQ(devices(evil).status, 403u);
  EXPECT_EQ(play({"tv", "https://x/v.mp4", {}}, evil).status, 403u);
  EXPECT_EQ(control({"tv", "pause", {}}, evil).status, 403u);
  EXPECT_TRUE(fake.calls.empty());
  EXPECT_EQ(state->devices.size(), 3u);
}

TEST_F(BridgeEndpoints, PlayOutcomes) {
  devices();
  struct Case {
    Play body;
    std::optional<std::string> resolve_error;
    std::optional<std::string> device_error;
    unsigned status;
    std::string reply;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {{"tv", "https://x/v", std::nullopt},
       {},
       {},
       200,
       R"({"device":"Kitchen TV","ok":true,"title":"Found Title"})",
       {"resolve https://x/v", "open tv", "tv play https://x/v#media video/mp4 Found Title"}},
      {{"tv", "http://x/v", std::string()},
       {},
       {},
       200,
       R"({"device":"Kitchen TV","ok":true,"title":""})",
       {"resolve http://x/v", "open tv", "tv play http://x/v#media video/mp4 "}},
      {{"cc", "https://x/v", std::string("Mine")},
       {},
       {},
       200,
       R"({"device":"Living Room","ok":true,"title":"Mine"})",
       {"resolve https://x/v", "open cc", "cc play https://x/v#media video/mp4 Mine"}},
      {{"cc", "https://x/v", {}},
       {},
       std::string("the device did not answer in 30s"),
       400,
       R"({"error":"the device did not answer in 30s"})",
       {"resolve https://x/v", "open cc", "cc play https://x/v#media video/mp4 Found Title"}},
      {{"tv", "https://x/v", {}},
       {},
       std::string("renderer said no"),
       400,
       R"({"error":"renderer said no"})",
       {"resolve https://x/v", "open tv", "tv play https://x/v#media video/mp4 Found Title"}},
      // AirPlay is refused only after the link was resolved.
      {{"ap", "https://x/v", {}},
       {},
       {},
       400,
       R"({"error":"Bedroom is AirPlay; use Safari's AirPlay button for it"})",
       {"resolve https://x/v", "open ap"}},
      {{"ap", "https://x/v", {}},
       std::string("no video found"),
       {},
       400,
       R"({"error":"no video found"})",
       {"resolve https://x/v"}},
      // Link and screen are checked before anything goes on the network.
      {{"tv", "ftp://x/v", {}}, {}, {}, 400, R"({"error":"only web links can be sent from a page"})", {}},
      {{"tv", "HTTP://x/v", {}}, {}, {}, 400, R"({"error":"only web links can be sent from a page"})", {}},
      {{"tv", "", {}}, {}, {}, 400, R"({"error":"only web links can be sent from a page"})", {}},
      {{"gone", "https://x/v", {}},
       {},
       {},
       400,
       R"({"error":"that screen is not in the list; find screens again"})",
       {}},
  };
  for (const auto& c : cases) {
    fake.calls.clear();
    fake.resolve_error = c.resolve_error;
    fake.device_error = c.device_error;
    // This Origin is allowed, and it is echoed in the CORS header on every outcome, refusals
    // included.
    auto r = play(c.body, {{"Origin", "http://localhost:5173"}});
    EXPECT_EQ(r.status, c.status) << c.body.link;
    EXPECT_EQ(r.body, c.reply);
    EXPECT_EQ(fake.calls, c.calls);
    EXPECT_EQ(*r.header("access-control-allow-origin"), "http://localhost:5173");
  }
}

// Every control opens its screen first. seek without secs seeks to 0, secs with another action is
// ignored, and action words are case sensitive. A Chromecast refuses status only after it has been
// asked, while an unknown word is refused before the screen is asked anything.
TEST_F(BridgeEndpoints, ControlOutcomes) {
  // A DLNA renderer with no control URL: known words are refused with its name, but an unknown
  // word is refused as unknown first, as the last two cases show.
  Device bare = screen("bare", "Attic TV", DeviceKind::Dlna);
  bare.control_url.reset();
  bare.can_cast = false;
  fake.found.push_back(bare);
  devices();
  struct Case {
    Control body;
    unsigned status;
    std::string reply;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {{"cc", "pause", {}}, 200, R"({"ok":true})", {"open cc", "cc pause"}},
      {{"cc", "resume", 9}, 200, R"({"ok":true})", {"open cc", "cc resume"}},
      {{"cc", "stop", {}}, 200, R"({"ok":true})", {"open cc", "cc stop"}},
      {{"cc", "seek", {}}, 200, R"({"ok":true})", {"open cc", "cc seek 0"}},
      {{"cc", "seek", 3725}, 200, R"({"ok":true})", {"open cc", "cc seek 3725"}},
      // The Cast screen is connected before the word is refused.
      {{"cc", "status", {}},
       400,
       R"({"error":"status is not available for Chromecast yet"})",
       {"open cc", "cc status"}},
      {{"cc", "Pause", {}}, 400, R"({"error":"Pause is not available for Chromecast yet"})", {"open cc"}},
      {{"tv", "pause", 5}, 200, R"({"ok":true})", {"open tv", "tv pause"}},
      {{"tv", "resume", {}}, 200, R"({"ok":true})", {"open tv", "tv resume"}},
      {{"tv", "stop", {}}, 200, R"({"ok":true})", {"open tv", "tv stop"}},
      {{"tv", "seek", 3725}, 200, R"({"ok":true})", {"open tv", "tv seek 3725"}},
      {{"tv", "status", {}}, 200, R"({"duration":2700,"position":90,"state":"PLAYING"})", {"open tv", "tv status"}},
      // Opening a DLNA screen asks it nothing, so an unknown word reaches no renderer.
      {{"tv", "Pause", {}}, 400, R"({"error":"Pause is not available for dlna"})", {"open tv"}},
      {{"tv", "", {}}, 400, R"({"error":" is not available for dlna"})", {"open tv"}},
      {{"ap", "stop", {}}, 400, R"({"error":"stop is not available for airplay"})", {"open ap"}},
      {{"ap", "status", {}}, 400, R"({"error":"status is not available for airplay"})", {"open ap"}},
      // A renderer without AVTransport: an unknown word is still refused as such.
      {{"bare", "pause", {}}, 400, R"({"error":"Attic TV has no AVTransport control URL"})", {"open bare"}},
      {{"bare", "Pause", {}}, 400, R"({"error":"Pause is not available for dlna"})", {"open bare"}},
  };
  for (const auto& c : cases) {
    fake.calls.clear();
    auto r = control(c.body);
    EXPECT_EQ(r.status, c.status) << c.body.device_id << " " << c.body.action;
    EXPECT_EQ(r.body, c.reply) << c.body.device_id << " " << c.body.action;
    EXPECT_EQ(fake.calls, c.calls) << c.body.device_id << " " << c.body.action;
  }
}

// The reply carries only the outermost message, so the "inner cause" a failed play has is dropped.
// With connect_error set, opening cc fails before the word is looked at, so even the unknown
// "Pause" gets the connection error.
TEST_F(BridgeEndpoints, ControlFailuresPassTheOutermostMessage) {
  devices();
  fake.connect_error = "connection refused";
  EXPECT_EQ(control({"cc", "status", {}}).body, R"({"error":"connection refused"})");
  EXPECT_EQ(control({"cc", "Pause", {}}).body, R"({"error":"connection refused"})");
  EXPECT_EQ(play({"cc", "https://x/v", {}}).body, R"({"error":"connection refused"})");
  fake.connect_error.reset();
  // device_error stays set for the remaining calls, so both the DLNA status and the seek fail with
  // it.
  fake.device_error = "the device did not answer in 6s";
  EXPECT_EQ(control({"cc", "resume", {}}).body, R"({"error":"the device did not answer in 6s"})");
  fake.device_error = "UPnP error 701";
  EXPECT_EQ(control({"tv", "status", {}}).body, R"({"error":"UPnP error 701"})");
  EXPECT_EQ(control({"tv", "seek", 1}).body, R"({"error":"UPnP error 701"})");
}

// The resolver here empties the found list and runs a device list inside the play, so the stored
// screens are empty before the screen is opened. The 200 shows the play opened the Device it
// copied when it looked tv up before resolving.
TEST_F(BridgeEndpoints, PlayUsesTheScreenItLookedUp) {
  devices();
  // The list changes while the play waits on the resolver: it goes on with
  // its own copy.
  state->backend.resolve = [this](std::string link) -> Task<Result<Resolved>> {
    fake.found.clear();
    // A default context carries no Origin, as for a request sent without one.
    const RequestContext no_origin;
    co_await handle_devices(no_origin, state);
    co_return Resolved{link, "video/mp4", "T", "direct"};
  };
  auto r = play({"tv", "https://x/v", {}});
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(state->devices.size(), 0u);
}

}  // namespace
}  // namespace kc
