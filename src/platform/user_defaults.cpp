/*
 * Adds typed reads over the store's virtual get and keeps one process-wide hook, guarded by its
 * own mutex, for damage reports.
 */
#include "platform/user_defaults.h"

#include <mutex>

#include "core/json.h"

namespace corvane::platform {

bool UserDefaults::getBool(std::string_view key, bool fallback) const {
  auto v = get(key);
  // A missing key or another JSON type, like the string "true", yields the fallback.
  return (v && v->is_boolean()) ? v->get<bool>() : fallback;
}

std::optional<std::string> UserDefaults::getString(std::string_view key) const {
  auto v = get(key);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

namespace {
std::mutex& damageHookMutex() {
  static std::mutex m;
  return m;
}
std::function<void(const std::string&)>& damageHook() {
  static auto* hook = new std::function<void(const std::string&)>();
  return *hook;
}
}  // namespace

void setUserDefaultsDamageHook(std::function<void(const std::string& message)> hook) {
  std::lock_guard lock(damageHookMutex());
  damageHook() = std::move(hook);
}

void reportDamagedUserDefaults(const std::string& message) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(damageHookMutex());
    // Copied under the lock and called outside it, so a hook may reinstall itself without
    // deadlock.
    hook = damageHook();
  }
  if (hook) hook(message);
}

}  // namespace corvane::platform
