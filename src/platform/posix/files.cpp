/*
 * Opens and reads files with POSIX calls. open_regular_file opens read-only, close-on-exec and
 * non-blocking, then uses fstat on that same descriptor to require a regular file and take its
 * size and modification time. Failures are sorted into missing, out of descriptors or other.
 * read_file_chunk reads at an offset with pread, so no shared file position is involved.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace kc {

void ReadOnlyFile::close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

OpenedFile open_regular_file(const std::string& path) {
  OpenedFile o;
  const auto failed = [&o](int err) {
    // ENOTDIR means a path component is not a directory, so the file named is missing as well.
    if (err == ENOENT || err == ENOTDIR) o.failure = OpenFailure::Missing;
    else if (err == EMFILE || err == ENFILE) o.failure = OpenFailure::OutOfDescriptors;
    else o.failure = OpenFailure::Other;
  };
  // O_NONBLOCK: should the path turn into a FIFO, opening it must not hang.
  ReadOnlyFile file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.is_open()) {
    failed(errno);
    return o;
  }
  struct stat st {};
  if (::fstat(static_cast<int>(file.native_handle()), &st) != 0) {
    failed(errno);
    return o;
  }
  if (!S_ISREG(st.st_mode)) {
    o.failure = OpenFailure::Missing;  // what is there now is not the file
    return o;
  }
  o.file = std::move(file);
  // The size comes from fstat on the open descriptor, so it matches the file being read even if
  // the path is replaced later.
  o.size = static_cast<uint64_t>(st.st_size);
  o.modified = st.st_mtim.tv_sec;
  return o;
}

std::optional<size_t> read_file_chunk(const ReadOnlyFile& file, uint64_t offset, std::span<char> into) {
  for (;;) {
    const ssize_t n =
        ::pread(static_cast<int>(file.native_handle()), into.data(), into.size(), static_cast<off_t>(offset));
    // 0 means the offset is at or past the end; a short count is returned as it is, not retried.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::nullopt;
  }
}

std::optional<int64_t> file_modified_time(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_mtim.tv_sec;
}

// File names are bytes here; UTF-8 is what they usually hold.
std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(std::string(text)); }

// No conversion is done: the path's bytes are returned as they are.
std::string path_to_utf8(const std::filesystem::path& path) { return path.string(); }

}  // namespace kc
