#include "convert/fmp4_clock.hpp"

#include <cmath>
#include <optional>

namespace kc {

namespace {

// A moov of thousands of tracks or a fragment's index of a long film stays
// far below this; more is not ffmpeg's stream.
constexpr uint64_t MAX_HELD_BOX = uint64_t{16} << 20;

uint64_t read_be(std::string_view s, size_t at, size_t bytes) {
  uint64_t v = 0;
  for (size_t i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

void write_be(std::string& s, size_t at, size_t bytes, uint64_t v) {
  for (size_t i = bytes; i-- > 0;) {
    s[at + i] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
}

struct BoxHead {
  std::string_view type;
  size_t head = 0;    // bytes of the head: 8, or 16 with a 64-bit size
  uint64_t size = 0;  // the whole box; 0: to the end of the stream
};

// The head of the box at `at` in `s`, when all of it is there.
std::optional<BoxHead> box_head(std::string_view s, size_t at) {
  if (s.size() - at < 8) return std::nullopt;
  BoxHead h{s.substr(at + 4, 4), 8, read_be(s, at, 4)};
  if (h.size == 1) {
    if (s.size() - at < 16) return std::nullopt;
    h.head = 16;
    h.size = read_be(s, at + 8, 8);
  }
  return h;
}

// Calls `f(type, start, end)` for each child box within [from, to) of `s`,
// as far as the children are well formed.
template <class F>
void each_child(std::string_view s, size_t from, size_t to, F f) {
  while (from < to) {
    const auto h = box_head(s.substr(0, to), from);
    if (!h || h->size < h->head || h->size > to - from) return;
    f(h->type, from + h->head, from + h->size);
    from += h->size;
  }
}

}  // namespace

std::string Fmp4Clock::pass(std::string_view bytes) {
  std::string out;
  while (!bytes.empty()) {
    if (gave_up_) {
      out.append(bytes);
      return out;
    }
    if (passing_ > 0) {
      const size_t n = passing_ < bytes.size() ? static_cast<size_t>(passing_) : bytes.size();
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
      passing_ -= n;
      continue;
    }
    // A box head, then a held box or one that passes.
    const auto head = box_head(held_, 0);  // its type views held_: compared before held_ grows
    const bool moov = head && head->type == "moov";
    if (head && (moov || head->type == "moof")) {
      if (head->size < head->head || head->size > MAX_HELD_BOX) {
        gave_up_ = true;
        out += std::move(held_);
        held_.clear();
        continue;
      }
      const size_t want = static_cast<size_t>(head->size) - held_.size();
      const size_t n = want < bytes.size() ? want : bytes.size();
      held_.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
      if (held_.size() == head->size) {
        if (moov) adjust_moov(held_);
        else adjust_moof(held_);
        out += std::move(held_);
        held_.clear();
      }
      continue;
    }
    if (head) {
      if (head->size != 0 && head->size < head->head) {
        gave_up_ = true;
      } else {
        // To the end of the stream when the size is 0.
        passing_ = head->size == 0 ? UINT64_MAX : head->size - held_.size();
      }
      out += std::move(held_);
      held_.clear();
      continue;
    }
    // Not a whole head yet: at most 16 bytes.
    const size_t want = (held_.size() < 8 ? 8 : 16) - held_.size();
    const size_t n = want < bytes.size() ? want : bytes.size();
    held_.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
  return out;
}

void Fmp4Clock::adjust_moov(std::string& box) {
  const auto h = box_head(box, 0);
  each_child(box, h->head, box.size(), [&](std::string_view type, size_t from, size_t to) {
    if (type != "trak") return;
    std::optional<uint32_t> track, timescale;
    each_child(box, from, to, [&](std::string_view t, size_t b, size_t e) {
      if (t == "tkhd" && e - b >= 4) {
        const size_t at = b + 4 + (box[b] == 1 ? 16 : 8);  // after version, flags and the two times
        if (e >= at + 4) track = static_cast<uint32_t>(read_be(box, at, 4));
      } else if (t == "mdia") {
        each_child(box, b, e, [&](std::string_view m, size_t mb, size_t me) {
          if (m != "mdhd" || me - mb < 4) return;
          const size_t at = mb + 4 + (box[mb] == 1 ? 16 : 8);
          if (me >= at + 4) timescale = static_cast<uint32_t>(read_be(box, at, 4));
        });
      }
    });
    if (track && timescale && *timescale > 0) timescales_[*track] = *timescale;
  });
}

void Fmp4Clock::adjust_moof(std::string& box) {
  const auto h = box_head(box, 0);
  each_child(box, h->head, box.size(), [&](std::string_view type, size_t from, size_t to) {
    if (type != "traf") return;
    std::optional<uint32_t> timescale;
    each_child(box, from, to, [&](std::string_view t, size_t b, size_t e) {
      if (t == "tfhd" && e - b >= 8) {
        const auto found = timescales_.find(static_cast<uint32_t>(read_be(box, b + 4, 4)));
        if (found != timescales_.end()) timescale = found->second;
      } else if (t == "tfdt" && timescale && e - b >= 8) {
        const auto offset = static_cast<uint64_t>(std::llround(offset_seconds_ * *timescale));
        if (box[b] == 1 && e - b >= 12) {
          write_be(box, b + 4, 8, read_be(box, b + 4, 8) + offset);
        } else {
          const uint64_t moved = read_be(box, b + 4, 4) + offset;
          if (moved <= UINT32_MAX) write_be(box, b + 4, 4, moved);  // a 32-bit time that overflows is left
        }
      }
    });
  });
}

}  // namespace kc
