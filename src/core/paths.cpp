/*
 * Resolves the folders the program reads and writes from environment variables, with fixed names
 * under the home directory as fallbacks. Every home-based path goes through homeDirectory, so
 * changing HOME moves all of them. XDG_DATA_HOME, XDG_CONFIG_HOME and CORVANE_RESOURCE_DIR each
 * override only their own folder.
 */
#include "core/paths.h"

#include <cstdlib>

namespace corvane {

namespace {
const char* env(const char* name) {
  const char* v = std::getenv(name);
  // An empty variable counts as unset, so HOME set to nothing falls through to USERPROFILE.
  return (v && *v) ? v : nullptr;
}
}  // namespace

std::filesystem::path homeDirectory() {
  if (const char* h = env("HOME")) return h;
  if (const char* h = env("USERPROFILE")) return h;
  return ".";
}

std::filesystem::path dataDirectory() { return homeDirectory() / "Corvane"; }

std::filesystem::path applicationSupportDirectory() {
  if (const char* x = env("XDG_DATA_HOME")) return std::filesystem::path(x) / "Corvane";
  return homeDirectory() / ".local" / "share" / "Corvane";
}

std::filesystem::path configDirectory() {
  if (const char* x = env("XDG_CONFIG_HOME")) return std::filesystem::path(x) / "corvane";
  return homeDirectory() / ".config" / "corvane";
}

std::filesystem::path desktopDirectory() { return homeDirectory() / "Desktop"; }

}  // namespace corvane

namespace corvane {
std::filesystem::path executableResourceDirectory() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::filesystem::path("share") / "corvane";
  // From /usr/local/bin/corvane this gives /usr/local/share/corvane: the two parent steps drop the
  // file name and then bin.
  return (exe.parent_path().parent_path() / "share" / "corvane").lexically_normal();
}

std::filesystem::path bundledResourceDirectory() {
  if (const char* dir = env("CORVANE_RESOURCE_DIR")) return std::filesystem::path(dir);
  return executableResourceDirectory();
}
}  // namespace corvane
