/*
 * Brings up the screen's default receiver app and drives media on it over a CastConnection.
 * ensure_receiver_app finds or launches the app, connects to its transport and caches the
 * transport id on the connection. load_request, media_status and media_command then talk to that
 * transport on the media namespace. Each exchange sends a request with a fresh request id and
 * waits, within its own time limit, for a reply of the expected type. The helpers here pull the
 * transport or media session id out of that reply. Loads and status queries record the media
 * session id, and media_command needs it before it sends.
 */
#include <limits>

#include "chromecast/cast.hpp"

namespace kc {

namespace {
// These are the seconds each kind of reply is awaited; launching an app and loading media get
// longer.
constexpr uint64_t RECEIVER_STATUS_SECS = 6;
constexpr uint64_t LAUNCH_SECS = 20;
constexpr uint64_t MEDIA_STATUS_SECS = 6;
constexpr uint64_t LOAD_SECS = 30;
}  // namespace

// Returns the transportId of the first entry in status.applications whose appId is the default
// receiver. It is none when the list is missing or has no such entry.
std::optional<std::string> receiver_app_transport(const Json& payload) {
  const Json& apps = member(member(payload, "status"), "applications");
  if (!apps.is_array()) return std::nullopt;
  for (const Json& app : apps) {
    if (!is_string_equal(member(app, "appId"), DEFAULT_RECEIVER_APP_ID)) continue;
    // Only the first matching entry counts, even when its id is unusable.
    const Json& transport = member(app, "transportId");
    if (!transport.is_string()) return std::nullopt;
    return transport.get<std::string>();
  }
  return std::nullopt;
}

std::optional<int64_t> media_session_in(const Json& payload) {
  // Reads only the first status entry. An unsigned id above the int64 range is refused rather than
  // wrapped, and a negative one is kept.
  const Json& id = member(element(member(payload, "status"), 0), "mediaSessionId");
  if (id.is_number_unsigned()) {
    const auto v = id.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  if (id.is_number_integer()) return id.get<int64_t>();
  return std::nullopt;
}

Json cast_load_request(const CastMedia& media, uint64_t request_id) {
  Json request = {
      {"autoplay", true},
      {"currentTime", 0},
      {"media",
       {{"contentId", media.url},
        {"contentType", media.mime},
        {"metadata", {{"metadataType", 0}, {"title", media.title}}},
        {"streamType", stream_type_for(media.mime)}}},
      {"requestId", request_id},
      {"type", "LOAD"},
  };
  // currentTime stays 0 unless a positive start is given.
  if (media.start > 0) request["currentTime"] = media.start;
  if (media.duration) request["media"]["duration"] = *media.duration;
  // The subtitle file becomes text track 1, and listing 1 in activeTrackIds shows it from the
  // start.
  if (media.subtitles) {
    request["media"]["tracks"] = Json::array({{
        {"name", media.subtitles->name},
        {"subtype", "SUBTITLES"},
        {"trackContentId", media.subtitles->url},
        {"trackContentType", "text/vtt"},
        {"trackId", 1},
        {"type", "TEXT"},
    }});
    request["activeTrackIds"] = Json::array({1});
  }
  return request;
}

// Repeats the media that STATUS_ENTRY reports, with a new contentId, starting at START and keeping
// its active tracks. A missing or non-object media starts from an empty object. There is no
// requestId here; load_request adds one.
Json cast_reload_request(const Json& status_entry, const std::string& url, double start) {
  Json media = member(status_entry, "media");
  if (!media.is_object()) media = Json::object();
  media["contentId"] = url;
  Json request = {{"autoplay", true}, {"currentTime", start}, {"media", std::move(media)}, {"type", "LOAD"}};
  if (const Json& active = member(status_entry, "activeTrackIds"); active.is_array())
    request["activeTrackIds"] = active;
  return request;
}

Task<Result<std::string>> CastConnection::ensure_receiver_app() {
  const Json status_query = {{"requestId", next_request_id()}, {"type", "GET_STATUS"}};
  if (auto st = co_await send(RECEIVER_ID, NS_RECEIVER, status_query); !st) {
    co_return std::move(st).error();
  }
  // The first status decides, whatever it lists.
  auto first = co_await await_reply(
      *this, RECEIVER_STATUS_SECS, NS_RECEIVER, "RECEIVER_STATUS",
      [](const Json& payload) { return std::optional<std::optional<std::string>>(receiver_app_transport(payload)); });
  if (!first) co_return std::move(first).error();
  std::optional<std::string> transport = std::move(*first);

  // The first status listed no usable default receiver, so launch it and wait for a status that
  // lists it with a transport.
  if (!transport) {
    const Json launch = {{"appId", DEFAULT_RECEIVER_APP_ID}, {"requestId", next_request_id()}, {"type", "LAUNCH"}};
    if (auto st = co_await send(RECEIVER_ID, NS_RECEIVER, launch); !st) {
      co_return std::move(st).error();
    }
    auto launched = co_await await_reply(*this, LAUNCH_SECS, NS_RECEIVER, "RECEIVER_STATUS", receiver_app_transport);
    if (!launched) co_return std::move(launched).error();
    transport = std::move(*launched);
  }

  // Connects to the app's transport before caching its id, so later calls go straight to that
  // transport.
  const Json connect_request = {{"type", "CONNECT"}};
  if (auto st = co_await send(*transport, NS_CONNECTION, connect_request); !st) {
    co_return std::move(st).error();
  }
  transport_slot() = *transport;
  co_return std::move(*transport);
}

Task<Result<std::string>> CastConnection::receiver_app_transport_id() {
  if (transport_id()) co_return *transport_id();
  co_return co_await ensure_receiver_app();
}

// Request id 0 is a placeholder that load_request replaces.
Task<Status> CastConnection::load(CastMedia media) { co_return co_await load_request(cast_load_request(media, 0)); }

Task<Status> CastConnection::load_request(Json request) {
  auto transport = co_await receiver_app_transport_id();
  if (!transport) co_return std::move(transport).error();
  request["requestId"] = next_request_id();
  if (auto st = co_await send(*transport, NS_MEDIA, request); !st) co_return st;
  // The session id comes from the MEDIA_STATUS reply and replaces any earlier one.
  auto session = co_await await_reply(*this, LOAD_SECS, NS_MEDIA, "MEDIA_STATUS", media_session_in);
  if (!session) co_return std::move(session).error();
  session_slot() = *session;
  co_return Ok{};
}

Task<Result<Json>> CastConnection::media_status() {
  auto transport = co_await receiver_app_transport_id();
  if (!transport) co_return std::move(transport).error();
  const Json status_query = {{"requestId", next_request_id()}, {"type", "GET_STATUS"}};
  if (auto st = co_await send(*transport, NS_MEDIA, status_query); !st) co_return std::move(st).error();
  // Only a status carrying a media session id is taken, so after success the recorded id is
  // present and media_command can dereference it.
  auto payload = co_await await_reply(*this, MEDIA_STATUS_SECS, NS_MEDIA, "MEDIA_STATUS", [](const Json& p) {
    return media_session_in(p) ? std::optional(p) : std::nullopt;
  });
  if (!payload) co_return std::move(payload).error();
  session_slot() = media_session_in(*payload);
  // Returns the first status entry, which is the shape cast_reload_request takes.
  co_return element(member(*payload, "status"), 0);
}

Task<Status> CastConnection::media_command(std::string type, Json extra) {
  auto transport = co_await receiver_app_transport_id();
  if (!transport) co_return std::move(transport).error();
  // With no known session, a status query fetches one; if that query succeeds, the id is set.
  if (!media_session_id()) {
    if (auto entry = co_await media_status(); !entry) co_return std::move(entry).error();
  }
  Json payload = {
      {"mediaSessionId", *media_session_id()},
      {"requestId", next_request_id()},
      {"type", type},
  };
  // Keys of EXTRA are copied last, so they override the defaults, even mediaSessionId, requestId
  // or type. A non-object EXTRA adds nothing.
  if (extra.is_object()) {
    for (auto it = extra.begin(); it != extra.end(); ++it) payload[it.key()] = std::move(it.value());
  }
  co_return co_await send(*transport, NS_MEDIA, payload);
}

}  // namespace kc
