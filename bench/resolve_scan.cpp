// Throughput of the page scans the resolver runs over a fetched page: the
// meta walk (og:title and the four media keys), the title tag, the video and
// source tags, and the playlist search. A plain 32 MiB page with the media at
// its very end, and pages built to trip up naive scans.
#include <algorithm>
#include <time.h>

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "resolve/page_scan.hpp"

namespace {

constexpr size_t MiB = size_t{1} << 20;

// Builds a page of at least `size` bytes from numbered item blocks, then appends an og:video meta
// tag, a video tag with a source and a script holding an escaped m3u8 URL, so every scan has to
// walk the whole page to reach its target.
std::string plain_page(size_t size) {
  std::string page =
      "<!doctype html><html><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width\">"
      "<meta property=\"og:site_name\" content=\"Example\">"
      "<meta name=\"description\" content=\"Videos &amp; more\">\n"
      "<title> A long page </title></head><body>\n";
  size_t i = 0;
  while (page.size() < size) {
    page += "<div class=\"item\"><a href=\"/watch?v=" + std::to_string(i) + "\">Item " + std::to_string(i) +
            "</a><img src=\"/thumb/" + std::to_string(i) +
            ".jpg\" alt=\"thumb\"><p>Lorem ipsum dolor sit amet, consectetur adipiscing elit, "
            "sed do eiusmod tempor incididunt ut labore.</p></div>\n";
    // The test also holds for i = 0, so the first item already gets a script; after that one comes
    // every 50 items.
    if (i % 50 == 0)
      page += "<script>window.cfg = {\"id\": " + std::to_string(i) +
              ", \"poster\": \"https:\\/\\/cdn.example\\/p.jpg\"};</script>\n";
    ++i;
  }
  page +=
      "<meta property=\"og:video\" content=\"/media/final.mp4\">"
      "<video controls><source src=\"/media/final.webm\"></video>"
      "<script>var hls = \"https:\\/\\/cdn.example\\/live\\/final.m3u8\";</script></body></html>";
  return page;
}

// Appends whole copies of `piece` until the size is reached, so the result can run past `size` by
// up to one piece; the reserve covers that overshoot.
std::string repeat(std::string_view piece, size_t size) {
  std::string page;
  page.reserve(size + piece.size());
  while (page.size() < size) page += piece;
  return page;
}

struct Scan {
  const char* name;
  std::function<size_t(std::string_view)> run;  // returns something to keep the work alive
};

const Scan SCANS[] = {
    {"meta (og:title + 4 keys)",
     [](std::string_view page) {
       // og:title goes first and the media keys are copied in after it, so the array holds exactly
       // 1 + std::size(kc::MEDIA_META_KEYS) keys.
       std::string_view keys[1 + std::size(kc::MEDIA_META_KEYS)] = {"og:title"};
       std::copy(std::begin(kc::MEDIA_META_KEYS), std::end(kc::MEDIA_META_KEYS), keys + 1);
       size_t n = 0;
       // Keys that were not found add 0, so the sum counts only the content that was found.
       for (const auto& v : kc::meta_contents(page, keys)) n += v ? v->size() : 0;
       return n;
     }},
    {"title tag",
     [](std::string_view page) {
       const auto t = kc::title_tag_text(page);
       return t ? t->size() : 0;
     }},
    {"video + source tags", [](std::string_view page) { return kc::video_tag_sources(page).size(); }},
    {"m3u8 in page",
     [](std::string_view page) {
       const auto m = kc::find_m3u8_in_page(page);
       return m ? m->size() : 0;
     }},
};

// CPU time of this thread: the figures stay readable on a busy machine.
double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Best of a few runs, in seconds.
double time_scan(const Scan& scan, std::string_view page, size_t& sink) {
  // The first round always replaces this starting value, so the result is the fastest of the five
  // rounds.
  double best = 1e9;
  for (int round = 0; round < 5; ++round) {
    const double start = thread_seconds();
    // Adding each result to `sink` makes the scan's output take part in main's return value.
    sink += scan.run(page);
    best = std::min(best, thread_seconds() - start);
  }
  return best;
}

}  // namespace

int main() {
  struct Page {
    const char* name;
    std::string text;
  };
  const size_t size = 32 * MiB;
  std::vector<Page> pages;
  pages.push_back({"plain 32 MiB, media at the end", plain_page(size)});
  // Each "<meta" is 5 bytes, so 5,000,000 bytes hold exactly 1,000,000 copies.
  pages.push_back({"a million \"<meta\" without \">\"", repeat("<meta", 5 * 1000 * 1000)});
  // The piece is 38 bytes, so 40,000,000 bytes take 1,052,632 whole copies, about a million.
  pages.push_back(
      {"a million meta tags never closed", repeat("<meta property=\"og:video\" content=\"/x\"", 40 * 1000 * 1000)});
  pages.push_back({"\".m3u8\" fragments", repeat(".m3u8", size)});
  pages.push_back({"\" x.m3u8.m3u8...\" (walks to the end)", " x" + repeat(".m3u8", size)});
  pages.push_back({"\"<\" only", std::string(size, '<')});
  pages.push_back({"\"<video\" and \"<source\" only", repeat("<video<source", size)});

  size_t sink = 0;
  double plain_per_mib = 0;
  std::printf("%-40s %-26s %10s %10s\n", "page", "scan", "ms", "MB/s");
  for (const Page& page : pages) {
    const double mib = static_cast<double>(page.text.size()) / MiB;
    double total = 0;
    for (const Scan& scan : SCANS) {
      const double secs = time_scan(scan, page.text, sink);
      total += secs;
      std::printf("%-40s %-26s %10.2f %10.0f\n", page.name, scan.name, secs * 1e3, page.text.size() / 1e6 / secs);
    }
    const double per_mib = total / mib;
    // The plain page is pushed first, so its time per MiB becomes the reference that each later
    // page's ratio is printed against.
    if (plain_per_mib == 0) plain_per_mib = per_mib;
    std::printf("%-40s %-26s %10.2f %10.0f   (%.2f ms/MiB, %.2fx plain)\n\n", page.name, "all scans", total * 1e3,
                page.text.size() / 1e6 / total, per_mib * 1e3, per_mib / plain_per_mib);
  }
  // Tying the exit code to `sink` keeps the scan results in use; the program exits with 0 unless
  // the total happens to equal 42.
  return sink == 42 ? 1 : 0;
}
