#include "FailingAllocations.hpp"

#include <dlfcn.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// The runs waiting for the next accept and the next receive, the run under
// way, and whether it is under way on this thread.
std::atomic<int> waitingRun{0};
std::atomic<int> waitingReceiveRun{0};
std::atomic<int> failuresLeft{0};
thread_local bool failingHere = false;

void* allocate(std::size_t size) {
  if (failingHere) {
    int left = failuresLeft.load();
    while (left > 0 && !failuresLeft.compare_exchange_weak(left, left - 1)) {
    }
    if (left > 0) throw std::bad_alloc();
    failingHere = false;
  }
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

void* allocateQuietly(std::size_t size) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

namespace testsupport {

void failAllocationsHere(int run) {
  failuresLeft = run;
  failingHere = run > 0;
}

void failAllocationsAfterNextAccept(int run) { waitingRun = run; }

void failAllocationsAfterNextReceive(int run) { waitingReceiveRun = run; }

int allocationFailuresLeft() { return failuresLeft.load(); }

void endAllocationFailures() {
  waitingRun = 0;
  waitingReceiveRun = 0;
  failuresLeft = 0;
}

}  // namespace testsupport

// The replaceable forms that pair with each other; the aligned ones stay
// the library's own, new and delete alike.
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocateQuietly(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocateQuietly(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }

// The kernel's accept, which begins a run that waits for it on the thread
// that took the connection.
extern "C" int accept4(int fd, sockaddr* address, socklen_t* length, int flags) {
  using Accept = int (*)(int, sockaddr*, socklen_t*, int);
  static const auto next = reinterpret_cast<Accept>(::dlsym(RTLD_NEXT, "accept4"));
  const int taken = next(fd, address, length, flags);
  if (taken >= 0)
    if (const int run = waitingRun.exchange(0); run > 0) testsupport::failAllocationsHere(run);
  return taken;
}

// The kernel's receive, which begins a run that waits for it on the thread
// that received the bytes.
extern "C" ssize_t recvmsg(int fd, msghdr* message, int flags) {
  using Receive = ssize_t (*)(int, msghdr*, int);
  static const auto next = reinterpret_cast<Receive>(::dlsym(RTLD_NEXT, "recvmsg"));
  const ssize_t got = next(fd, message, flags);
  if (got > 0)
    if (const int run = waitingReceiveRun.exchange(0); run > 0) testsupport::failAllocationsHere(run);
  return got;
}
