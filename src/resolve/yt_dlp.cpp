// The yt-dlp fallback: run the program, read what it prints.
#include <string>
#include <vector>

#include "platform/child_process.hpp"
#include "text/text.hpp"
#include "resolve/page_scan.hpp"

namespace kc {

namespace {

constexpr std::string_view NOT_INSTALLED =
    "no playable video found on that page, and yt-dlp is not installed to dig deeper";

// What each of yt-dlp's streams may print: a title and a few addresses, with
// warnings before them. Past it the child is ended.
constexpr size_t YT_DLP_OUTPUT_LIMIT = size_t{1} << 20;

}  // namespace

std::vector<std::string_view> output_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t lf = text.find('\n');
    if (lf == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    std::string_view line = text.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(lf + 1);
  }
  return lines;
}

Result<Resolved> read_yt_dlp_output(int exit_status, std::string_view out, std::string_view err) {
  if (exit_status != 0) {
    // yt-dlp explains itself on the last line; warnings come before it.
    const std::string text = utf8_lossy(err);
    const auto lines = output_lines(text);
    const std::string_view last = lines.empty() ? std::string_view() : lines.back();
    return Error("no playable video found on that page (yt-dlp: " + std::string(last) + ")");
  }
  const std::string text = utf8_lossy(out);
  const auto lines = output_lines(text);
  const std::string title = lines.empty() ? "Video" : std::string(lines.front());
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].size() >= 4 && lines[i].starts_with("http")) {
      std::string url(lines[i]);
      std::string mime = mime_for_url(url);
      return Resolved{std::move(url), std::move(mime), title, "yt-dlp"};
    }
  }
  return Error("yt-dlp gave no link");
}

Task<Result<Resolved>> run_yt_dlp(std::string link) {
  std::vector<std::string> args = {
      "-f", "best[ext=mp4][acodec!=none][vcodec!=none]/best", "--no-playlist", "-g", "--print", "title", "--", link};
  // Whatever kept it from running, the user learns the one thing to do.
  auto run = co_await run_program("yt-dlp", std::move(args), YT_DLP_OUTPUT_LIMIT);
  if (!run) co_return Error(std::string(NOT_INSTALLED));
  if (run->over_limit)
    co_return Error("no playable video found on that page (yt-dlp printed more than " +
                    std::to_string(YT_DLP_OUTPUT_LIMIT >> 20) + " MiB)");
  co_return read_yt_dlp_output(run->exit_status, run->out, run->err);
}

}  // namespace kc
