#pragma once
// The share's media file converted as it is served: one ffmpeg for each
// connection that reads the stream, at most two at once; the connections
// beyond get the stream's first bytes, kept from a conversion from the start.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "convert/decide.hpp"
#include "convert/media_info.hpp"
#include "http/server.hpp"
#include "serve/share_answers.hpp"

namespace kc {

// Conversions running at once for one share: a screen's stream and a second
// connection it opens to probe or seek; ffmpeg is heavy on small machines.
inline constexpr int MAX_CONVERSIONS = 2;
// What is kept of the stream's start for the connections beyond.
inline constexpr size_t KEPT_START_BYTES = 4 * 1024 * 1024;

// The first bytes of the stream from time 0, filled by one conversion at a
// time and read by any connection.
class KeptStart {
 public:
  explicit KeptStart(size_t limit) : limit_(limit) {}

  // Whether the caller's conversion is to fill it: not while another does,
  // nor once it is complete.
  bool claim();
  // The claimant's next piece; what goes beyond the limit is not kept.
  void add(std::string_view piece);
  // The claimant is done: `whole` when its stream ended well, which makes
  // whatever it kept the start. Otherwise an incomplete start is dropped,
  // for the next conversion from the start to fill anew.
  void release(bool whole);
  // What is kept now; null when nothing is.
  std::shared_ptr<const std::string> bytes() const;

 private:
  mutable std::mutex mu_;
  const size_t limit_;
  std::string filling_;
  std::shared_ptr<const std::string> complete_;
  bool claimed_ = false;
};

// A share's conversion, shared by its connections.
struct ConvertedShare {
  std::string path;
  MediaInfo media;
  Decision decision;
  std::function<void(std::string)> failed;  // ffmpeg's error, once per share

  std::atomic<int> running{0};
  std::atomic<bool> reported{false};
  KeptStart kept{KEPT_START_BYTES};

  // Hands a failure to `failed` unless one was handed already.
  void report(const std::string& message);
};

// A place among the conversions running, given back when dropped.
class ConversionSlot {
 public:
  // Nothing when MAX_CONVERSIONS already run.
  static std::optional<ConversionSlot> take(std::shared_ptr<ConvertedShare> share);
  ConversionSlot(ConversionSlot&& other) noexcept = default;
  ConversionSlot& operator=(ConversionSlot&& other) noexcept {
    std::swap(share_, other.share_);
    return *this;
  }
  ConversionSlot(const ConversionSlot&) = delete;
  ~ConversionSlot();

 private:
  explicit ConversionSlot(std::shared_ptr<ConvertedShare> share) : share_(std::move(share)) {}
  std::shared_ptr<ConvertedShare> share_;
};

// The answer to GET or HEAD of the converted media file of `files`.
Task<Reply> answer_stream(Exchange& ex, std::shared_ptr<const SharedFiles> files);

}  // namespace kc
