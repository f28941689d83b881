/*
 * Frames cast messages for the wire and reads them back. A frame is a four-byte big-endian body
 * length followed by tagged fields, and each tag byte is the field number times eight plus a wire
 * type. read_cast_frame pulls one frame through a ReadExact callback and passes the body to
 * decode_cast_message. decode_cast_message keeps the source, namespace and payload and parses the
 * payload as JSON. memory_reader gives a ReadExact over bytes already in memory.
 */
#include <algorithm>
#include <cstring>

#include "chromecast/cast.hpp"
#include "text/text.hpp"

namespace kc {

namespace {

// Seven bits go in each byte, least significant group first, with the high bit set on every byte
// but the last: 300 becomes 0xAC 0x02.
void put_varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void put_text_field(std::string& out, char key, std::string_view text) {
  out.push_back(key);
  put_varint(out, text.size());
  out.append(text);
}

// At most ten bytes; false when the body ends inside it or it runs longer.
bool get_varint(std::string_view body, size_t& pos, uint64_t& value) {
  value = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos >= body.size()) return false;
    const auto b = static_cast<uint8_t>(body[pos++]);
    value |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

Error bad_message() { return Error("bad cast message"); }

// Genuine payloads nest a handful of levels. Deeper ones are refused so that
// writing or copying them later cannot exhaust the stack.
constexpr size_t MAX_PAYLOAD_DEPTH = 64;

// Counts open brackets outside strings, skipping escaped characters inside them, and stops as soon
// as the depth passes the limit: 65 '[' in a row give true at the 65th. Stray closers at depth
// zero are ignored, and whether the text is valid is left to the parser.
bool nests_too_deep(std::string_view text) {
  size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > MAX_PAYLOAD_DEPTH) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace

std::string encode_cast_message(std::string_view source, std::string_view destination, std::string_view ns,
                                std::string_view payload_text) {
  std::string frame(4, '\0');
  frame.reserve(4 + 2 + 3 * 3 + source.size() + destination.size() + ns.size() + 2 + 1 + 10 + payload_text.size());
  // Fields 1 and 5 go out as the varint zero; source, destination, namespace and payload are
  // fields 2, 3, 4 and 6 as length-prefixed text.
  frame.append("\x08\x00", 2);
  put_text_field(frame, '\x12', source);
  put_text_field(frame, '\x1A', destination);
  put_text_field(frame, '\x22', ns);
  frame.append("\x28\x00", 2);
  put_text_field(frame, '\x32', payload_text);
  const auto len = static_cast<uint32_t>(frame.size() - 4);
  // The length is big-endian, so a 300-byte body gives 00 00 01 2C.
  frame[0] = static_cast<char>(len >> 24);
  frame[1] = static_cast<char>(len >> 16);
  frame[2] = static_cast<char>(len >> 8);
  frame[3] = static_cast<char>(len);
  return frame;
}

Json parse_cast_payload(std::string_view text) {
  // The JSON reader takes a NUL byte for the end of its input, so text after
  // one would go unread; a raw NUL is never part of a JSON text anyway.
  if (text.find('\0') != std::string_view::npos || nests_too_deep(text)) return nullptr;
  Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return nullptr;
  return value;
}

Result<CastMessage> decode_cast_message(std::string_view body) {
  // Only the byte ranges are remembered; a repeated field keeps its last one.
  std::string_view ns, source, payload;
  size_t pos = 0;
  while (pos < body.size()) {
    uint64_t key = 0;
    if (!get_varint(body, pos, key)) return bad_message();
    const uint64_t field = key >> 3;
    // The low three bits are the wire type. Type 0 is a varint and is skipped, type 2 is
    // length-prefixed bytes, and any other type makes the whole message bad. Tag 0x32 is field 6,
    // type 2.
    switch (key & 7) {
      case 0: {
        uint64_t ignored = 0;
        if (!get_varint(body, pos, ignored)) return bad_message();
        break;
      }
      case 2: {
        uint64_t len = 0;
        if (!get_varint(body, pos, len)) return bad_message();
        // The length is compared with what is left rather than with pos + len, so a huge length
        // cannot wrap around.
        if (len > body.size() - pos) return bad_message();
        const auto bytes = body.substr(pos, static_cast<size_t>(len));
        pos += static_cast<size_t>(len);
        if (field == 2) source = bytes;
        else if (field == 4) ns = bytes;
        else if (field == 6) payload = bytes;
        break;
      }
      default: return bad_message();
    }
  }
  // Fields that never appeared stay empty, and an empty or unreadable payload becomes null through
  // parse_cast_payload.
  CastMessage msg;
  msg.namespace_ = utf8_lossy(ns);
  msg.source_id = utf8_lossy(source);
  msg.payload = parse_cast_payload(utf8_lossy(payload));
  return msg;
}

Task<Result<CastMessage>> read_cast_frame(ReadExact read_exact) {
  unsigned char head[4];
  if (auto st = co_await read_exact(asio::buffer(head)); !st) co_return std::move(st).error();
  const uint32_t len = (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) | (uint32_t{head[2]} << 8) |
                       uint32_t{head[3]};
  // Checked before the body is allocated, so a large length cannot force a large allocation.
  if (len > MAX_CAST_BODY) co_return Error("message too large");
  std::string body(len, '\0');
  if (len > 0) {
    if (auto st = co_await read_exact(asio::buffer(body)); !st) co_return std::move(st).error();
  }
  co_return decode_cast_message(body);
}

ReadExact memory_reader(std::string_view data) {
  // Shared, so every copy of the returned callable advances one position; DATA must outlive it. A
  // short read moves the position to the end, so later nonempty reads fail too.
  auto pos = std::make_shared<size_t>(0);
  return [data, pos](asio::mutable_buffer buf) -> Task<Status> {
    const size_t left = data.size() - *pos;
    if (buf.size() > left) {
      *pos = data.size();
      co_return Error("early eof");
    }
    std::memcpy(buf.data(), data.data() + *pos, buf.size());
    *pos += buf.size();
    co_return Ok{};
  };
}

std::string stream_type_for(std::string_view mime) {
  // The match is case-sensitive: "application/dash+xml" gives LIVE and "video/mp4" gives BUFFERED.
  const bool live = mime.find("mpegURL") != std::string_view::npos || mime.find("dash") != std::string_view::npos;
  return live ? "LIVE" : "BUFFERED";
}

}  // namespace kc
