#pragma once
// What a forked child undoes or tidies between fork and exec: shared by the
// process settings and the child launcher of platform/posix.

namespace kc {

// The default SIGPIPE disposition and the descriptor limit found at start,
// since both would otherwise be inherited. Only async-signal-safe calls.
void restore_child_process_settings();

// Closes the descriptors from `first` up to (not including) `end`. Only
// async-signal-safe calls.
void close_descriptors(unsigned first, unsigned end);

}  // namespace kc
