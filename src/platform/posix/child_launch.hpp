#pragma once
// Starting a child with its standard output and error on pipes: shared by
// the programs run to their end and the ones read as a stream.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/readable_pipe.hpp>
// Boost 1.81's process v2 headers, with the std::filesystem switch on, lean on
// these without including them.
#include <boost/optional.hpp>
#include <boost/type_traits/is_constructible.hpp>
#include <boost/type_traits/remove_pointer.hpp>
#include <boost/process/v2.hpp>

#include "platform/runtime.hpp"

namespace kc {

struct LaunchedChild {
  std::optional<boost::process::v2::process> process;  // optional: a process has no empty state
  boost::system::error_code error;
};

// Starts `exe` with the null device as standard input and `out` and `err` as
// its other two streams; the process is tied to `runtime`. Blocks until the
// child has started: run it on the blocking pool.
LaunchedChild launch_child(const asio::any_io_executor& runtime, const std::filesystem::path& exe,
                           const std::vector<std::string>& args, asio::readable_pipe& out, asio::readable_pipe& err);

}  // namespace kc
