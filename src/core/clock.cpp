/*
 * Implements Clock over the machine's system and steady clocks, and converts wall times to Unix
 * milliseconds and seconds, an ISO 8601 UTC string, and local calendar time.
 */
#include "core/clock.h"

#include <ctime>
#include <mutex>

namespace corvane {

namespace {
class SystemClock final : public Clock {
 public:
  WallTime now() const override { return std::chrono::system_clock::now(); }
  MonoTime monotonicNow() const override { return std::chrono::steady_clock::now(); }
};
}  // namespace

Clock& systemClock() {
  // Never destroyed: work still running on background queues at exit may ask
  // for the time after static destructors have run.
  static SystemClock* clock = new SystemClock;
  return *clock;
}

int64_t unixMillis(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

double unixSeconds(WallTime t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

std::string isoUtcTimestamp(WallTime t) {
  // Dividing the truncated milliseconds drops the fraction before gmtime_r sees the seconds.
  std::time_t seconds = static_cast<std::time_t>(unixMillis(t) / 1000);
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  char buffer[32];
  // 32 bytes hold the 20 characters of a four-digit-year timestamp plus its terminator.
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buffer;
}

std::optional<std::tm> localCalendarTime(std::time_t instant) {
  static std::mutex zoneMutex;
  std::lock_guard lock(zoneMutex);
  ::tzset();
  std::tm local{};
  if (::localtime_r(&instant, &local) == nullptr) return std::nullopt;
  return local;
}

WallTime fromUnixSeconds(double seconds) {
  // duration_cast truncates toward zero to the system clock's tick.
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::duration<double>(seconds)));
}

}  // namespace corvane
