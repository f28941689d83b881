#pragma once
// Moves the clock of a fragmented MP4 stream forward as it passes through.
// ffmpeg's MP4 writer starts every output at time 0, whatever
// -output_ts_offset says; a stream converted from a later time must tell
// the screen where in the film it is, so each fragment's decode time (the
// tfdt box) gets the offset, in its track's timescale (from the moov box).
// No I/O: bytes in, bytes out.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace kc {

class Fmp4Clock {
 public:
  explicit Fmp4Clock(double offset_seconds) : offset_seconds_(offset_seconds) {}

  // Takes the next bytes of the stream and returns those that can go out
  // now: a moov or moof box is held until it is whole, everything else
  // passes at once. A stream that is not what ffmpeg writes (a box too
  // large to hold, a malformed size) passes unchanged from there on.
  std::string pass(std::string_view bytes);

  // Bytes held back (an unfinished moov or moof) when the stream ends.
  std::string rest() { return std::move(held_); }

 private:
  void adjust_moov(std::string& box);
  void adjust_moof(std::string& box);

  double offset_seconds_;
  std::map<uint32_t, uint32_t> timescales_;  // by track id
  std::string held_;                         // a box head, or a whole moov or moof in the making
  uint64_t passing_ = 0;                     // bytes of the current box still to pass unchanged
  bool gave_up_ = false;
};

}  // namespace kc
