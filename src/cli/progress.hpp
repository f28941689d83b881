#pragma once
// The line on standard error that shows a discovery run at work.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discover/device.hpp"
#include "platform/runtime.hpp"

namespace kc {

// Runs `discover(secs)`. While it runs, and only when standard error is a
// terminal, one line there tells the time left and how many screens have
// answered; it is erased before this returns. The result is discover's own.
Task<std::vector<Device>> discover_with_progress(uint64_t secs);

// "Looking for screens... 5s left, 2 answered so far"; "finishing" instead of
// the time once the listening windows are over (descriptions are still read).
std::string progress_text(std::optional<uint64_t> secs_left, size_t answered);

// Keeps one line of a terminal rewritten in place with carriage returns and
// spaces only, so it also works where escape sequences do not.
class StatusLine {
 public:
  // What to write to show `text` instead of what is shown; empty when nothing
  // changes. `columns` (0: unknown) cuts a text that would wrap, since a
  // wrapped line can no longer be erased.
  std::string show(std::string_view text, size_t columns = 0);
  // What to write to leave the line blank with the cursor at its start.
  std::string erase();

 private:
  std::string shown_;
};

}  // namespace kc
