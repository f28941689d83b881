#pragma once
// Starting a child with its standard output and error on pipes the runtime
// can wait on: shared by the programs run to their end and the ones read as
// a stream.
#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace kc {

// Closes a handle when dropped.
class Owned {
 public:
  explicit Owned(HANDLE h = nullptr) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Owned(Owned&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Owned& operator=(Owned&&) = delete;
  ~Owned() {
    if (h_) CloseHandle(h_);
  }
  HANDLE get() const { return h_; }
  HANDLE release() { return std::exchange(h_, nullptr); }

 private:
  HANDLE h_;
};

struct Started {
  Owned process;
  Owned out;  // our ends of the pipes
  Owned err;
};

// `name` + ".exe" in a folder of PATH, or nothing.
std::optional<std::wstring> find_program(std::string_view name);

// The command line that hands the child `args` unchanged.
std::wstring command_line_of(const std::wstring& exe, const std::vector<std::string>& args);

// Starts the child with the null device as standard input; the handles it
// inherits are closed here once it has them. Blocks while the loader works:
// run it on the blocking pool.
Result<Started> start(const std::wstring& exe, std::wstring command_line);

}  // namespace kc
