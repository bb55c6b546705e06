// A named pipe put where a reader expects a file, and a bounded wait for that
// reader. A reader that blocks on the pipe is let go again (a writer opens and
// closes it), so a test that finds the fault fails instead of hanging.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace testsupport {

inline bool makeNamedPipe(const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

// Runs `read` on a thread of its own; true when it came back within a second.
// When it did not, the pipe at `pipe` gets a writer that opens and closes it,
// which ends a blocked open or read, and the thread is joined before the
// answer, so nothing `read` uses outlives the call.
inline bool answersWithinASecond(const std::string& pipe, const std::function<void()>& read) {
  std::promise<void> done;
  auto finished = done.get_future();
  std::thread reader([&] {
    read();
    done.set_value();
  });
  const bool inTime = finished.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
  while (finished.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    // Opening for writing without blocking succeeds once the reader holds the
    // pipe open (or waits in its open); closing it is the end of the data.
    int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  }
  reader.join();
  return inTime;
}

}  // namespace testsupport
