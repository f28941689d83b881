// The decoders against what gzip and zlib themselves write.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "http/content_coding.hpp"

namespace kc {
namespace {

namespace fs = std::filesystem;

// `input` through a shell command's standard input and output.
std::string filter(const std::string& command, const std::string& input) {
  const fs::path in = fs::temp_directory_path() / ("kc-coding-" + std::to_string(::getpid()));
  std::ofstream(in, std::ios::binary) << input;
  FILE* pipe = ::popen((command + " < " + in.string()).c_str(), "r");
  std::string out;
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  ::pclose(pipe);
  fs::remove(in);
  return out;
}

const std::string kText = [] {
  std::string t;
  for (int i = 0; i < 5000; ++i) t += "line " + std::to_string(i) + " of a page that compresses well\n";
  return t;
}();

std::string gzip(const std::string& s) { return filter("gzip -c -n", s); }
// With the optional name field in its header.
std::string gzip_named(const std::string& s) {
  return filter(
      "/usr/bin/python3 -c 'import gzip,io,sys; b=io.BytesIO(); f=gzip.GzipFile(\"page.html\", \"wb\", 9, b); "
      "f.write(sys.stdin.buffer.read()); f.close(); sys.stdout.buffer.write(b.getvalue())'",
      s);
}
std::string zlib(const std::string& s) {
  return filter(
      "/usr/bin/python3 -c 'import sys,zlib; sys.stdout.buffer.write(zlib.compress(sys.stdin.buffer.read()))'", s);
}
std::string raw_deflate(const std::string& s) {
  return filter(
      "/usr/bin/python3 -c 'import sys,zlib; c=zlib.compressobj(wbits=-15); "
      "sys.stdout.buffer.write(c.compress(sys.stdin.buffer.read())+c.flush())'",
      s);
}

// Decodes `coded` handed over in pieces of `piece` bytes.
Result<std::string> decode(std::string_view coding, const std::string& coded, size_t piece, size_t limit = 1 << 30) {
  auto decoder = content_decoder(coding);
  if (!decoder) return decoder.error();
  std::string out;
  for (size_t at = 0; at < coded.size(); at += piece) {
    if (auto st = (*decoder)->write(std::string_view(coded).substr(at, piece), out, limit); !st) return st.error();
    if (out.size() > limit) return Error("over");
  }
  if (auto st = (*decoder)->finish(); !st) return st.error();
  return out;
}

TEST(ContentCoding, DecodesWhatTheToolsWrite) {
  struct Case {
    const char* coding;
    std::string coded;
    std::string plain;
  };
  const Case cases[] = {
      {"gzip", gzip(kText), kText},
      {"x-gzip", gzip(kText), kText},
      {"GZip", gzip_named(kText), kText},
      {"deflate", zlib(kText), kText},
      {"deflate", raw_deflate(kText), kText},
      {"gzip", gzip(""), ""},
      {"deflate", zlib(""), ""},
      // Short texts end in a block whose last code shares its byte with the
      // end of the data: a decoder that reads ahead eats the trailer.
      {"gzip", gzip("hello hello hello world"), "hello hello hello world"},
      {"deflate", raw_deflate("hello hello hello world"), "hello hello hello world"},
      {"deflate", zlib("hello hello hello world"), "hello hello hello world"},
      {"gzip", gzip("a"), "a"},
  };
  for (const auto& c : cases) {
    const std::string& want = c.plain;
    // Whole, then in awkward pieces that split headers and trailers.
    for (const size_t piece : {size_t{1} << 20, size_t{1}, size_t{7}, size_t{4096}}) {
      auto got = decode(c.coding, c.coded, piece);
      ASSERT_TRUE(got) << c.coding << " " << piece << ": " << got.error().message;
      EXPECT_EQ(*got, want) << c.coding << " " << piece;
    }
  }
}

TEST(ContentCoding, IdentityNeedsNoDecoder) {
  for (const char* coding : {"", "identity", " Identity "}) {
    auto d = content_decoder(coding);
    ASSERT_TRUE(d) << coding;
    EXPECT_EQ(d->get(), nullptr) << coding;
  }
  auto br = content_decoder("br");
  ASSERT_FALSE(br);
  EXPECT_EQ(br.error().message, "unsupported content encoding: br");
}

TEST(ContentCoding, RefusesCorruptAndCutData) {
  std::string flipped = gzip(kText);
  flipped[flipped.size() / 2] ^= 0x55;
  std::string bad_crc = gzip(kText);
  bad_crc[bad_crc.size() - 6] ^= 1;
  std::string bad_adler = zlib(kText);
  bad_adler.back() ^= 1;
  const std::string whole = gzip(kText);
  const std::pair<const char*, std::string> cases[] = {
      {"gzip", flipped},
      {"gzip", bad_crc},
      {"gzip", "not gzip at all"},
      {"gzip", whole.substr(0, whole.size() - 3)},  // trailer cut
      {"gzip", whole.substr(0, 5)},                 // header cut
      {"deflate", bad_adler},
      {"deflate", zlib(kText).substr(0, 100)},
  };
  for (const auto& [coding, coded] : cases) EXPECT_FALSE(decode(coding, coded, 1000)) << coding << " " << coded.size();
}

TEST(ContentCoding, StopsAtTheLimitWithoutInflatingTheRest) {
  // 64 MiB of zeros make a gzip body of some 64 KiB.
  const std::string bomb = filter("sh -c 'head -c 67108864 /dev/zero | gzip -c'", "");
  ASSERT_LT(bomb.size(), size_t{1} << 20);
  auto decoder = content_decoder("gzip");
  ASSERT_TRUE(decoder);
  std::string out;
  ASSERT_TRUE((*decoder)->write(bomb, out, 1000));
  EXPECT_EQ(out.size(), 1001u);  // one past the limit: enough to tell
}

}  // namespace
}  // namespace kc
