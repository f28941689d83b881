#pragma once
// Files read by descriptor: opened once, then read or sent in parts.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kc {

// A file opened for reading; closed when dropped.
class ReadOnlyFile {
 public:
  ReadOnlyFile() = default;
  explicit ReadOnlyFile(int descriptor) : fd_(descriptor) {}
  ReadOnlyFile(ReadOnlyFile&& o) noexcept;
  ReadOnlyFile& operator=(ReadOnlyFile&& o) noexcept;
  ~ReadOnlyFile() { close(); }

  bool is_open() const { return fd_ >= 0; }
  void close();
  int native_handle() const { return fd_; }

 private:
  int fd_ = -1;
};

// Why a file could not be opened.
enum class OpenFailure {
  None,
  Missing,           // nothing there, or no longer a regular file
  OutOfDescriptors,  // the process or the system has none left for now
  Other,
};

struct OpenedFile {
  ReadOnlyFile file;  // open when `failure` is None
  OpenFailure failure = OpenFailure::None;
  uint64_t size = 0;
  int64_t modified = 0;  // seconds since 1970 of the last change
};

// Opens a regular file for reading. Blocks on a slow disk; never on a FIFO
// that the path has turned into.
OpenedFile open_regular_file(const std::string& path);

// Reads up to `into.size()` bytes at `offset`; nothing when the read fails.
// Zero bytes: the file ends at `offset`.
std::optional<size_t> read_file_chunk(const ReadOnlyFile& file, uint64_t offset, std::span<char> into);

// Seconds since 1970 of the file's last change; nothing when it cannot be
// looked at.
std::optional<int64_t> file_modified_time(const std::string& path);

}  // namespace kc
