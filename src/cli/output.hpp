#pragma once
// What the read-only commands print on standard output.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "convert/decide.hpp"
#include "discover/device.hpp"
#include "resolve/resolve.hpp"
#include "screen/screen.hpp"

namespace kc {

// Writes to standard output and flushes, so lines show while we keep running;
// the error when the text cannot be written. Standard error is best effort.
Status write_out(std::string_view text);
void write_err(std::string_view text);

std::string device_line(const Device& d);
std::string device_list_text(const std::vector<Device>& devices, bool json);
std::string resolved_text(const Resolved& r, bool json);
std::string device_json_text(const Device& d);
std::string status_line(const ScreenStatus& s);
// What play says when the file is converted for the screen (no line break),
// `audio_codec` being the file's sound; empty for ConvertMode::None.
std::string conversion_line(const Decision& d, std::string_view audio_codec);
// "AC-3" for "ac3": how a codec is named to the user.
std::string codec_display_name(std::string_view codec);

Status print_device_list(const std::vector<Device>& devices, bool json);
Status print_resolved(const Resolved& r, bool json);
Status print_device_json(const Device& d);
Status print_status(const ScreenStatus& s);

}  // namespace kc
