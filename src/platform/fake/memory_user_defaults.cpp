/*
 * An in-memory UserDefaults that keeps JSON values in a map by key, with each call under one mutex
 * so threads can share it; nothing is persisted.
 */
#include "platform/fake/memory_user_defaults.h"

#include <map>
#include <mutex>

#include "core/json.h"

namespace corvane::platform {

namespace {
class MemoryUserDefaults final : public UserDefaults {
 public:
  std::optional<Json> get(std::string_view key) const override {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::string(key));
    if (it == values_.end()) return std::nullopt;
    // Returns a copy of the stored value, so later writes never change it.
    return it->second;
  }
  Result<void> set(std::string_view key, Json value) override {
    std::lock_guard lock(mutex_);
    values_[std::string(key)] = std::move(value);
    return ok();
  }
  Result<void> remove(std::string_view key) override {
    std::lock_guard lock(mutex_);
    // Erasing a missing key is a no-op and still succeeds.
    values_.erase(std::string(key));
    return ok();
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Json> values_;
};
}  // namespace

std::shared_ptr<UserDefaults> makeMemoryUserDefaults() { return std::make_shared<MemoryUserDefaults>(); }

}  // namespace corvane::platform
