/*
 * Keeps the services behind a shared pointer swapped under the mutex: update edits a fresh copy
 * and publishes it, and current copies outside the lock.
 */
#include "records/settings_services.h"

namespace corvane::records {

SettingsServices SettingsServicesHub::current() const {
  std::shared_ptr<const SettingsServices> now;
  {
    std::lock_guard lock(mutex_);
    now = services_;
  }
  return *now;
}

void SettingsServicesHub::update(const std::function<void(SettingsServices&)>& edit) {
  std::lock_guard lock(mutex_);
  auto next = std::make_shared<SettingsServices>(*services_);
  edit(*next);
  services_ = std::move(next);
}

}  // namespace corvane::records
