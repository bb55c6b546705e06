#include "sources/WorkerLaunch.hpp"

#include "runtime/RuntimeStop.hpp"
#include "service/RuntimeTesting.hpp"
#include "support/StagedPayload.hpp"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

using helper::ReadyLines;
using helper::WaitOutcome;
using helper::WorkerLaunch;
using yorv::YorvRole;

namespace {

struct Fed {
  bool ready = false;
  std::vector<std::string> stray;
};

// Passes the chunks to a single ReadyLines, as successive reads would, and stops once it reports
// ready. Text left unfinished by one chunk stays in that object for the next.
Fed feed(const std::vector<std::string>& chunks) {
  ReadyLines lines;
  Fed out;
  for (const auto& c : chunks) {
    if (lines.feed(c, [&](const std::string& l) { out.stray.push_back(l); })) {
      out.ready = true;
      break;
    }
  }
  return out;
}

}  // namespace

// A line counts only when it has an end and equals "ready" after trimming; other non-empty lines
// are handed to the callback as stray.
TEST(ReadyLines, Table) {
  struct Row {
    std::vector<std::string> chunks;
    bool ready;
    std::vector<std::string> stray;
  };
  const std::string nbsp = "\u00A0", emSpace = "\u2003";
  // Matching is exact, so "Ready" and "ready." are stray. A stray line is cut for display, from
  // 130 characters to 120, and an invalid byte becomes the replacement character instead of
  // spoiling the line.
  const std::vector<Row> rows = {
      {{"ready\n"}, true, {}},
      {{"ready\nand more text"}, true, {}},
      {{"ready"}, false, {}},                       // no line end yet
      {{"rea", "dy", "\n"}, true, {}},
      {{"  ready\t\n"}, true, {}},
      {{nbsp + "ready" + emSpace + "\r\n"}, true, {}},
      {{"ready\r\n"}, true, {}},
      {{"ready\r"}, true, {}},
      {{"ready\u2028"}, true, {}},
      {{"ready\u0085"}, true, {}},
      {{"Ready\nready.\nready\n"}, true, {"Ready", "ready."}},
      // CR LF split over two reads is one line end, not an empty stray line.
      {{"starting\r", "\nready\n"}, true, {"starting"}},
      {{"warming up\n", "ready\n"}, true, {"warming up"}},
      {{std::string(130, 'x') + "\n"}, false, {std::string(120, 'x')}},
      // Over 4096 bytes without an end are dropped; the rest up to its end is a stray line.
      {{std::string(5000, 'y'), "tail\nready\n"}, true, {"tail"}},
      // A multi-byte character split across reads is kept whole.
      {{"caf\xC3", "\xA9\nready\n"}, true, {"caf\u00E9"}},
      {{"bad \xFF byte\nready\n"}, true, {"bad \uFFFD byte"}},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Fed got = feed(rows[i].chunks);
    EXPECT_EQ(got.ready, rows[i].ready) << "row " << i;
    EXPECT_EQ(got.stray, rows[i].stray) << "row " << i;
  }
}

TEST(WorkerLaunch, SourcesLineShowsADashForEverySourceNotApproved) {
  helper::ApprovedSources sources;
  EXPECT_EQ(WorkerLaunch::sourcesLine(sources),
            "ingest sources: claude=\u2014 codex=\u2014 claude_desktop=\u2014 droid=\u2014 agy=\u2014");
  // Two sources are set and three left out, to show that the fixed order of the line holds and the
  // gaps keep their dash.
  sources.codexHome = "/h/.codex";
  sources.agyHome = "/h/agy";
  EXPECT_EQ(WorkerLaunch::sourcesLine(sources),
            "ingest sources: claude=\u2014 codex=/h/.codex claude_desktop=\u2014 droid=\u2014 agy=/h/agy");
}

namespace {

// A worker run on the stand-in ingest_worker.py from the source tree.
struct WorkerFixture : testsupport::RuntimeFixture {
  // Declared before the runtime, so it is destroyed after it; the resources callback below reads
  // this member.
  testsupport::StagedPayload payload;
  std::shared_ptr<helper::ServiceRuntime> runtime;
  WorkerLaunch* launch = nullptr;

  WorkerFixture() {
    std::filesystem::create_directories(scratch.appHome() + "/logs");
    auto env = environment();
    env.resources = [this] { return payload.resources(); };
    // Shortens the grace period so that ending a test does not wait long for a worker that is slow
    // to stop.
    env.timing.stopGrace[YorvRole::ingest] = 1;
    runtime = helper::ServiceRuntime::assemble(std::move(env));
    launch = runtime->family<WorkerLaunch>();
  }
  // Stops the worker on the queue before the members are destroyed, while the payload and scratch
  // folders still exist. It also runs after a failed start.
  ~WorkerFixture() {
    runtime->core().queue().sync([&] {
      helper::RuntimeStop stop(runtime->core());
      stop.stopSpecsLocked({helper::Plan::spec(YorvRole::ingest)}, "test over");
    });
  }
  // Blocks until the launch has finished, with the queue occupied all that time: the worker is
  // ready, has failed, or the wait was abandoned.
  helper::YorvResult<> start(double deadline) {
    return runtime->core().queue().syncResult([&] {
      return launch->startPortlessWorker(YorvRole::ingest, deadline, payload.python(),
                                         {payload.script("ingest_worker.py"), "--config-fd", "4", "--ready-fd", "5"},
                                         yorv::Json{{"app_home", scratch.appHome()}});
    });
  }
  // Not wrapped in a queue call, because the stop test polls it from a second thread while start()
  // occupies the queue.
  std::int32_t pid() { return runtime->core().pid(YorvRole::ingest); }
  bool channelsRecorded() {
    return runtime->core().queue().syncResult([&] {
      auto& q = runtime->core().queueState();
      return q.workerChannels.contains(YorvRole::ingest) && q.workerReadyChannels.contains(YorvRole::ingest);
    });
  }
};

}  // namespace

TEST(WorkerLaunch, StandInReadyAfterStrayLinesStaysRunningWithItsChannels) {
  WorkerFixture f;
  testsupport::StagedPayload::steer(f.scratch.appHome(), R"({"ingest_worker.py": {"stray": ["warming up"]}})");
  ASSERT_TRUE(f.start(20)) << "";
  EXPECT_GT(f.pid(), 0);
  EXPECT_TRUE(f.channelsRecorded());
  // An unexpected line is logged with its text, but does not fail the launch.
  EXPECT_TRUE(f.saw("ingest wrote warming up on its ready pipe, not \"ready\""));
}

TEST(WorkerLaunch, FailuresLeaveNoPidNoChannelAndNameTheOutcome) {
  struct Row {
    std::string control;
    double deadline;
    // Only selects which outcome to expect; the message itself is compared in full below.
    std::string begins;
  };
  // The worker that exits has a 20-second deadline it should not need, while the other two must
  // run into theirs, so it is 1 second. The last one writes "ready" without a line end, which
  // ReadyLines does not accept.
  const std::vector<Row> rows = {
      {R"({"exit_before_ready": "disk is full"})", 20, "ingest exited"},
      {R"({"never": true})", 1, "ingest did not"},
      {R"({"no_line_end": true, "delay": 0})", 1, "ingest did not"},
  };
  for (const auto& row : rows) {
    WorkerFixture f;
    testsupport::StagedPayload::steer(f.scratch.appHome(), R"({"ingest_worker.py": )" + row.control + "}");
    auto started = f.start(row.deadline);
    ASSERT_FALSE(started) << row.control;
    const std::string text = started.error().description();
    // Built by the same function that makes the real error, so this checks the outcome, role,
    // deadline and log path rather than fixing the wording.
    const std::string expected =
        (row.begins == "ingest exited" ? WaitOutcome::exited() : WaitOutcome::timedOut())
            .error(YorvRole::ingest, row.deadline, f.runtime->core().logPath(YorvRole::ingest))
            .description();
    EXPECT_EQ(text, expected) << row.control;
    EXPECT_EQ(f.pid(), 0);
    EXPECT_FALSE(f.channelsRecorded());
  }
}

// The worker never becomes ready and the deadline is 30 seconds, so the expected "abandoned" error
// can only come from the stop request.
TEST(WorkerLaunch, AStopRequestAbandonsTheWaitAndStopsTheWorker) {
  WorkerFixture f;
  testsupport::StagedPayload::steer(f.scratch.appHome(), R"({"ingest_worker.py": {"never": true}})");
  // Waits for a pid first, so that the request arrives after the worker has been started.
  std::thread stopper([&] {
    while (f.pid() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    f.runtime->core().beginStopRequest();
  });
  auto started = f.start(30);
  stopper.join();
  // Withdrawn only after start() has returned and the thread has been joined, so the request
  // stands for the whole wait.
  f.runtime->core().endStopRequest();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().description(),
            WaitOutcome::abandoned().error(YorvRole::ingest, 30, f.runtime->core().logPath(YorvRole::ingest)).description());
  EXPECT_EQ(f.pid(), 0);
}

// With SIGPIPE ignored, writing to a pipe without a reader returns an error instead of killing the
// test process.
TEST(WorkerLaunch, DeliveryWritesPastThePipeBufferAndEndsOnAGoneOrStuckReader) {
  ::signal(SIGPIPE, SIG_IGN);
  testsupport::RuntimeFixture f;
  auto runtime = f.make();
  auto& core = runtime->core();
  // 204,800 bytes, more than the 65,536 a Linux pipe holds by default, so delivery cannot finish
  // unless somebody reads.
  const std::string big(200 * 1024, 'a');

  // The read end stays open but unread, so the pipe fills up instead of breaking.
  int stuck[2];
  ASSERT_EQ(::pipe(stuck), 0);
  // Nobody reads: the deadline ends it instead of blocking the queue.
  EXPECT_EQ(WorkerLaunch::deliver(core, stuck[1], big, 0.3), WaitOutcome::timedOut());
  ::close(stuck[0]);
  ::close(stuck[1]);

  int gone[2];
  ASSERT_EQ(::pipe(gone), 0);
  ::close(gone[0]);
  // With the read end closed, delivery reports that the worker has gone, well before its 5 seconds
  // are over.
  EXPECT_EQ(WorkerLaunch::deliver(core, gone[1], "{}\n", 5), WaitOutcome::exited());
  ::close(gone[1]);

  int read[2];
  ASSERT_EQ(::pipe(read), 0);
  std::string got;
  std::thread reader([&] {
    char buffer[8192];
    ssize_t n;
    while ((n = ::read(read[0], buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<std::size_t>(n));
  });
  // An empty result means that everything was written.
  EXPECT_EQ(WorkerLaunch::deliver(core, read[1], big, 10), std::nullopt);
  ::close(read[1]);
  // The write end has to be closed before this join: the reader's loop ends only when read returns
  // 0 at the end of the data.
  reader.join();
  ::close(read[0]);
  // Comparing the whole text shows that no part was lost or repeated when the write had to be
  // continued.
  EXPECT_EQ(got, big);
}
