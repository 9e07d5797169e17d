#pragma once
// Work split in two, the second half on a thread of its own: for the few
// passes over a whole vault that a start waits on (a stat per note, an entry
// per note), where the machine's second core halves the wait.
#include <cstddef>
#include <system_error>
#include <thread>

namespace corvane {

// Calls f(from, to) over [0, count): for a small count (or when no thread can
// be started) in one call on this thread, else in two halves at once. Both
// halves have ended when this returns. f must not throw.
template <class F>
void forHalves(size_t count, size_t oneThreadUpTo, F&& f) {
  if (count <= oneThreadUpTo) {
    f(size_t{0}, count);
    return;
  }
  const size_t half = count / 2;
  std::thread other;
  try {
    other = std::thread([&f, half, count] { f(half, count); });
  } catch (const std::system_error&) {
    f(size_t{0}, count);  // no thread to be had: all of it here
    return;
  }
  f(size_t{0}, half);
  other.join();
}

// Runs `a` on a thread of its own and `b` on this one; both have ended when
// this returns (`a` on this thread when no thread can be started). Neither
// may throw.
template <class A, class B>
void bothAtOnce(A&& a, B&& b) {
  std::thread other;
  try {
    other = std::thread([&a] { a(); });
  } catch (const std::system_error&) {
    a();
    b();
    return;
  }
  b();
  other.join();
}

}  // namespace corvane
