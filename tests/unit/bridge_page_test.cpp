// The player page built into the bridge: every file of web/, byte for byte,
// with its content type, and the answers for it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "bridge/page.hpp"

namespace kc {
namespace {

// Binary mode keeps the line endings as they are on disk, so these are the exact bytes the
// embedded copy must match. A file that cannot be opened yields an empty string.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(BridgePage, EveryWebFileIsEmbeddedUnchanged) {
  // Counts only the files that are served, so the size check at the end means the embedded set
  // holds exactly these files and nothing more.
  size_t on_disk = 0;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(KC_SOURCE_DIR) / "web")) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() == ".md") {
      // Markdown notes in web/ must not be reachable as page files.
      EXPECT_EQ(page_file("/" + name), nullptr) << "notes are not part of the page: " << name;
      continue;
    }
    ++on_disk;
    const PageFile* f = page_file("/" + name);
    ASSERT_NE(f, nullptr) << name;
    EXPECT_EQ(f->body, read_file(entry.path())) << name;
  }
  EXPECT_EQ(embedded_page_files().size(), on_disk);
}

TEST(BridgePage, PathsAndContentTypes) {
  const std::pair<std::string, std::string> cases[] = {
      {"/", "text/html; charset=utf-8"},
      {"/index.html", "text/html; charset=utf-8"},
      {"/app.js", "text/javascript; charset=utf-8"},
      {"/style.css", "text/css; charset=utf-8"},
  };
  for (const auto& [path, type] : cases) {
    const PageFile* f = page_file(path);
    ASSERT_NE(f, nullptr) << path;
    EXPECT_EQ(f->content_type, type) << path;
  }
  // "/" serves the same bytes as "/index.html".
  EXPECT_EQ(page_file("/")->body, page_file("/index.html")->body);
  // Paths match exactly: no case folding, no trailing or doubled slash, no dot segments, and no
  // "/web" prefix.
  for (std::string path :
       {"", "/README.md", "/web/index.html", "/../index.html", "/INDEX.HTML", "/index.html/", "/hello", "//index.html"})
    EXPECT_EQ(page_file(path), nullptr) << path;
}

TEST(BridgePage, Replies) {
  const PageFile& f = *page_file("/app.js");
  // true gives 200 with the body and the file's content type. false, further down, gives 405 with
  // an empty body and Allow: GET,HEAD.
  const Response ok = page_reply(f, true);
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.body, f.body);
  ASSERT_NE(ok.header("content-type"), nullptr);
  EXPECT_EQ(*ok.header("content-type"), "text/javascript; charset=utf-8");
  ASSERT_NE(ok.header("x-content-type-options"), nullptr);
  EXPECT_EQ(ok.header("access-control-allow-origin"), nullptr) << "the page's own origin needs none";

  const Response refused = page_reply(f, false);
  EXPECT_EQ(refused.status, 405u);
  EXPECT_TRUE(refused.body.empty());
  ASSERT_NE(refused.header("allow"), nullptr);
  EXPECT_EQ(*refused.header("allow"), "GET,HEAD");

  EXPECT_EQ(page_address(51711), "http://127.0.0.1:51711/");
}

}  // namespace
}  // namespace kc
