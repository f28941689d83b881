/*
 * Tests Fmp4Clock, which shifts each fragment's decode time in fragmented MP4 as the bytes pass,
 * by a fixed number of seconds converted into that track's timescale. Helpers write big-endian
 * boxes into a small stream: an ftyp, a moov naming two tracks with their timescales, one moof
 * whose tfdt boxes hold the decode times, and an mdat. Bytes go in through pass() in pieces and
 * whatever is still held comes out through rest(). The tests require the same output at every
 * split point, and require input the clock cannot read to come out byte for byte.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "convert/fmp4_clock.hpp"

namespace kc {
namespace {

// Writes v big-endian in `bytes` bytes, filling from the last byte, so be(258, 2) is 0x01 0x02;
// bits above that width are dropped.
std::string be(uint64_t v, int bytes) {
  std::string s(bytes, '\0');
  for (int i = bytes - 1; i >= 0; --i, v >>= 8) s[i] = static_cast<char>(v & 0xff);
  return s;
}

// The size field counts the 8-byte head (4 size bytes plus 4 type bytes) as well as the body.
std::string box(const char* type, const std::string& body) { return be(8 + body.size(), 4) + type + body; }

// A full box's version and flags.
std::string full(int version) { return be(static_cast<uint64_t>(version) << 24, 4); }

// What ffmpeg writes, in small: a video track (id 1, 90 kHz, version 0
// boxes) and a sound track (id 2, 48 kHz, version 1 boxes), then one
// fragment with a 64-bit and a 32-bit decode time.
std::string moov() {
  // Version 0 boxes use 4-byte creation and modification times: the tkhd's track id 1 follows
  // them, and so does the mdhd's timescale 90000. The filler stands in for the fields the clock
  // skips.
  const std::string video = box("trak", box("tkhd", full(0) + be(0, 4) + be(0, 4) + be(1, 4) + std::string(68, 'v')) +
                                            box("mdia", box("mdhd", full(0) + be(0, 4) + be(0, 4) + be(90000, 4) +
                                                                        be(0, 4) + std::string(4, 'm'))));
  // Version 1 boxes use 8-byte times before track id 2 and timescale 48000; the hdlr placed before
  // the mdhd makes the reader search the mdia's children rather than take the first.
  const std::string sound = box("trak", box("tkhd", full(1) + be(0, 8) + be(0, 8) + be(2, 4) + std::string(80, 's')) +
                                            box("mdia", box("hdlr", std::string(20, 'h')) +
                                                            box("mdhd", full(1) + be(0, 8) + be(0, 8) + be(48000, 4) +
                                                                            be(0, 8) + std::string(4, 'm'))));
  return box("moov", box("mvhd", std::string(100, 'x')) + video + sound);
}

// Track 1's tfdt is version 1 with a 64-bit time, and track 2's is version 0 with a 32-bit time;
// the trun after the first tfdt must be stepped over.
std::string moof(uint64_t video_time, uint64_t sound_time) {
  return box("moof", box("mfhd", full(0) + be(1, 4)) +
                         box("traf", box("tfhd", full(0) + be(1, 4)) + box("tfdt", full(1) + be(video_time, 8)) +
                                         box("trun", std::string(12, 't'))) +
                         box("traf", box("tfhd", full(0) + be(2, 4)) + box("tfdt", full(0) + be(sound_time, 4))));
}

std::string stream(uint64_t video_time, uint64_t sound_time) {
  return box("ftyp", "isom") + moov() + moof(video_time, sound_time) + box("mdat", std::string(300, 'd'));
}

// Every split of the stream into two pieces, and byte by byte.
std::string passed_in_pieces(const std::string& in, double seconds, size_t split) {
  Fmp4Clock clock(seconds);
  std::string out;
  // Split 0 stands for feeding one byte per call, so that every box head arrives across calls.
  if (split == 0) {
    for (char c : in) out += clock.pass(std::string_view(&c, 1));
  } else {
    out += clock.pass(std::string_view(in).substr(0, split));
    out += clock.pass(std::string_view(in).substr(split));
  }
  // rest() returns any bytes pass() held back, so nothing is lost at the end.
  return out + clock.rest();
}

TEST(Fmp4Clock, EachFragmentsDecodeTimeMovesInItsTracksTimescale) {
  const std::string in = stream(1000, 500);
  // 2.5 s: 225000 at 90 kHz, 120000 at 48 kHz.
  const std::string want = stream(226000, 120500);
  // Every split from 0 to the length minus one is tried; ASSERT stops at the first that differs.
  for (size_t split = 0; split < in.size(); ++split) ASSERT_EQ(passed_in_pieces(in, 2.5, split), want) << split;
}

// In each case the clock must give the input back unchanged: for example, 0xFFFFFFF0 plus 120000
// ticks does not fit in 32 bits, so that time is left as it was. A size of 0 makes the box run to
// the end of the stream.
TEST(Fmp4Clock, WhatItCannotReadPassesUnchanged) {
  const struct {
    const char* what;
    std::string in;
  } cases[] = {
      {"a box smaller than its head", box("ftyp", "isom") + be(4, 4) + "moof" + moof(1, 1)},
      {"a moof larger than it holds", box("ftyp", "isom") + be(uint64_t{1} << 30, 4) + "moof" + std::string(64, 'z')},
      {"a fragment of a track the moov did not name", moof(7, 9)},
      {"a 32-bit time that would overflow",
       moov() + box("moof", box("traf", box("tfhd", full(0) + be(2, 4)) + box("tfdt", full(0) + be(0xFFFFFFF0u, 4))))},
      {"a box to the end of the stream", be(0, 4) + "mdat" + moof(1, 1)},
      {"a child larger than its parent", box("moof", be(999, 4) + "traf")},
  };
  for (const auto& c : cases) {
    // Byte by byte, a cut inside the first box head, and a cut at the middle.
    for (size_t split : {size_t{0}, size_t{5}, c.in.size() / 2}) {
      EXPECT_EQ(passed_in_pieces(c.in, 2.5, split), c.in) << c.what << " " << split;
    }
  }
}

TEST(Fmp4Clock, AnUnfinishedBoxIsGivenBackAtTheEnd) {
  // The ftyp takes 12 bytes, so 40 bytes cut the stream inside the moov.
  const std::string cut = stream(1, 1).substr(0, 40);
  Fmp4Clock clock(1);
  const std::string out = clock.pass(cut);
  // Whatever pass() held back because the box was unfinished, rest() returns.
  EXPECT_EQ(out + clock.rest(), cut);
}

}  // namespace
}  // namespace kc
