// The session's display, from the environment a desktop session sets:
// DISPLAY for X, WAYLAND_DISPLAY for Wayland, and QT_QPA_PLATFORM when a Qt
// platform is chosen explicitly.
#include "platform/display.h"

#include <cstdlib>
#include <string_view>

namespace plat {

namespace {

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

}  // namespace

bool DisplayAvailable(std::string* reason) {
    // QT_QPA_PLATFORM: a list separated by ";", each with ":options".
    std::string platform = Env("QT_QPA_PLATFORM");
    platform = platform.substr(0, platform.find_first_of(";:"));
    const bool wayland = std::string_view(platform).substr(0, 7) == "wayland";
    if (!platform.empty() && platform != "xcb" && !wayland) return true;  // offscreen, vnc, ...
    if (wayland) {
        if (!Env("WAYLAND_DISPLAY").empty()) return true;
        *reason = "WAYLAND_DISPLAY is not set";
        return false;
    }
    if (!Env("DISPLAY").empty()) return true;
    *reason = "DISPLAY is not set";
    return false;
}

std::string DisplayName() {
    std::string display = Env("DISPLAY");
    return display.empty() ? Env("WAYLAND_DISPLAY") : display;
}

}  // namespace plat
