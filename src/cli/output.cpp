#include "cli/output.hpp"

#include <cstdio>

#include "platform/json.hpp"
#include "platform/text.hpp"

namespace kc {

namespace {

// Pads to `width` characters (scalar values); a longer text is never cut.
void append_padded(std::string& out, std::string_view text, size_t width) {
  out.append(text);
  const size_t len = utf8_length(text);
  if (len < width) out.append(width - len, ' ');
}

}  // namespace

void write_out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void write_err(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::string device_line(const Device& d) {
  std::string line;
  append_padded(line, d.kind, 11);
  line += ' ';
  append_padded(line, d.name, 32);
  line += ' ';
  append_padded(line, d.model, 28);
  line += ' ';
  line += d.id;
  if (!d.can_cast) line += "  (listed; cast from the system picker)";
  line += '\n';
  return line;
}

std::string device_list_text(const std::vector<Device>& devices, bool json) {
  if (json) {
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

std::string status_line(const DlnaStatus& s) {
  return s.state + " " + std::to_string(s.position) + "s / " + std::to_string(s.duration) + "s\n";
}

void print_device_list(const std::vector<Device>& devices, bool json) { write_out(device_list_text(devices, json)); }
void print_resolved(const Resolved& r, bool json) { write_out(resolved_text(r, json)); }
void print_device_json(const Device& d) { write_out(device_json_text(d)); }
void print_status(const DlnaStatus& s) { write_out(status_line(s)); }

}  // namespace kc
