// Linked into every test tool of the Windows build: standard input, output
// and error in binary mode, so that a line ends in a line feed alone, as the
// program's own output does and as the tests expect on every system.
#include <fcntl.h>
#include <io.h>

#include <cstdio>

namespace {

const bool binary_streams = [] {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  return true;
}();

}  // namespace
