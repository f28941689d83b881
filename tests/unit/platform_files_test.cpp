#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "platform/files.hpp"

namespace kc {
namespace {

namespace fs = std::filesystem;

// A folder with a 10-byte file changed at T, a sub-folder, a file with a
// name beyond ASCII, and on Linux a FIFO.
class Files : public ::testing::Test {
 protected:
  static constexpr int64_t T = 784111777;
  static constexpr std::string_view ACCENTED = "été ✓.srt";

  void SetUp() override {
    dir = fs::temp_directory_path() / ("kc-files-" + std::to_string(std::random_device()()));
    ASSERT_TRUE(fs::create_directory(dir));
    std::ofstream(dir / "ten") << "0123456789";
    const auto at = std::chrono::sys_seconds(std::chrono::seconds(T));
    fs::last_write_time(dir / "ten", fs::file_time_type::clock::from_sys(at));
    fs::create_directory(dir / "folder");
    std::ofstream(dir / path_from_utf8(ACCENTED)) << "abc";
#ifndef _WIN32
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
#endif
  }
  void TearDown() override { fs::remove_all(dir); }

  // The UTF-8 text of a path in the folder, as the program holds paths.
  std::string in_dir(std::string_view name) const { return path_to_utf8(dir / path_from_utf8(name)); }

  fs::path dir;
};

TEST_F(Files, OpensOnlyRegularFiles) {
  const OpenedFile ten = open_regular_file(in_dir("ten"));
  EXPECT_EQ(ten.failure, OpenFailure::None);
  EXPECT_TRUE(ten.file.is_open());
  EXPECT_EQ(ten.size, 10u);
  EXPECT_EQ(ten.modified, T);

  // A FIFO must neither hang the open nor be served.
  const struct {
    const char* name;
    OpenFailure failure;
  } cases[] = {
      {"missing", OpenFailure::Missing},
      {"ten/below", OpenFailure::Missing},  // a file where a folder should be
      {"folder", OpenFailure::Missing},
#ifdef _WIN32
      {"NUL", OpenFailure::Missing},  // a device, wherever the path leads
#else
      {"fifo", OpenFailure::Missing},
#endif
  };
  for (const auto& c : cases) {
    const OpenedFile o = open_regular_file(in_dir(c.name));
    EXPECT_EQ(o.failure, c.failure) << c.name;
    EXPECT_FALSE(o.file.is_open()) << c.name;
  }
}

TEST_F(Files, ReadsChunksAtAnOffset) {
  const OpenedFile ten = open_regular_file(in_dir("ten"));
  char buf[4];
  EXPECT_EQ(read_file_chunk(ten.file, 3, buf), 4u);
  EXPECT_EQ(std::string(buf, 4), "3456");
  EXPECT_EQ(read_file_chunk(ten.file, 8, buf), 2u);
  EXPECT_EQ(read_file_chunk(ten.file, 10, buf), 0u);  // the end
  EXPECT_EQ(read_file_chunk(ReadOnlyFile(), 0, buf), std::nullopt);
}

TEST_F(Files, ModifiedTime) {
  EXPECT_EQ(file_modified_time(in_dir("ten")), T);
  EXPECT_EQ(file_modified_time(in_dir("missing")), std::nullopt);
}

// Paths are UTF-8 text whatever the system's code page.
TEST_F(Files, NamesBeyondAscii) {
  const std::string path = in_dir(ACCENTED);
  EXPECT_TRUE(is_regular_file(path));
  EXPECT_EQ(file_name_of(path), ACCENTED);
  const OpenedFile o = open_regular_file(path);
  EXPECT_EQ(o.failure, OpenFailure::None);
  EXPECT_EQ(o.size, 3u);
  EXPECT_FALSE(is_regular_file(in_dir("folder")));
  EXPECT_FALSE(is_regular_file(in_dir("missing")));
}

}  // namespace
}  // namespace kc
