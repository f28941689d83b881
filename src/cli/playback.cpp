#include "cli/playback.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <optional>
#include <string_view>

#include "cli/cli.hpp"
#include "cli/output.hpp"
#include "cli/progress.hpp"
#include "discover/description.hpp"
#include "discover/discover.hpp"
#include "platform/files.hpp"
#include "platform/firewall.hpp"
#include "platform/terminal.hpp"
#include "platform/text.hpp"
#include "resolve/resolve.hpp"
#include "screen/screen.hpp"
#include "serve/share.hpp"
#include "serve/subtitles.hpp"

namespace kc {

Result<Device> pick_device(const std::vector<Device>& devices, const std::string& screen) {
  const std::string wanted = unicode_lower(screen);
  std::vector<std::string> ids, names;
  ids.reserve(devices.size());
  names.reserve(devices.size());
  for (const auto& d : devices) {
    ids.push_back(unicode_lower(d.id));
    names.push_back(unicode_lower(d.name));
  }
  for (size_t i = 0; i < devices.size(); ++i)
    if (ids[i] == wanted) return devices[i];
  for (size_t i = 0; i < devices.size(); ++i)
    if (names[i] == wanted) return devices[i];
  for (size_t i = 0; i < devices.size(); ++i)
    if (names[i].find(wanted) != std::string::npos) return devices[i];

  std::string found;
  for (size_t i = 0; i < devices.size(); ++i) {
    if (i) found += ", ";
    found += devices[i].name;
  }
  return Error("no device called \"" + screen + "\" answered. Found: " + found);
}

namespace {

// "a.b.c.d", each part 0 to 255 in decimal digits without a leading zero.
bool is_dotted_quad(std::string_view text) {
  for (int part = 0; part < 4; ++part) {
    const size_t dot = text.find('.');
    if ((part < 3) != (dot != std::string_view::npos)) return false;
    const std::string_view digits = text.substr(0, dot);
    if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0')) return false;
    int value = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    if (dot != std::string_view::npos) text.remove_prefix(dot + 1);
  }
  return true;
}

}  // namespace

std::optional<Device> cast_screen_at(const std::string& text) {
  const std::string_view all = text;
  std::string_view host = all;
  std::optional<std::string_view> port_text;
  boost::system::error_code ec;
  if (all.starts_with("[")) {
    const size_t close = all.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = all.substr(1, close - 1);
    const std::string_view rest = all.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(":")) return std::nullopt;
      port_text = rest.substr(1);
    }
    (void)asio::ip::make_address_v6(host, ec);
  } else {
    const size_t colon = all.find(':');
    if (colon != std::string_view::npos) {
      host = all.substr(0, colon);
      port_text = all.substr(colon + 1);
    }
    // Four decimal parts only, no shorthand forms and no leading zeros:
    // checked here, as Windows' address parser takes those forms too.
    if (!is_dotted_quad(host)) return std::nullopt;
    (void)asio::ip::make_address_v4(host, ec);
  }
  if (ec) return std::nullopt;
  uint16_t port = CAST_DEFAULT_PORT;
  if (port_text) {
    const auto p = parse_digits_u64(*port_text);
    if (!p || *p == 0 || *p > 65535) return std::nullopt;
    port = static_cast<uint16_t>(*p);
  }
  Device d;
  d.host = std::string(host);
  d.port = port;
  d.kind = DeviceKind::Chromecast;
  d.id = std::string(kind_text(d.kind)) + ":" + d.host + ":" + std::to_string(port);
  d.name = text;
  d.can_cast = true;
  return d;
}

Task<Result<Device>> find_device(std::string screen, uint64_t secs) {
  if (screen.starts_with("http://")) {
    HttpClient client;
    co_return co_await device_from_description(client, screen);
  }
  if (auto at = cast_screen_at(screen)) co_return std::move(*at);
  const std::vector<Device> devices = co_await discover_with_progress(secs);
  co_return pick_device(devices, screen);
}

namespace {

std::string file_title(const std::string& path) {
  std::string name = file_name_of(path);
  return is_valid_utf8(name) ? name : "Video";
}

// How long a screen may take to fetch before we suspect a firewall or a VPN.
constexpr std::chrono::seconds FETCH_HINT_AFTER{20};

// Says once, after a while, that the screen has not fetched `address`: the
// usual cause is a firewall or a VPN on this machine.
void hint_if_never_fetched(const FileShare& share, std::string address) {
  auto hint = [share, address = std::move(address)]() -> Task<void> {
    co_await sleep_for(FETCH_HINT_AFTER);
    if (share.fetched()) co_return;
    write_err("The screen has not fetched " + address +
              " yet. If it never does, a firewall or a VPN on this machine may be blocking it: " +
              firewall_advice(share.port) + ", or leave the VPN.\n");
  };
  asio::co_spawn(io(), std::move(hint), asio::detached);
}

}  // namespace

Task<Status> run_play(Options options) {
  const std::string& target = options.target;
  const std::string& screen_text = options.to;
  const uint64_t secs = options.discovery_secs;

  // A bad subtitle file is reported before any screen hears from us.
  std::optional<SubtitleFile> subtitles;
  if (auto subs_path = options.subs) {
    const auto read = [path = *subs_path] { return load_subtitle_file(path); };
    auto loaded = co_await run_blocking(read);
    if (!loaded) co_return loaded.error();
    subtitles = std::move(*loaded);
  }

  auto screen = co_await find_device(screen_text, secs);
  if (!screen) co_return screen.error();
  if (!can_open_screen(*screen)) subtitles.reset();  // nothing will be played to fetch them

  ShareRequest wanted;
  wanted.subtitles = std::move(subtitles);
  wanted.screen = ScreenEndpoint{screen->host, screen->port};
  if (options.port) wanted.port = *options.port;

  std::optional<FileShare> share;
  std::string url, mime, title;
  if (is_regular_file(target)) {
    wanted.path = target;
    auto shared = co_await kc::share(std::move(wanted));
    if (!shared) co_return shared.error();
    share.emplace(std::move(*shared));
    url = share->url;
    mime = mime_for_url(target);
    title = file_title(target);
  } else {
    auto resolved = co_await resolve_link(target);
    if (!resolved) co_return resolved.error();
    url = resolved->url;
    mime = resolved->mime;
    title = resolved->title;
    if (wanted.subtitles) {
      auto shared = co_await kc::share(std::move(wanted));
      if (!shared) co_return shared.error();
      share.emplace(std::move(*shared));
    }
  }
  if (options.title) title = *options.title;
  const bool with_subtitles = share && !share->webvtt_url.empty();

  Media media{std::move(url), std::move(mime), title, std::nullopt};
  if (with_subtitles) media.subtitles = MediaSubtitles{share->subtitle_name, share->webvtt_url, share->subrip_url};
  auto opened = co_await open_screen(*screen);
  if (!opened) {
    if (opened.error().kind == ScreenErrorKind::Airplay) {
      co_return Error(screen->name +
                      " is an AirPlay device; cast to it from the system picker "
                      "(Safari or the macOS menu bar) for now");
    }
    co_return std::move(opened).error().error;
  }
  Screen& tv = **opened;
  // The address the screen fetches first, for the hint.
  std::string fetched_first = share ? share->url : "";
  if (fetched_first.empty() && media.subtitles) fetched_first = tv.subtitles_fetched(*media.subtitles);
  if (auto played = co_await tv.play(std::move(media)); !played) co_return played;

  write_out("Playing \"" + title + "\" on " + screen->name + ".\n");
  if (share) {
    write_out("Sharing the file from this machine. Leave this running until it finishes (Ctrl-C to stop).\n");
    if (stderr_is_terminal()) hint_if_never_fetched(*share, fetched_first);
    // A server that dies while the screen may still be reading is a failure.
    co_return co_await share->wait();
  }
  co_return Ok{};
}

Task<Status> run_control(Options options) {
  const std::string& screen_text = options.to;
  const uint64_t secs = options.discovery_secs;
  auto screen = co_await find_device(screen_text, secs);
  if (!screen) co_return screen.error();

  uint64_t position = 0;
  if (options.command == Command::Seek) {
    if (!options.seek_to) throw UsageError();
    position = *options.seek_to;
  }

  auto opened = co_await open_screen(*screen);
  if (!opened) {
    if (opened.error().kind == ScreenErrorKind::Airplay) {
      co_return Error(screen->name + " is an AirPlay device; control it from the system picker");
    }
    co_return std::move(opened).error().error;
  }
  Screen& tv = **opened;
  Status done;
  switch (options.command) {
    case Command::Stop: done = co_await tv.stop(); break;
    case Command::Seek: done = co_await tv.seek(position); break;
    case Command::Resume: done = co_await tv.resume(); break;
    case Command::Pause: done = co_await tv.pause(); break;
    default: {
      auto status = co_await tv.status();
      if (!status) {
        if (status.error().kind == ScreenErrorKind::Unsupported) co_return Error("status is DLNA-only for now");
        co_return std::move(status).error().error;
      }
      print_status(*status);
    }
  }
  if (!done) co_return done;
  write_out(std::string(command_word(options.command)) + ": ok\n");
  co_return Ok{};
}

}  // namespace kc
