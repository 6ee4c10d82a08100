/*
 * Decides whether a window can open by looking at environment variables and, for X and Wayland,
 * trying a real connection. DisplayReachable accepts a chosen Qt platform outright, then tries
 * DISPLAY through xcb, then WAYLAND_DISPLAY as a Unix socket. Set treats an empty variable as
 * unset.
 */
#include "app/display_probe.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace halvorn {
namespace {

const char* Set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

bool XDisplayReachable(const char* display) {
  xcb_connection_t* connection = xcb_connect(display, nullptr);
  const bool reachable = xcb_connection_has_error(connection) == 0;
  xcb_disconnect(connection);  // also frees a connection in the error state
  return reachable;
}

bool WaylandReachable(const char* display) {
  std::string path = display;
  // Set never hands back an empty name, so front() is defined. A relative name such as "wayland-0"
  // is looked for under XDG_RUNTIME_DIR, and without that variable there is nowhere to look.
  if (path.front() != '/') {
    const char* runtime = Set("XDG_RUNTIME_DIR");
    if (runtime == nullptr) return false;
    path = std::string(runtime) + "/" + path;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path and its terminating NUL must both fit in sun_path, so a path exactly as long as
  // sun_path is refused.
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool reachable =
      connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return reachable;
}

}  // namespace

bool DisplayReachable() {
  if (Set("QT_QPA_PLATFORM") != nullptr) return true;
  if (const char* x = Set("DISPLAY"); x != nullptr && XDisplayReachable(x)) return true;
  if (const char* wayland = Set("WAYLAND_DISPLAY"); wayland != nullptr && WaylandReachable(wayland))
    return true;
  return false;
}

}  // namespace halvorn
