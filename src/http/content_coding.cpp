#include "http/content_coding.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <optional>

#include "text/text.hpp"

namespace kc {

namespace {

// zlib's window bits: raw deflate, zlib-wrapped, or gzip-wrapped data.
constexpr int RAW_DEFLATE = -15;
constexpr int ZLIB_WRAPPED = 15;
constexpr int GZIP_WRAPPED = 15 + 16;

// One zlib inflater. zlib reads the gzip and zlib wrappers and checks their
// checksums itself, and gives back whatever follows the end of the data.
class ZlibDecoder final : public ContentDecoder {
 public:
  // `wrapping` nothing: "deflate", whose wrapper is known from its first two
  // bytes only.
  ZlibDecoder(std::string coding, std::optional<int> wrapping) : coding_(std::move(coding)) {
    if (wrapping) start(*wrapping);
  }
  ~ZlibDecoder() override {
    if (started_) inflateEnd(&zs_);
  }
  ZlibDecoder(const ZlibDecoder&) = delete;
  ZlibDecoder& operator=(const ZlibDecoder&) = delete;

  Status write(std::string_view in, std::string& out, size_t limit) override {
    if (failed_) return Error("out of memory");
    if (!started_) {
      // "deflate" is meant as zlib data (RFC 1950); some servers send it raw,
      // and both are read, as browsers do.
      const size_t take = std::min(in.size(), 2 - first_.size());
      first_.append(in.substr(0, take));
      in.remove_prefix(take);
      if (first_.size() < 2) return Ok{};
      const auto cmf = static_cast<unsigned char>(first_[0]);
      const auto flg = static_cast<unsigned char>(first_[1]);
      const bool wrapped = (cmf & 0x0f) == 8 && (cmf >> 4) <= 7 && ((cmf << 8) | flg) % 31 == 0;
      start(wrapped ? ZLIB_WRAPPED : RAW_DEFLATE);
      if (failed_) return Error("out of memory");
      if (auto st = inflate_some(first_, out, limit); !st) return st;
    }
    return inflate_some(in, out, limit);
  }

  Status finish() override {
    if (!ended_) return Error(coding_ + " data cut short");
    return Ok{};
  }

 private:
  void start(int window_bits) {
    zs_ = z_stream{};
    started_ = inflateInit2(&zs_, window_bits) == Z_OK;
    failed_ = !started_;
  }

  // Appends what `in` decodes to, never more than limit + 1 bytes in `out`.
  Status inflate_some(std::string_view in, std::string& out, size_t limit) {
    if (ended_) return Ok{};  // anything after the data is ignored
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs_.avail_in = static_cast<uInt>(in.size());
    std::array<char, 16384> chunk;
    while (out.size() <= limit) {
      zs_.next_out = reinterpret_cast<Bytef*>(chunk.data());
      zs_.avail_out = static_cast<uInt>(chunk.size());
      const int rc = ::inflate(&zs_, Z_SYNC_FLUSH);
      const size_t made = chunk.size() - zs_.avail_out;
      out.append(chunk.data(), std::min(made, limit + 1 - out.size()));
      if (rc == Z_STREAM_END) {
        ended_ = true;
        break;
      }
      // No progress possible: all input taken and nothing more to give out.
      if (rc == Z_BUF_ERROR || (rc == Z_OK && zs_.avail_in == 0 && zs_.avail_out != 0)) break;
      if (rc != Z_OK) return Error("invalid " + coding_ + " data");
    }
    return Ok{};
  }

  std::string coding_;  // "gzip" or "deflate", for the messages
  std::string first_;   // "deflate"'s first two bytes, until they are known
  z_stream zs_{};
  bool started_ = false;
  bool failed_ = false;  // zlib could not start (out of memory)
  bool ended_ = false;
};

}  // namespace

Result<std::unique_ptr<ContentDecoder>> content_decoder(std::string_view content_encoding) {
  const std::string coding = ascii_lower(trim_ascii(content_encoding));
  if (coding.empty() || coding == "identity") return std::unique_ptr<ContentDecoder>();
  if (coding == "gzip" || coding == "x-gzip")
    return std::unique_ptr<ContentDecoder>(new ZlibDecoder("gzip", GZIP_WRAPPED));
  if (coding == "deflate") return std::unique_ptr<ContentDecoder>(new ZlibDecoder("deflate", std::nullopt));
  return Error("unsupported content encoding: " + std::string(trim_ascii(content_encoding)));
}

}  // namespace kc
