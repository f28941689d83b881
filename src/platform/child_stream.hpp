#pragma once
// Another program whose standard output is read as it comes, for as long as
// the reader wants it.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/runtime.hpp"

namespace kc {

class ChildStream {
 public:
  // Starts `name` from the executable search path with `args`, as
  // run_program does (no shell, the null device as standard input, nothing
  // of ours inherited, the process settings found at start). The last
  // `error_limit` bytes of its standard error are kept. Fails when the
  // program is not found or cannot be started.
  static Task<Result<std::unique_ptr<ChildStream>>> start(std::string name, std::vector<std::string> args,
                                                          size_t error_limit);

  // Ends the child if it still runs; it is reaped on the runtime, so dropping
  // the reader never waits.
  ~ChildStream();
  ChildStream(const ChildStream&) = delete;
  ChildStream& operator=(const ChildStream&) = delete;

  // Reads what the child has written, at most `size` bytes, waiting without
  // holding a runtime thread. 0 when its output has ended. One read at a time.
  Task<Result<size_t>> read_some(char* data, size_t size);

  // Waits until the child has ended and closed its standard error; its exit
  // status, not 0 when a signal ended it.
  Task<int> finish();

  // The kept end of the child's standard error, as far as it has been read.
  std::string error_output() const;

  struct State;
  explicit ChildStream(std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kc
