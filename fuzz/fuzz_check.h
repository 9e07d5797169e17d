#pragma once
// Shared by the fuzz targets: a broken invariant aborts with its name, and a
// private temporary home for targets whose code reads or writes files.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <unistd.h>

namespace corvane::fuzzing {

inline void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// HOME and the XDG folders point into one fresh folder for the whole run,
// removed at exit. It is in memory where the system offers that: some targets
// write (and sync) a file per input.
inline const std::filesystem::path& privateHome() {
  static const std::filesystem::path home = [] {
    // A plain buffer, still valid in the exit handler after the path is gone.
    static char dir[64];
    std::error_code ec;
    const bool shm = std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0;
    std::snprintf(dir, sizeof dir, "%s/corvane-fuzz-XXXXXX", shm ? "/dev/shm" : "/tmp");
    if (!::mkdtemp(dir)) std::abort();
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    });
    std::filesystem::path h = dir;
    ::setenv("HOME", h.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (h / ".local/share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (h / ".config").c_str(), 1);
    return h;
  }();
  return home;
}

}  // namespace corvane::fuzzing
