// The shell's only log writer: one line per message appended to
// logs/shell.log under the app home. Never fails towards its caller, never
// blocks on another writer; any thread may call.
#pragma once
#include <string>
#include <string_view>
#include <sys/types.h>

namespace shell {

struct AppLog {
  // Appends "<ISO 8601 time> shell[<pid>] <message>" and a line feed. The
  // folder is created 0700 and the file 0600 when missing; an existing file is
  // only ever appended to, with the whole line in one write, so concurrent
  // writers (threads or processes) never split or overwrite each other's lines.
  // Before a line that would take the file past 10 MiB it is rotated as the
  // helper rotates its logs (shell.log.1, shell.log.2), so a page or a loop
  // that logs without end cannot fill the disk.
  static void write(std::string_view message);

  // Once set, nothing is written or created until resume(): the
  // command-line modes measure or remove the folder the log lives in.
  static void suppress();
  static bool suppressed();
  // Logs again: a mode run inside the app returned and the app goes on.
  static void resume();

  // <app home>/logs/shell.log.
  static std::string path();

  // The line as written, for a given time and process id.
  static std::string line(double unixSeconds, pid_t pid, std::string_view message);
};

}  // namespace shell
