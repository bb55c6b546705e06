// A small program the process tests start. It reports what it was given
// (signal mask, ignored signals, open descriptors, process group, working
// directory, environment) or behaves in one simple way on request.
//
//   report                 print the facts below, one per line, to stdout
//   write-fd <fd> <text>   write text to a descriptor it inherited, then report
//   exit <n>               print "out" to stdout, "err" to stderr, exit n
//   sleep <seconds>        sleep
//   ignore-term <seconds>  ignore SIGTERM, print "ready", sleep
//   kill-self <signal>     print "dying", then raise the signal
//   family <seconds>       fork a grandchild that sleeps; print its pid; sleep
//   detach <seconds>       fork a grandchild that sleeps holding stdout; print its pid; exit 0
//   ignore <sigs> <seconds>  ignore the comma-separated signal numbers, sleep
//   lifeline <fd> <seconds>  ignore SIGTERM, exit 0 once <fd> reaches end of file
//   flood <bytes> <stream>   write that many bytes of "x" to stdout or stderr, exit 0
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <unistd.h>

extern char** environ;

static std::string statusField(const char* name) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return "?";
  char line[512];
  std::string out = "?";
  std::size_t n = std::strlen(name);
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, name, n) == 0 && line[n] == ':') {
      const char* v = line + n + 1;
      while (*v == ' ' || *v == '\t') ++v;
      out = v;
      while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
      break;
    }
  }
  std::fclose(f);
  return out;
}

static void report() {
  std::printf("pid %d\n", static_cast<int>(getpid()));
  std::printf("pgid %d\n", static_cast<int>(getpgrp()));
  std::printf("sigblk %s\n", statusField("SigBlk").c_str());
  std::printf("sigign %s\n", statusField("SigIgn").c_str());
  DIR* d = opendir("/proc/self/fd");
  std::string fds;
  if (d) {
    int own = dirfd(d);
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      int fd = std::atoi(e->d_name);
      if (fd == own) continue;
      if (!fds.empty()) fds += ",";
      fds += e->d_name;
    }
    closedir(d);
  }
  std::printf("fds %s\n", fds.c_str());
  char cwd[4096];
  std::printf("cwd %s\n", getcwd(cwd, sizeof cwd) ? cwd : "?");
  for (char** e = environ; *e; ++e) std::printf("env %s\n", *e);
  std::fflush(stdout);
}

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "report";
  if (mode == "report") {
    report();
    return 0;
  }
  if (mode == "write-fd" && argc > 3) {
    int fd = std::atoi(argv[2]);
    ssize_t n = write(fd, argv[3], std::strlen(argv[3]));
    report();
    return n < 0 ? 9 : 0;
  }
  if (mode == "exit" && argc > 2) {
    std::printf("out\n");
    std::fflush(stdout);
    std::fprintf(stderr, "err\n");
    return std::atoi(argv[2]);
  }
  if (mode == "sleep" && argc > 2) {
    usleep(static_cast<useconds_t>(std::atof(argv[2]) * 1e6));
    return 0;
  }
  if (mode == "ignore-term" && argc > 2) {
    std::signal(SIGTERM, SIG_IGN);
    std::printf("ready\n");
    std::fflush(stdout);
    usleep(static_cast<useconds_t>(std::atof(argv[2]) * 1e6));
    return 0;
  }
  if (mode == "kill-self" && argc > 2) {
    std::printf("dying\n");
    std::fflush(stdout);
    raise(std::atoi(argv[2]));
    return 0;
  }
  if ((mode == "family" || mode == "detach") && argc > 2) {
    useconds_t us = static_cast<useconds_t>(std::atof(argv[2]) * 1e6);
    pid_t g = fork();
    if (g == 0) {
      usleep(us);
      _exit(0);
    }
    std::printf("grandchild %d\n", static_cast<int>(g));
    std::fflush(stdout);
    if (mode == "family") usleep(us);
    return 0;
  }
  if (mode == "ignore" && argc > 3) {
    std::string list = argv[2];
    for (std::size_t at = 0; at < list.size();) {
      std::size_t comma = list.find(',', at);
      if (comma == std::string::npos) comma = list.size();
      std::signal(std::atoi(list.substr(at, comma - at).c_str()), SIG_IGN);
      at = comma + 1;
    }
    usleep(static_cast<useconds_t>(std::atof(argv[3]) * 1e6));
    return 0;
  }
  if (mode == "lifeline" && argc > 3) {
    std::signal(SIGTERM, SIG_IGN);
    alarm(static_cast<unsigned>(std::atoi(argv[3])));
    char buf[64];
    while (read(std::atoi(argv[2]), buf, sizeof buf) > 0) {
    }
    return 0;
  }
  if (mode == "flood" && argc > 3) {
    long long left = std::atoll(argv[2]);
    int fd = std::string(argv[3]) == "stderr" ? 2 : 1;
    static char block[4096];
    std::memset(block, 'x', sizeof block);
    while (left > 0) {
      ssize_t n = write(fd, block, static_cast<std::size_t>(left < 4096 ? left : 4096));
      if (n <= 0) return 3;
      left -= n;
    }
    return 0;
  }
  std::fprintf(stderr, "unknown mode\n");
  return 2;
}
