// D-Bus helpers of the portal service: shortcut ids, error texts, vardict
// entries, and the task queue that runs on the event thread's main context.
#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "platform/linux/portal/portal_internal.h"

namespace corvane::platform::portal_detail {

std::string shortcutIdFor(int id) { return "hotkey-" + std::to_string(id); }

// Accepts only "hotkey-" followed by 1 to 6 ASCII digits, which keeps `id` within 999999 and so
// within `int`. For example, "hotkey-12" gives 12, while "hotkey-", "hotkey-1a" and
// "hotkey-1234567" give nullopt.
std::optional<int> hotkeyIdFor(std::string_view shortcutId) {
  constexpr std::string_view prefix = "hotkey-";
  if (shortcutId.substr(0, prefix.size()) != prefix) return std::nullopt;
  auto digits = shortcutId.substr(prefix.size());
  if (digits.empty() || digits.size() > 6) return std::nullopt;
  int id = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    id = id * 10 + (c - '0');
  }
  return id;
}

// Takes ownership of `error`. The remote-error prefix is stripped in place before the message is
// copied, and then the error is freed.
std::string errorText(GError* error) {
  if (!error) return "unknown error";
  g_dbus_error_strip_remote_error(error);
  std::string text = error->message;
  g_error_free(error);
  return text;
}

// Unlike `errorText`, this does not free `error`, so a caller can test it first and pass it to
// `errorText` afterwards.
bool isMissingError(GError* error) {
  if (!error) return false;
  return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
}

std::optional<std::string> stringEntry(GVariant* dict, const char* key) {
  if (!dict) return std::nullopt;
  // A null expected type returns the entry whatever its type. Any type other than a string or
  // object path yields nullopt, and the reference is released either way.
  GVariant* value = g_variant_lookup_value(dict, key, nullptr);
  if (!value) return std::nullopt;
  std::optional<std::string> text;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
    text = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  return text;
}

void ContextQueue::setRunning(bool running, std::thread::id thread) {
  std::lock_guard lock(mutex_);
  running_ = running;
  thread_ = thread;
  // Each new run bumps the generation. Sources left attached from an earlier run carry the old
  // number, so `current` rejects them and they drop their task unrun.
  if (running) ++generation_;
}

bool ContextQueue::current(uint64_t generation) const {
  std::lock_guard lock(mutex_);
  return running_ && generation == generation_;
}

void ContextQueue::post(Task task) { (void)attach(0, std::move(task), nullptr); }

TaskHandle ContextQueue::postDelayed(Duration delay, Task task) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  // Delays below 1 ms truncate to 0 and negative ones clamp to 0; both become an idle source. The
  // `cancelled` flag is shared by the returned handle and the pending entry.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
  (void)attach(ms < 0 ? 0 : static_cast<guint>(ms), std::move(task), cancelled);
  return TaskHandle(cancelled);
}

bool ContextQueue::runsTasksInCurrentSequence() const {
  std::lock_guard lock(mutex_);
  return running_ && std::this_thread::get_id() == thread_;
}

bool ContextQueue::attach(guint delayMs, Task task, std::shared_ptr<std::atomic<bool>> cancelled) {
  std::lock_guard lock(mutex_);
  if (!running_) return false;  // the task (and any waiter it holds) is released here
  // An idle source runs on the context's next iteration; a timeout source runs after `delayMs`.
  GSource* source = delayMs ? g_timeout_source_new(delayMs) : g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        auto* pending = static_cast<Pending*>(data);
        // The task runs only if it was not cancelled and the queue is still in the run that
        // attached it. The source is removed either way, so each post runs at most once.
        if ((!pending->cancelled || !pending->cancelled->load()) && pending->owner->current(pending->generation))
          pending->task();
        return G_SOURCE_REMOVE;
      },
      new Pending{std::move(task), std::move(cancelled), this, generation_}, [](gpointer data) { delete static_cast<Pending*>(data); });
  g_source_attach(source, context_);
  // After `g_source_attach` the context holds its own reference, so this one is dropped.
  g_source_unref(source);
  return true;
}

}  // namespace corvane::platform::portal_detail
