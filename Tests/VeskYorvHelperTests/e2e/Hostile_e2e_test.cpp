// The built helper against faulty and hostile peers: oversized and malformed
// requests, writers that were never admitted, a foreign program knocking in a
// loop, crashes in the middle of writing secrets, and requests that would
// flood the log.
#include "HelperProcess.hpp"

#include "IpcTransport.hpp"
#include "core/AppHome.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <dirent.h>
#include <set>
#include <sys/resource.h>

using namespace e2e;

namespace {

constexpr const char* kPing = "{\"ok\":true,\"v\":7}\n";
constexpr const char* kUnparseable = "{\"error\":\"unparseable request\",\"ok\":false,\"v\":7}\n";

struct HostileE2E : HelperE2EBase {
  HostileE2E() : HelperE2EBase("net.ombrel.vesk.yorv") {}

  std::string file(const std::string& name, const std::string& bytes) {
    const std::string path = world.root() + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  bool helperRuns() const { return helperProcess.pid > 0 && ::kill(helperProcess.pid, 0) == 0; }

  // Every file under `dir` (recursively), by path.
  static std::vector<std::string> filesUnder(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->is_regular_file(ec)) out.push_back(it->path().string());
    return out;
  }

  // A user id that owns no process now, picked per test process.
  static uid_t unusedUserID() {
    std::set<uid_t> used;
    for (const auto& proc : fs::directory_iterator("/proc")) {
      struct stat st{};
      if (::stat(proc.path().c_str(), &st) == 0) used.insert(st.st_uid);
    }
    uid_t uid = 1'900'000'000u + static_cast<uid_t>(::getpid() % 1'000'000);
    while (used.contains(uid)) ++uid;
    return uid;
  }

  static std::size_t fieldOfStatus(pid_t pid, const std::string& field) {
    std::string status = readAll("/proc/" + std::to_string(pid) + "/status");
    auto at = status.find(field + ":");
    if (at == std::string::npos) return 0;
    return std::stoull(status.substr(at + field.size() + 1)) * 1024;  // kB
  }
};

}  // namespace

TEST_F(HostileE2E, EightConcurrentFramesOfBracketsAreRefusedWithinBoundedMemory) {
  startHelper();
#if !defined(__SANITIZE_ADDRESS__)
  // An address-space cap (AddressSanitizer reserves far more than any cap).
  struct rlimit cap{2ull << 30, 2ull << 30};
  ASSERT_EQ(::prlimit(helperProcess.pid, RLIMIT_AS, &cap, nullptr), 0);
#endif
  const std::string brackets = file("brackets", std::string(16u << 20, '['));
  // Eight frames at the size limit through sanitized code take minutes of CPU
  // on a busy machine: the waits only guard against a hang.
  std::vector<pid_t> clients;
  for (int i = 0; i < 8; ++i)
    clients.push_back(start({world.shell(), "--wait", "600", "--raw-file", brackets}, world.environment(false), -1,
                            world.root() + "/out" + std::to_string(i), world.root() + "/err" + std::to_string(i)));
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(waitFor(clients[i], 900), 0) << readAll(world.root() + "/err" + std::to_string(i));
    EXPECT_EQ(readAll(world.root() + "/out" + std::to_string(i)), kUnparseable);
  }
  ASSERT_TRUE(helperRuns());
  // Each frame is held once while it is read and checked; building the
  // document it asks for would take more than a gigabyte per frame.
  EXPECT_LT(fieldOfStatus(helperProcess.pid, "VmHWM"), std::size_t{1} << 30);
  EXPECT_EQ(ask(world.shell(), {"ping"}).out, kPing);
}

TEST_F(HostileE2E, JoinedRepeatedAndOversizedRequestsGetAShortFailure) {
  startHelper();
  using namespace std::string_literals;
  for (const std::string& request : {"{\"v\":7,\"op\":\"ping\"}\0{\"v\":7,\"op\":\"shutdown\"}"s,
                                     R"({"v":7,"op":"ping","op":"shutdown"})"s,
                                     R"({"v":7,"op":"ping","client":"a","client":"b"})"s}) {
    auto answered = ask(world.shell(), {"--raw-file", file("request", request)});
    EXPECT_EQ(answered.out, kUnparseable) << answered.err;
  }
  ASSERT_TRUE(helperRuns());

  // A client name just under the frame limit, which a refusal repeats: the
  // sentence keeps only its start.
  const std::string name(platform::kIpcMaxFrame - 64, 'n');
  // (A frame at the size limit through sanitized code: the waits only guard against a hang.)
  auto echoed = ask(world.shell(), {"--wait", "600", "--raw-file", file("echo", R"({"v":7,"op":"mcp.register","client":")" + name + "\"}")}, 900);
  ASSERT_EQ(echoed.status, 0) << echoed.err;
  EXPECT_LT(echoed.out.size(), 1024u);
  auto r = reply(echoed);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "client unknown: " + std::string(200, 'n') + "\u2026");
  EXPECT_EQ(ask(world.shell(), {"ping"}).out, kPing);
}

// (A library.json that cannot be read at all keeps the helper from starting;
// this one appears while it runs.)
TEST_F(HostileE2E, ADeeplyNestedLibraryFileIsReportedUnreadableAndLeftAsItIs) {
  startHelper();
  const std::string library = world.appHome() + "/library.json";
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string text = R"({"mode":"managed","managedRoot":")" + world.appHome() +
                           R"(","state":{"state":"from-a-later-build","kept":)" + deep + "}}";
  std::ofstream(library, std::ios::binary) << text;
  for (int i = 0; i < 2; ++i) {
    auto status = reply(ask(world.shell(), {"status"}));
    ASSERT_TRUE(status.ok) << status.error.value_or("");
    ASSERT_TRUE(status.status);
    // The nested state was not taken in (nor copied, compared or written back).
    EXPECT_EQ(status.status->libraryState.reason().value_or("").find("from-a-later-build"), std::string::npos);
  }
  ASSERT_TRUE(helperRuns());
  EXPECT_EQ(readAll(library), text);
  // Where the app home reads the state, it says why it could not.
  auto state = helper::AppHome::readLibraryState(library);
  EXPECT_EQ(state.name(), "unknown");
  EXPECT_EQ(state.reason(), library + " is " + std::to_string(text.size()) +
                                " bytes and is not a library configuration this build can decode");
  EXPECT_EQ(readAll(library), text);
}

TEST_F(HostileE2E, WritersOtherThanTheAdmittedProcessAreRefusedAndClosed) {
  startHelper();
  const std::string outsider = world.outsider();
  auto inherited = ask(world.shell(), {"--foreign-child", outsider});
  ASSERT_EQ(inherited.status, 0) << inherited.err;
  EXPECT_EQ(inherited.out, "child: closed\nself: closed\n");

  if (::geteuid() == 0) {
    auto passed = ask(world.shell(), {"--pass-to-uid", "65534"});
    ASSERT_EQ(passed.status, 0) << passed.err;
    EXPECT_EQ(passed.out, "child: closed\nself: closed\n");
  }
  EXPECT_TRUE(waitForText(world.helperLog(), "came from another process", 10));
  EXPECT_EQ(ask(world.shell(), {"ping"}).out, kPing);
}

TEST_F(HostileE2E, AForeignProgramWithAHugeExecutableKnockingInALoopDelaysNoOne) {
  startHelper();
  // A copy of the client outside the bundle, grown (sparsely) past the size
  // any program of the bundle may have; touched before every knock so that no
  // earlier digest could be reused.
  const std::string outsider = world.outsider();
  ASSERT_EQ(::truncate(outsider.c_str(), static_cast<off_t>(600) << 20), 0);
  std::atomic<bool> knocking{true};
  std::atomic<int> knocks{0};
  std::thread knocker([&] {
    while (knocking) {
      ::utimensat(AT_FDCWD, outsider.c_str(), nullptr, 0);
      auto refused = run({outsider, "--socket", world.socketPath(), "--helper", world.helper(), "ping"},
                         world.environment(false), 30);
      if (refused.status == 4) ++knocks;
    }
  });
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ask(world.shell(), {"ping"}).out, kPing);
  knocking = false;
  knocker.join();
  EXPECT_GT(knocks.load(), 0);
  ASSERT_TRUE(helperRuns());
}

TEST_F(HostileE2E, CrashesWhileWritingSecretsLeaveNoStagingFileAndNoClearedValue) {
  const std::string store = world.home() + "/.local/share/" + world.bundleID() + ".keychain";
  std::vector<std::string> values;
  for (int i = 0; i < 8; ++i) {
    startHelper();
    const std::string value = "cleared-value-" + std::to_string(i) + "-7f3a";
    values.push_back(value);
    const char* op = i % 3 == 0 ? "secret.store" : i % 3 == 1 ? "provider.store" : "mcp.register";
    std::vector<std::string> args{world.shell()};
    if (i % 3 == 2) args.insert(args.end(), {"--client", "codex"});
    else args.insert(args.end(), {"--value", i % 3 == 1 ? "sk-" + value : value});
    args.push_back(op);
    pid_t asking = start(args, world.environment(false), -1, world.root() + "/ask.out", world.root() + "/ask.err");
    std::this_thread::sleep_for(std::chrono::milliseconds(i * 7));
    helperProcess.stop(SIGKILL, 10);
    helperProcess.closeSocket();
    waitFor(asking, 30);
  }
  // What a crash between writing and renaming leaves, planted by hand, and
  // files of other names that must stay.
  fs::create_directories(store);
  const std::vector<std::string> strays = {store + "/.tmp-0123456789abcdef",
                                           world.appHome() + "/run/.mcp-status.json.0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0.tmp",
                                           world.appHome() + "/.library.json.4242.ABCDEF01.tmp"};
  for (const auto& stray : strays) std::ofstream(stray) << values.front();
  const std::string kept = world.appHome() + "/run/.notes.tmp";
  std::ofstream(kept) << "kept";

  startHelper();
  for (const auto& stray : strays) EXPECT_FALSE(fs::exists(stray)) << stray;
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_TRUE(waitForText(world.helperLog(), "staging file(s) left by an earlier run", 10));
  for (const char* clear : {"secret.clear", "provider.clear"}) EXPECT_TRUE(reply(ask(world.shell(), {clear})).ok) << clear;
  reply(ask(world.shell(), {"--client", "codex", "mcp.revoke"}));

  for (const auto& dir : {world.appHome(), store})
    for (const auto& path : filesUnder(dir)) {
      const std::string name = fs::path(path).filename().string();
      EXPECT_FALSE(name.ends_with(".tmp") && name != ".notes.tmp") << path;
      EXPECT_FALSE(name.starts_with(".tmp-")) << path;
      const std::string bytes = readAll(path);
      for (const auto& value : values) EXPECT_EQ(bytes.find(value), std::string::npos) << path << " holds " << value;
    }
}

TEST_F(HostileE2E, ALargeValueAddsLittleToTheLogWhichRotatesAtItsBound) {
  startHelper();
  const std::string log = world.helperLog();
  const auto before = fs::file_size(log);
  // (A megabyte through sanitized code on a busy machine: the waits only guard against a hang.)
  auto released = ask(world.shell(),
                      {"--wait", "600", "--value-file", file("build", std::string(1u << 20, '9')), "update.release"}, 900);
  ASSERT_EQ(released.status, 0) << released.err;
  EXPECT_LT(fs::file_size(log) - before, 64u * 1024);
  EXPECT_TRUE(waitForText(log, "update.release requested over socket by build " + std::string(200, '9') + "\u2026", 300));

  // Close to the bound, the next line moves the log aside first.
  ASSERT_EQ(::truncate(log.c_str(), 10485760 - 16), 0);
  EXPECT_EQ(ask(world.shell(), {"--value", "8", "update.release"}).status, 0);
  ASSERT_TRUE(fs::exists(log + ".1"));
  EXPECT_EQ(fs::file_size(log + ".1"), 10485760u - 16);
  EXPECT_LT(fs::file_size(log), 4096u);
  EXPECT_NE(readAll(log).find("update.release requested over socket by build 8"), std::string::npos);
}

// The helper as an unprivileged user whose task limit leaves room for only a
// few more threads: idle connections beyond that are closed, the helper stays.
TEST_F(HostileE2E, IdleConnectionsBeyondTheTaskLimitAreClosedAndTheHelperStays) {
  if (::geteuid() != 0) GTEST_SKIP() << "running the helper as another user needs root; not covered in this run";
  // The task limit counts every task of the real user on the machine, and other
  // tests run children as nobody meanwhile: the helper and its clients run as a
  // user id no process has, so the room the limit leaves is this test's alone.
  const uid_t stranger = unusedUserID();
  for (const auto& entry : fs::recursive_directory_iterator(world.root()))
    (void)::lchown(entry.path().c_str(), stranger, 65534);
  (void)::lchown(world.root().c_str(), stranger, 65534);
  const std::string asStranger = "--reuid=" + std::to_string(stranger);
  std::vector<std::string> drop{"/usr/bin/setpriv", asStranger, "--regid=65534", "--clear-groups", "--"};

  auto startLimited = [&](std::optional<std::size_t> tasks) {
    helperProcess.listenFd = bindListeningSocket(world.socketPath());
    ASSERT_EQ(::chown(world.socketPath().c_str(), stranger, 65534), 0);
    std::vector<std::string> prefix;
    // Lowering one's own limit needs no privilege, unlike another process's.
    if (tasks) prefix = {"/usr/bin/prlimit", "--nproc=" + std::to_string(*tasks), "--"};
    prefix.insert(prefix.end(), drop.begin(), drop.end());
    const auto failed = helperProcess.start(world, {.prefix = prefix});
    ASSERT_FALSE(failed) << *failed;
  };
  auto tasksOfStranger = [&] {
    std::size_t tasks = 0;
    for (const auto& proc : fs::directory_iterator("/proc")) {
      const std::string name = proc.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      struct stat st{};
      if (::stat(proc.path().c_str(), &st) != 0 || st.st_uid != stranger) continue;
      std::error_code ec;
      for (auto it = fs::directory_iterator(proc.path() / "task", ec); !ec && it != fs::directory_iterator();
           it.increment(ec))
        ++tasks;
    }
    return tasks;
  };
  // A first start, unlimited, shows how many threads the idle helper has.
  const std::size_t others = tasksOfStranger();
  startLimited(std::nullopt);
  const std::size_t idle = tasksOfStranger() - others;
  helperProcess.stop(SIGKILL, 10);
  helperProcess.closeSocket();
  // Room for the idle helper, a client and three more threads.
  startLimited(others + idle + 1 + 3);

  auto asker = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = drop;
    argv.push_back(world.shell());
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, world.environment(false));
  };
  auto holding = asker({"--hold", "12", "ping"});
  EXPECT_EQ(holding.out.rfind("held ", 0), 0u) << holding.out << holding.err;
  EXPECT_NE(holding.out, "held 12\n" + std::string(kPing));  // not all of them could be served
  ASSERT_TRUE(helperRuns()) << readAll(RunningHelper::errFile(world));
  EXPECT_TRUE(waitForText(world.helperLog(), "no thread for it", 10));
  EXPECT_EQ(asker({"ping"}).out, kPing);
}
