#pragma once
// The Google Cast channel: length-prefixed protobuf records carrying JSON,
// over TLS to the screen, and the Default Media Receiver operations on it.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/buffer.hpp>

#include "base/error.hpp"
#include "text/json.hpp"
#include "platform/runtime.hpp"

namespace kc {

inline constexpr const char* NS_CONNECTION = "urn:x-cast:com.google.cast.tp.connection";
inline constexpr const char* NS_HEARTBEAT = "urn:x-cast:com.google.cast.tp.heartbeat";
inline constexpr const char* NS_RECEIVER = "urn:x-cast:com.google.cast.receiver";
inline constexpr const char* NS_MEDIA = "urn:x-cast:com.google.cast.media";

inline constexpr const char* SENDER_ID = "sender-0";
inline constexpr const char* RECEIVER_ID = "receiver-0";
inline constexpr const char* DEFAULT_RECEIVER_APP_ID = "CC1AD845";

// Largest body length a frame may announce.
inline constexpr uint32_t MAX_CAST_BODY = 0xFFFFF;

// The part of a received record the program uses. A payload that is not JSON
// is null.
struct CastMessage {
  std::string namespace_;
  std::string source_id;
  Json payload;
};

// The whole frame (four big-endian length bytes, then the body) for one text
// payload record.
std::string encode_cast_message(std::string_view source, std::string_view destination, std::string_view ns,
                                std::string_view payload_text);

// Decodes one frame body; "bad cast message" when the protobuf is malformed.
Result<CastMessage> decode_cast_message(std::string_view body);

// Payload text to JSON: anything unparseable (or absurdly nested) is null.
Json parse_cast_payload(std::string_view text);

// Reads exactly buffer.size() bytes; the end of the stream is an error.
using ReadExact = std::function<Task<Status>(asio::mutable_buffer)>;

// Reads one frame through `read_exact` and decodes it.
Task<Result<CastMessage>> read_cast_frame(ReadExact read_exact);

// A ReadExact over bytes in memory (which must outlive it); running out of
// bytes fails with "early eof" like a closed stream.
ReadExact memory_reader(std::string_view data);

// "LIVE" for HLS and DASH types, else "BUFFERED".
std::string stream_type_for(std::string_view mime);

// A subtitle track offered with the media: its name in the screen's menu and
// the address of its WebVTT text.
struct CastTextTrack {
  std::string name;
  std::string url;
};

// What a LOAD hands the receiver.
struct CastMedia {
  std::string url{}, mime{}, title{};
  std::optional<CastTextTrack> subtitles{};  // offered and switched on
  // Seconds, for a stream whose length the receiver cannot learn from it.
  std::optional<double> duration{};
  double start = 0;  // where playing starts, in the stream's own clock
};

// One open Cast channel to one screen, with the state of the current command.
// Used by one task at a time.
class CastConnection {
 public:
  CastConnection(CastConnection&&) noexcept;
  CastConnection& operator=(CastConnection&&) noexcept;
  CastConnection(const CastConnection&) = delete;
  CastConnection& operator=(const CastConnection&) = delete;
  ~CastConnection();

  // TCP to `host` (a name or an address) and `port` (5 s for resolving and
  // every attempt), TLS, then the virtual connection to the platform receiver.
  static Task<Result<CastConnection>> connect(std::string host, uint16_t port);

  Task<Status> send(std::string destination, std::string ns, Json payload);

  // One message, or nullopt when `deadline` passed first. A frame cut off by
  // the deadline is abandoned, so the connection is spent after that.
  Task<Result<std::optional<CastMessage>>> receive(Clock::time_point deadline);

  // Makes sure the Default Media Receiver runs and returns its transport id.
  Task<Result<std::string>> ensure_receiver_app();

  // Plays the media on the receiver application (started first if this
  // connection has not done so) and waits for its media session.
  Task<Status> load(CastMedia media);
  // Sends a LOAD made elsewhere (its requestId is set here) and waits for
  // its media session, like load.
  Task<Status> load_request(Json request);

  // The receiver's first media status entry (its session, playerState,
  // currentTime and, where the receiver tells, the media), asked for now.
  Task<Result<Json>> media_status();

  // Sends a command to the current media session; `extra` members are merged
  // into the request. Does not wait for an answer.
  Task<Status> media_command(std::string type, Json extra);

  uint64_t next_request_id();
  const std::optional<std::string>& transport_id() const;
  std::optional<int64_t> media_session_id() const;

 private:
  // The receiver application's transport id, the application started first
  // when this connection has not done so.
  Task<Result<std::string>> receiver_app_transport_id();

  struct Impl;
  explicit CastConnection(std::unique_ptr<Impl> impl);
  std::optional<std::string>& transport_slot();
  std::optional<int64_t>& session_slot();
  std::unique_ptr<Impl> impl_;
};

namespace detail {
// The waiting loop; `take` sees every payload of the wanted namespace and type
// and returns true once it has what it needs.
Task<Status> await_reply(CastConnection& conn, uint64_t secs, std::string ns, std::string type,
                         std::function<bool(const Json&)> take);
}  // namespace detail

// Waits up to `secs` seconds for a message of namespace `ns` and type `type`
// for which `extract(payload)` yields a value, answering heartbeats and
// failing on refusals meanwhile.
template <class F>
auto await_reply(CastConnection& conn, uint64_t secs, std::string ns, std::string type, F extract)
    -> Task<Result<typename std::invoke_result_t<F&, const Json&>::value_type>> {
  typename std::invoke_result_t<F&, const Json&> found;
  auto waited = co_await detail::await_reply(conn, secs, std::move(ns), std::move(type), [&](const Json& payload) {
    found = extract(payload);
    return found.has_value();
  });
  if (!waited) co_return std::move(waited).error();
  co_return std::move(*found);
}

// The LOAD request for the Default Media Receiver.
Json cast_load_request(const CastMedia& media, uint64_t request_id);
// A LOAD that plays the media of a media status entry again, from `url` at
// `start`: the same type, metadata, duration and tracks, the same tracks on.
Json cast_reload_request(const Json& status_entry, const std::string& url, double start);

// The receiver application's transport id in a RECEIVER_STATUS payload.
std::optional<std::string> receiver_app_transport(const Json& payload);
// The media session id in a MEDIA_STATUS payload.
std::optional<int64_t> media_session_in(const Json& payload);

}  // namespace kc
