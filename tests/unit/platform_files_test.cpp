#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/files.hpp"

namespace kc {
namespace {

namespace fs = std::filesystem;

// A folder with a 10-byte file changed at T, a sub-folder, and a FIFO.
class Files : public ::testing::Test {
 protected:
  static constexpr int64_t T = 784111777;

  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kc-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    std::ofstream(dir / "ten") << "0123456789";
    const timeval times[2] = {{T, 0}, {T, 0}};
    ASSERT_EQ(::utimes((dir / "ten").c_str(), times), 0);
    fs::create_directory(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  }
  void TearDown() override { fs::remove_all(dir); }

  fs::path dir;
};

TEST_F(Files, OpensOnlyRegularFiles) {
  const OpenedFile ten = open_regular_file(dir / "ten");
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
      {"fifo", OpenFailure::Missing},
  };
  for (const auto& c : cases) {
    const OpenedFile o = open_regular_file(dir / c.name);
    EXPECT_EQ(o.failure, c.failure) << c.name;
    EXPECT_FALSE(o.file.is_open()) << c.name;
  }
}

TEST_F(Files, ReadsChunksAtAnOffset) {
  const OpenedFile ten = open_regular_file(dir / "ten");
  char buf[4];
  EXPECT_EQ(read_file_chunk(ten.file, 3, buf), 4u);
  EXPECT_EQ(std::string(buf, 4), "3456");
  EXPECT_EQ(read_file_chunk(ten.file, 8, buf), 2u);
  EXPECT_EQ(read_file_chunk(ten.file, 10, buf), 0u);  // the end
  EXPECT_EQ(read_file_chunk(ReadOnlyFile(), 0, buf), std::nullopt);
}

TEST_F(Files, ModifiedTime) {
  EXPECT_EQ(file_modified_time(dir / "ten"), T);
  EXPECT_EQ(file_modified_time(dir / "missing"), std::nullopt);
}

}  // namespace
}  // namespace kc
