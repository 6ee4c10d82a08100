// The backend tests run against umockdev testbeds, which need the umockdev preload library loaded
// before anything touches /sys, /dev or netlink. The executable therefore starts itself again with
// the library preloaded (what umockdev-wrapper does), so that ctest and a plain run both work.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char* kPreloadLibrary = "libumockdev-preload.so.0";
constexpr const char* kRestartedMarker = "HALVORN_UMOCKDEV_RESTARTED";

bool PreloadActive() {
  const char* preload = std::getenv("LD_PRELOAD");
  return preload != nullptr && std::strstr(preload, "libumockdev-preload") != nullptr;
}

std::string Joined(const char* first, const char* existing, char separator) {
  std::string value = first;
  if (existing != nullptr && *existing != '\0') value += separator + std::string(existing);
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  if (!PreloadActive()) {
    if (std::getenv(kRestartedMarker) != nullptr) {
      std::fprintf(stderr, "%s did not load; is umockdev installed?\n", kPreloadLibrary);
      return 1;
    }
    setenv("LD_PRELOAD", Joined(kPreloadLibrary, std::getenv("LD_PRELOAD"), ':').c_str(), 1);
    // AddressSanitizer insists on coming first in the library list; the preload comes before it.
    setenv("ASAN_OPTIONS",
           Joined("verify_asan_link_order=0", std::getenv("ASAN_OPTIONS"), ':').c_str(), 1);
    // ThreadSanitizer cannot follow umockdev's own hand-overs between threads.
    setenv(
        "TSAN_OPTIONS",
        Joined("suppressions=" HALVORN_UMOCKDEV_TSAN_SUPPRESSIONS, std::getenv("TSAN_OPTIONS"), ':')
            .c_str(),
        1);
    setenv(kRestartedMarker, "1", 1);
    execv("/proc/self/exe", argv);
    std::perror("execv /proc/self/exe");
    return 1;
  }
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
