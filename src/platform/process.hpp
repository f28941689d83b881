#pragma once
// Process-wide settings made once at program start, before any thread runs,
// and the program's arguments.
#include <string>
#include <vector>

namespace kc {

// A peer that goes away must never end the process: writes to a closed
// socket or pipe fail with EPIPE instead of raising SIGPIPE. Covers the
// writes that cannot ask for that per call (sendfile, libraries). Windows
// has no such signal: there such a write fails with an error of its own.
void ignore_broken_pipe_signal();

// Raises the soft limit on open descriptors to the hard limit, so that many
// idle clients do not starve the servers. Remembers the limit it found, which
// a child process gets back. Windows sets no such limit on handles and
// sockets: there it does nothing.
void raise_open_file_limit();

// The arguments after the program's name, as UTF-8 text. On Windows they are
// read from the system's UTF-16 command line, whatever the code page.
std::vector<std::string> program_arguments(int argc, char** argv);

}  // namespace kc
