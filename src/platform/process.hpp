#pragma once
// Process-wide settings made once at program start, before any thread runs,
// and undone in a child between fork and exec.

namespace kc {

// A peer that goes away must never end the process: writes to a closed
// socket or pipe fail with EPIPE instead of raising SIGPIPE. Covers the
// writes that cannot ask for that per call (sendfile, libraries).
void ignore_broken_pipe_signal();

// Raises the soft limit on open descriptors to the hard limit, so that many
// idle clients do not starve the servers. Remembers the limit it found.
void raise_open_file_limit();

// In a forked child just before exec: the default SIGPIPE disposition and the
// descriptor limit found at start, since both would otherwise be inherited.
// Only async-signal-safe calls.
void restore_child_process_settings();

// In a forked child: closes the descriptors from `first` up to (not
// including) `end`. Only async-signal-safe calls.
void close_descriptors(unsigned first, unsigned end);

}  // namespace kc
