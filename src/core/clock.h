#pragma once
// Time is injected: code that expires, debounces or groups by day asks a Clock,
// so tests move time forward instead of sleeping.
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

namespace corvane {

using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class Clock {
 public:
  virtual ~Clock() = default;
  // Calendar time (for timestamps and day keys).
  virtual WallTime now() const = 0;
  // Monotonic time (for expiries, throttles and debounces).
  virtual MonoTime monotonicNow() const = 0;
};

// The real clocks of the machine.
Clock& systemClock();

// Milliseconds since 1970-01-01 UTC, truncated towards zero.
int64_t unixMillis(WallTime t);
double unixSeconds(WallTime t);
WallTime fromUnixSeconds(double seconds);

// ISO 8601 in UTC to the second, "2025-03-01T09:30:12Z" (the fraction is cut
// toward zero).
std::string isoUtcTimestamp(WallTime t);

// The local calendar time of an instant under the time zone as it is now set
// (a zone changed while the program runs is followed); nothing when the
// instant cannot be shown. The one way to ask: tzset and localtime_r run under
// one lock of ours, so the thread sanitizer sees their ordering (glibc's own
// lock is invisible to it).
std::optional<std::tm> localCalendarTime(std::time_t instant);

}  // namespace corvane
