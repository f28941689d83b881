// How fast a conversion starts and runs, on media made here with ffmpeg:
//
//   sound only   1080p30 H.264 with AC-3 sound in MKV, the video copied and the
//                sound made AAC (what a Chromecast gets)
//   full         1080p30 HEVC Main 10 with AAC sound, made H.264 and AAC
//
//   bench_convert_speed [--seconds N] [--runs N]
//
// For each: the time from starting ffmpeg to the first byte of its output
// (the median of --runs starts, 5 by default), and the speed of a whole
// conversion of the N-second file (20 by default) as a multiple of real time
// (the median of --runs). Goals: first byte within 1.5 s, sound only at least
// 20 times real time, full at least 1.5 times. Exit status 0 when every goal
// is met, 3 when one is not, 1 when the benchmark cannot run. The test media
// are moving pictures with noise, so that the encoders have work to do; making
// them takes a minute or two.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "convert/conversion.hpp"
#include "convert/decide.hpp"
#include "convert/probe.hpp"
#include "platform/child_process.hpp"

namespace {

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Figures {
  double first_byte = 0;  // seconds
  double speed = 0;       // times real time
};

// Starts the conversion and reads it to its end, or only to its first byte.
kc::Task<kc::Result<double>> convert_once(const std::string& path, const kc::MediaInfo& media,
                                          const kc::Decision& decision, bool first_byte_only) {
  const auto start = kc::Clock::now();
  auto conversion = co_await kc::Conversion::start(path, media, decision, 0);
  if (!conversion) co_return std::move(conversion).error();
  for (;;) {
    auto piece = co_await conversion->next_piece(size_t{256} << 10);
    if (!piece) co_return std::move(piece).error();
    if (piece->empty() || first_byte_only) break;
  }
  co_return Seconds(kc::Clock::now() - start).count();
}

kc::Task<kc::Result<Figures>> measure(const std::string& path, const char* model, kc::ConvertMode expected, int runs) {
  auto probed = co_await kc::probe_media(path);
  if (!probed) co_return std::move(probed).error();
  if (!*probed) co_return kc::Error("ffprobe cannot read " + path);
  const kc::MediaInfo& media = **probed;
  const kc::Decision decision = kc::decide_for_cast(media, model);
  if (decision.mode != expected) co_return kc::Error("unexpected decision for " + path);

  std::vector<double> first, whole;
  for (int i = 0; i < runs; ++i) {
    auto f = co_await convert_once(path, media, decision, true);
    if (!f) co_return std::move(f).error();
    first.push_back(*f);
    auto w = co_await convert_once(path, media, decision, false);
    if (!w) co_return std::move(w).error();
    whole.push_back(media.duration / *w);
  }
  co_return Figures{median(first), median(whole)};
}

kc::Task<kc::Status> make(const fs::path& out, int seconds, std::vector<std::string> codecs) {
  std::vector<std::string> args{"-v",       "error",
                                "-nostdin", "-y",
                                "-f",       "lavfi",
                                "-i",       "testsrc2=size=1920x1080:rate=30,noise=alls=12:allf=t",
                                "-f",       "lavfi",
                                "-i",       "sine=frequency=440:sample_rate=48000:duration=3600",
                                "-t",       std::to_string(seconds),
                                "-ac",      "6"};
  args.insert(args.end(), codecs.begin(), codecs.end());
  args.push_back(out.string());
  auto run = co_await kc::run_program("ffmpeg", args, size_t{1} << 20);
  if (!run) co_return std::move(run).error();
  if (run->exit_status != 0) co_return kc::Error("ffmpeg could not make " + out.string() + ": " + run->err);
  co_return kc::Ok{};
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 20;
  int runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--seconds") seconds = std::max(2, std::atoi(argv[i + 1]));
    else if (opt == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  }
  const fs::path folder = fs::temp_directory_path() /
                          ("korvo-convert-bench-" + std::to_string(kc::Clock::now().time_since_epoch().count()));
  fs::create_directories(folder);
  const fs::path sound = folder / "h264_ac3.mkv";
  const fs::path full = folder / "hevc10.mkv";

  const int status = kc::run_main([&]() -> kc::Task<int> {
    std::printf("making %d s of 1080p30 test media...\n", seconds);
    std::fflush(stdout);
    // Named lists: GCC 12 compiles no braced list in a co_await statement (THREADS.md).
    std::vector<std::string> h264_ac3{"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-c:a", "ac3"};
    std::vector<std::string> hevc_aac{"-c:v",        "libx265",      "-preset",         "ultrafast", "-pix_fmt",
                                      "yuv420p10le", "-x265-params", "log-level=error", "-c:a",      "aac"};
    auto made = co_await make(sound, seconds, std::move(h264_ac3));
    if (made) made = co_await make(full, seconds, std::move(hevc_aac));
    if (!made) {
      std::fprintf(stderr, "%s\n", made.error().render().c_str());
      co_return 1;
    }
    auto s = co_await measure(sound.string(), "Chromecast", kc::ConvertMode::Sound, runs);
    auto f = co_await measure(full.string(), "Chromecast", kc::ConvertMode::All, runs);
    if (!s || !f) {
      std::fprintf(stderr, "%s\n", (!s ? s.error() : f.error()).render().c_str());
      co_return 1;
    }
    std::printf("%-12s %16s %14s\n", "", "first byte (s)", "x real time");
    std::printf("%-12s %16.3f %14.1f   goals: 1.5 s, 20x\n", "sound only", s->first_byte, s->speed);
    std::printf("%-12s %16.3f %14.1f   goals: 1.5 s, 1.5x\n", "full", f->first_byte, f->speed);
    const bool met = s->first_byte <= 1.5 && f->first_byte <= 1.5 && s->speed >= 20 && f->speed >= 1.5;
    co_return met ? 0 : 3;
  });
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return status;
}
