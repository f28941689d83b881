#pragma once
// Files read by handle: opened once, then read or sent in parts; paths in UTF-8.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kc {

// The system's name for an open file: a descriptor, or on Windows a HANDLE,
// held as a number; -1 (also Windows' INVALID_HANDLE_VALUE) is none.
using NativeFile = std::intptr_t;

// A file opened for reading; closed when dropped.
class ReadOnlyFile {
 public:
  ReadOnlyFile() = default;
  explicit ReadOnlyFile(NativeFile handle) : handle_(handle) {}
  ReadOnlyFile(ReadOnlyFile&& o) noexcept;
  ReadOnlyFile& operator=(ReadOnlyFile&& o) noexcept;
  ~ReadOnlyFile() { close(); }

  bool is_open() const { return handle_ != -1; }
  void close();
  NativeFile native_handle() const { return handle_; }

 private:
  NativeFile handle_ = -1;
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

// Paths as the program holds them, in UTF-8 text (as typed on the command
// line), and as the standard library's file functions take them. On Windows
// the standard library would read and write the text in the system's code
// page; invalid UTF-8 there gives replacement characters, not an exception.
std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& path);

// Whether `path` (UTF-8) names an existing regular file, links followed.
bool is_regular_file(const std::string& path);

// The last component of `path` (UTF-8), as the standard library splits it.
std::string file_name_of(const std::string& path);

}  // namespace kc
