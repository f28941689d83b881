/*
 * Decodes bodies sent with a gzip or deflate content coding, piece by piece, into an output string
 * capped just past a caller's limit. content_decoder picks the decoder from the Content-Encoding
 * value. Each decoder is a stage machine that gathers its framing (gzip header, zlib start bytes,
 * trailer) across calls and hands compressed bytes to Inflater. Inflater wraps Beast's raw inflate
 * stream and keeps input it could not use yet. The decoders check each trailer against what was
 * inflated, and finish fails on data that stopped before its end.
 */
#include "platform/content_coding.hpp"

#include <array>
#include <cstdint>

#include <boost/crc.hpp>
#include <boost/beast/zlib/inflate_stream.hpp>

#include "platform/text.hpp"

namespace kc {

namespace {

namespace zlib = boost::beast::zlib;

// A gzip header's optional name and comment end at a NUL; one that never
// does is no header.
constexpr size_t MAX_GZIP_HEADER = 64 * 1024;

// Least significant byte first, as the gzip trailer stores its CRC and size: bytes 01 02 03 04
// give 0x04030201.
uint32_t little_endian32(std::string_view b) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[static_cast<size_t>(i)]);
  return v;
}

// Most significant byte first, as the zlib trailer stores its Adler-32: bytes 01 02 03 04 give
// 0x01020304.
uint32_t big_endian32(std::string_view b) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(b[static_cast<size_t>(i)]);
  return v;
}

// Adler-32 of the inflated bytes, checked against a zlib stream's trailer; 65521 is the largest
// prime below 2^16.
struct Adler32 {
  uint32_t a = 1, b = 0;
  void update(std::string_view data) {
    for (unsigned char c : data) {
      a = (a + c) % 65521;
      b = (b + a) % 65521;
    }
  }
  uint32_t value() const { return (b << 16) | a; }
};

// Raw deflate; `out` never grows past limit + 1 bytes.
class Inflater {
 public:
  // Takes all of `in`, holding what Beast's inflater cannot use yet; true once
  // the deflate data ended, with `in` left on what followed it.
  Result<bool> write(std::string_view& in, std::string& out, size_t limit) {
    // New input goes after the bytes left unused last time, so the inflater sees them in order.
    held_.append(in);
    in = {};
    size_t at = 0;
    std::array<char, 16384> chunk;
    for (;;) {
      zlib::z_params zs;
      zs.next_in = held_.data() + at;
      zs.avail_in = held_.size() - at;
      zs.next_out = chunk.data();
      zs.avail_out = chunk.size();
      boost::system::error_code ec;
      stream_.write(zs, zlib::Flush::sync, ec);
      const size_t used = held_.size() - at - zs.avail_in;
      const size_t made = chunk.size() - zs.avail_out;
      at += used;
      // Room left before out holds limit + 1 bytes: with limit 10 and out at 8, room is 3; with
      // out at 11 or more, room is 0.
      const size_t room = limit + 1 - std::min(out.size(), limit + 1);
      out.append(chunk.data(), std::min(made, room));
      // Output past the cap is dropped and inflating stops, leaving out longer than limit.
      if (made > room) break;
      if (ec == zlib::error::end_of_stream) {
        // What followed the deflate end is kept in the member rest_, so the view handed back in
        // `in` stays valid after held_ is cleared.
        rest_ = held_.substr(at);
        held_.clear();
        in = rest_;
        return true;
      }
      if (ec && ec != zlib::error::need_buffers) return Error("invalid deflate data");
      // No progress and no error: the held bytes are too few for the next step and wait for more
      // input.
      if (used == 0 && made == 0) break;
    }
    held_.erase(0, at);
    return false;
  }

 private:
  zlib::inflate_stream stream_;
  std::string held_, rest_;
};

class GzipDecoder final : public ContentDecoder {
 public:
  Status write(std::string_view in, std::string& out, size_t limit) override {
    // Once out has passed limit, the rest of `in` is left unread.
    while (!in.empty() && out.size() <= limit) {
      switch (stage_) {
        case Stage::Header: {
          // At most one byte past MAX_GZIP_HEADER is taken, so a name or comment with no NUL fails
          // as too long instead of being held without end.
          const size_t take = std::min(in.size(), MAX_GZIP_HEADER + 1 - header_.size());
          header_.append(in.substr(0, take));
          in.remove_prefix(take);
          auto length = header_length();
          if (!length) return std::move(length).error();
          if (*length == 0) {
            if (header_.size() > MAX_GZIP_HEADER) return Error("invalid gzip data");
            break;
          }
          // Bytes past the header are deflate data.
          const std::string rest = header_.substr(*length);
          header_.clear();
          stage_ = Stage::Data;
          // Deflate bytes that arrived with the header go through the Data stage at once; the loop
          // then goes on with what is left of `in`.
          if (auto st = write(rest, out, limit); !st) return st;
          break;
        }
        case Stage::Data:
          if (auto st = inflate(in, out, limit); !st) return st;
          break;
        case Stage::Trailer: {
          const size_t take = std::min(in.size(), 8 - trailer_.size());
          trailer_.append(in.substr(0, take));
          in.remove_prefix(take);
          if (trailer_.size() == 8) {
            // The first four trailer bytes must equal the CRC-32 of all inflated bytes, and the
            // last four their count modulo 2^32, hence the cast of size_.
            if (little_endian32(trailer_) != crc_.checksum() ||
                little_endian32(std::string_view(trailer_).substr(4)) != static_cast<uint32_t>(size_))
              return Error("invalid gzip data");
            stage_ = Stage::Done;
          }
          break;
        }
        case Stage::Done: return Ok{};  // anything after the member is ignored
      }
    }
    return Ok{};
  }

  Status finish() override {
    if (stage_ != Stage::Done) return Error("gzip data cut short");
    return Ok{};
  }

 private:
  enum class Stage { Header, Data, Trailer, Done };

  // The header's length once it is all there, 0 while it is not; an error
  // when it is no gzip header.
  Result<size_t> header_length() const {
    const std::string_view h = header_;
    // Each header byte is checked as soon as it arrives, so a wrong magic fails on the first byte;
    // 8 is the deflate method.
    if (h.size() >= 1 && static_cast<unsigned char>(h[0]) != 0x1f) return Error("invalid gzip data");
    if (h.size() >= 2 && static_cast<unsigned char>(h[1]) != 0x8b) return Error("invalid gzip data");
    if (h.size() >= 3 && h[2] != 8) return Error("invalid gzip data");
    if (h.size() < 10) return size_t{0};
    const auto flags = static_cast<unsigned char>(h[3]);
    size_t at = 10;
    if (flags & 0x04) {  // extra field
      if (h.size() < at + 2) return size_t{0};
      // The extra field's two-byte little-endian length follows the fixed 10 bytes: length bytes
      // 05 00 move at from 10 to 17.
      at += 2 + (static_cast<unsigned char>(h[at]) | (static_cast<size_t>(static_cast<unsigned char>(h[at + 1])) << 8));
    }
    for (const unsigned char bit : {0x08, 0x10}) {  // name, comment
      if (!(flags & bit)) continue;
      const size_t nul = h.find('\0', at);
      if (nul == std::string_view::npos) return size_t{0};
      at = nul + 1;
    }
    if (flags & 0x02) at += 2;  // header checksum
    // at may point past the bytes held, for example when the header checksum has not all come yet,
    // so the header waits for more.
    if (h.size() < at) return size_t{0};
    return at;
  }

  Status inflate(std::string_view& in, std::string& out, size_t limit) {
    const size_t before = out.size();
    auto ended = inflater_.write(in, out, limit);
    const std::string_view made = std::string_view(out).substr(before);
    crc_.process_bytes(made.data(), made.size());
    size_ += made.size();
    if (!ended) return Error("invalid gzip data");
    // `in` now starts right after the deflate data, so the loop reads the trailer from it.
    if (*ended) stage_ = Stage::Trailer;
    return Ok{};
  }

  Stage stage_ = Stage::Header;
  std::string header_, trailer_;
  Inflater inflater_;
  boost::crc_32_type crc_;
  uint64_t size_ = 0;
};

// "deflate" is meant as zlib data (RFC 1950); some servers send it raw, and
// both are read, as browsers do.
class DeflateDecoder final : public ContentDecoder {
 public:
  Status write(std::string_view in, std::string& out, size_t limit) override {
    while (!in.empty() && out.size() <= limit) {
      switch (stage_) {
        case Stage::Start: {
          const size_t take = std::min(in.size(), 2 - start_.size());
          start_.append(in.substr(0, take));
          in.remove_prefix(take);
          if (start_.size() < 2) break;
          const auto cmf = static_cast<unsigned char>(start_[0]);
          const auto flg = static_cast<unsigned char>(start_[1]);
          // A zlib header has method 8, a window of at most 7 and CMF*256+FLG divisible by 31; 78
          // 9C gives 30876 = 31*996. Anything else is read as raw deflate.
          wrapped_ = (cmf & 0x0f) == 8 && (cmf >> 4) <= 7 && ((cmf << 8) | flg) % 31 == 0;
          if (wrapped_ && (flg & 0x20)) return Error("invalid deflate data");  // a preset dictionary
          stage_ = Stage::Data;
          if (!wrapped_) {
            std::string_view first = start_;
            // Raw data: the two bytes tested as a header are already deflate data, so they go to
            // the inflater first.
            if (auto st = inflate(first, out, limit); !st) return st;
          }
          break;
        }
        case Stage::Data:
          if (auto st = inflate(in, out, limit); !st) return st;
          break;
        case Stage::Trailer: {
          const size_t take = std::min(in.size(), 4 - trailer_.size());
          trailer_.append(in.substr(0, take));
          in.remove_prefix(take);
          if (trailer_.size() == 4) {
            if (big_endian32(trailer_) != adler_.value()) return Error("invalid deflate data");
            stage_ = Stage::Done;
          }
          break;
        }
        case Stage::Done: return Ok{};
      }
    }
    return Ok{};
  }

  Status finish() override {
    if (stage_ != Stage::Done) return Error("deflate data cut short");
    return Ok{};
  }

 private:
  enum class Stage { Start, Data, Trailer, Done };

  Status inflate(std::string_view& in, std::string& out, size_t limit) {
    const size_t before = out.size();
    auto ended = inflater_.write(in, out, limit);
    if (wrapped_) adler_.update(std::string_view(out).substr(before));
    if (!ended) return std::move(ended).error();
    // Raw deflate has no trailer, so its end is the end of the data.
    if (*ended) stage_ = wrapped_ ? Stage::Trailer : Stage::Done;
    return Ok{};
  }

  Stage stage_ = Stage::Start;
  std::string start_, trailer_;
  bool wrapped_ = false;
  Inflater inflater_;
  Adler32 adler_;
};

}  // namespace

Result<std::unique_ptr<ContentDecoder>> content_decoder(std::string_view content_encoding) {
  const std::string coding = ascii_lower(trim_ascii(content_encoding));
  // A null decoder with no error: there is nothing to undo.
  if (coding.empty() || coding == "identity") return std::unique_ptr<ContentDecoder>();
  if (coding == "gzip" || coding == "x-gzip") return std::unique_ptr<ContentDecoder>(new GzipDecoder());
  if (coding == "deflate") return std::unique_ptr<ContentDecoder>(new DeflateDecoder());
  // The message names the coding as sent, trimmed but not lower-cased.
  return Error("unsupported content encoding: " + std::string(trim_ascii(content_encoding)));
}

}  // namespace kc
