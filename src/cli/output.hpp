#pragma once
// What the read-only commands print on standard output.
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "discover/device.hpp"
#include "platform/error.hpp"
#include "resolve/resolve.hpp"
#include "screen/screen.hpp"

namespace kc {

// Standard output could not be written. Thrown by write_out wherever the
// command is; the entry ends the command with this error.
struct OutputError : std::runtime_error {
  explicit OutputError(Error e) : std::runtime_error(e.message), error(std::move(e)) {}
  Error error;
};

// Writes to standard output and flushes, so lines show while we keep running.
// Throws OutputError when the text cannot be written.
void write_out(std::string_view text);
void write_err(std::string_view text);

std::string device_line(const Device& d);
std::string device_list_text(const std::vector<Device>& devices, bool json);
std::string resolved_text(const Resolved& r, bool json);
std::string device_json_text(const Device& d);
std::string status_line(const ScreenStatus& s);

void print_device_list(const std::vector<Device>& devices, bool json);
void print_resolved(const Resolved& r, bool json);
void print_device_json(const Device& d);
void print_status(const ScreenStatus& s);

}  // namespace kc
