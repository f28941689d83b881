#pragma once
// The addresses that are ours to choose: where our player page lives and which
// page origins may call the bridge. Kept together so a rename touches one file.
#include <array>
#include <string_view>

namespace kc {

// Our web player page; its origin is the first allowed origin below.
inline constexpr std::string_view PLAYER_PAGE_ADDRESS = "https://korvocast.example/player/";

// The site's bare domain and the word our desktop wrapper uses both as its
// URL scheme and as its localhost host label.
inline constexpr std::string_view SITE_DOMAIN = "korvocast.example";
inline constexpr std::string_view WRAPPER_WORD = "korvocast";

// Exact page origins that may use the bridge.
inline constexpr std::array<std::string_view, 5> ALLOWED_ORIGINS = {
    "https://korvocast.example",  "https://www.korvocast.example", "korvocast://localhost",
    "http://korvocast.localhost", "https://korvocast.localhost",
};

// Pages served by a developer from this machine.
inline constexpr std::array<std::string_view, 2> LOOPBACK_ORIGIN_PREFIXES = {
    "http://localhost:",
    "http://127.0.0.1:",
};

// Preview builds of the player page at its hosting service are named
// "https://<build>--korvo-player.pages.example".
inline constexpr std::string_view PREVIEW_ORIGIN_SUFFIX = "--korvo-player.pages.example";

}  // namespace kc
