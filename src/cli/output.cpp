/*
 * Formats what the commands print, as aligned text or as JSON, and writes it to standard output;
 * errors go to standard error. Text from the network is repaired to valid UTF-8 before it is shown
 * or measured. codec_display_name and conversion_line word the notice about converting a file for
 * a screen.
 */
#include "cli/output.hpp"

#include <array>
#include <utility>

#include "platform/console.hpp"
#include "text/json.hpp"
#include "text/text.hpp"

namespace kc {

namespace {

// Pads to `width` characters (scalar values); a longer text is never cut.
// Invalid UTF-8 (a name from the network) is repaired first, as in the JSON
// form, so that the count matches what the console shows.
void append_padded(std::string& out, std::string_view text, size_t width) {
  // Width is counted in scalar values of the repaired text, so an 11-character name in a 32-wide
  // column gets 21 spaces even when its characters take several bytes.
  const std::string valid = utf8_lossy(text);
  out += valid;
  const size_t len = utf8_length(valid);
  if (len < width) out.append(width - len, ' ');
}

}  // namespace

Status write_out(std::string_view text) { return write_stdout(text); }

void write_err(std::string_view text) { write_stderr(text); }

std::string device_line(const Device& d) {
  std::string line;
  // The columns are 11, 32 and 28 characters wide, then the id unpadded, so an overlong field
  // shifts the rest of its line.
  append_padded(line, kind_text(d.kind), 11);
  line += ' ';
  append_padded(line, d.name, 32);
  line += ' ';
  append_padded(line, d.model, 28);
  line += ' ';
  line += utf8_lossy(d.id);
  if (!d.can_cast) line += "  (listed; cast from the system picker)";
  line += '\n';
  return line;
}

std::string device_list_text(const std::vector<Device>& devices, bool json) {
  if (json) {
    // The JSON form is an array even when there are no devices; only the text form has a message
    // for an empty list.
    OrderedJson arr = OrderedJson::array();
    for (const auto& d : devices) arr.push_back(device_to_console_json(d));
    return to_pretty(arr) + "\n";
  }
  if (devices.empty()) return "No screens answered on this network.\n";
  std::string out;
  for (const auto& d : devices) out += device_line(d);
  return out;
}

std::string resolved_text(const Resolved& r, bool json) {
  if (json) {
    OrderedJson j = OrderedJson::object();
    j["url"] = r.url;
    j["mime"] = r.mime;
    j["title"] = r.title;
    j["via"] = r.via;
    return to_pretty(j) + "\n";
  }
  return r.url + "\n" + r.title + " (" + r.mime + ", via " + r.via + ")\n";
}

std::string device_json_text(const Device& d) { return to_pretty(device_to_console_json(d)) + "\n"; }

std::string status_line(const ScreenStatus& s) {
  return s.state + " " + std::to_string(s.position) + "s / " + std::to_string(s.duration) + "s\n";
}

std::string conversion_line(const Decision& d, std::string_view audio_codec) {
  switch (d.mode) {
    case ConvertMode::None: return "";
    case ConvertMode::Repackage:
      return std::string("Repackaging as ") + (d.container == OutputContainer::MpegTs ? "MPEG-TS" : "MP4") +
             " for this screen.";
    case ConvertMode::Sound:
      return "Converting the sound from " + codec_display_name(audio_codec) + " to AAC for this screen.";
    case ConvertMode::All:
      // AAC is named only when the source has an audio codec.
      return audio_codec.empty() ? "Converting to H.264 for this screen."
                                 : "Converting to H.264 and AAC for this screen.";
  }
  return "";
}

std::string codec_display_name(std::string_view codec) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kNames{{
      {"ac3", "AC-3"},
      {"eac3", "E-AC-3"},
      {"dts", "DTS"},
      {"truehd", "TrueHD"},
      {"aac", "AAC"},
      {"mp2", "MP2"},
      {"mp3", "MP3"},
      {"flac", "FLAC"},
      {"opus", "Opus"},
      {"vorbis", "Vorbis"},
      {"alac", "ALAC"},
      {"wmav2", "WMA"},
      {"wmapro", "WMA Pro"},
      {"h264", "H.264"},
  }};
  // Known codec names come first, then any pcm_ variant shows as PCM, then the name is
  // upper-cased: "pcm_s16le" gives PCM and "wmav1" gives WMAV1.
  for (const auto& [name, shown] : kNames)
    if (name == codec) return std::string(shown);
  if (codec.starts_with("pcm_")) return "PCM";
  return ascii_upper(codec);
}

Status print_device_list(const std::vector<Device>& devices, bool json) {
  return write_out(device_list_text(devices, json));
}
Status print_resolved(const Resolved& r, bool json) { return write_out(resolved_text(r, json)); }
Status print_device_json(const Device& d) { return write_out(device_json_text(d)); }
Status print_status(const ScreenStatus& s) { return write_out(status_line(s)); }

}  // namespace kc
