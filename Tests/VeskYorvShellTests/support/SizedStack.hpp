// Runs a piece of work on a thread with a stack of a chosen size, as the
// shell's own worker threads have, so that a test sees the crash a deep
// recursion would cause there (the test thread's own stack may be larger).
#pragma once
#include <pthread.h>

#include <cstddef>
#include <functional>

namespace shelltest {

// False when the thread could not be made; the work has run when true.
inline bool onStackOf(std::size_t bytes, const std::function<void()>& work) {
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return false;
  if (::pthread_attr_setstacksize(&attr, bytes) != 0) {
    ::pthread_attr_destroy(&attr);
    return false;
  }
  auto* job = const_cast<std::function<void()>*>(&work);
  pthread_t thread;
  const int made = ::pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        (*static_cast<std::function<void()>*>(arg))();
        return nullptr;
      },
      job);
  ::pthread_attr_destroy(&attr);
  if (made != 0) return false;
  return ::pthread_join(thread, nullptr) == 0;
}

inline constexpr std::size_t kWorkerStack = 8u << 20;

}  // namespace shelltest
