// A test fixture with the built helper serving its socket from a scratch copy
// of the bundle whose Resources reach the built bundle's payload parts, and a
// way to ask it one request through the test client.
#pragma once
#include "YorvCoder.hpp"
#include "YorvRequest.hpp"
#include "YorvResponse.hpp"
#include "HelperProcess.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <initializer_list>
#include <string>

namespace e2e {

class ServedHelper : public ::testing::Test {
 protected:
  // Links each named part of the built bundle's Contents/Resources into the
  // copy, then starts the helper and waits until it listens.
  void serve(std::initializer_list<const char*> resources) {
    linkBuiltResources(world, resources);
    const auto failed = helperProcess.start(world);
    ASSERT_FALSE(failed) << *failed;
  }
  // Stops the helper as the service manager does (SIGTERM: it stops the
  // runtime first) and starts it again on the same world and socket.
  void restart() {
    ASSERT_GT(helperProcess.pid, 0);
    ASSERT_GE(helperProcess.stop(SIGTERM), 0) << "the helper did not end after SIGTERM";
    const auto failed = helperProcess.start(world);
    ASSERT_FALSE(failed) << *failed;
  }

  yorv::YorvResponse ask(const yorv::YorvRequest& request) {
    auto f = run({world.shell(), "--raw", yorv::YorvCoder::encode(request)}, world.environment(false));
    EXPECT_EQ(f.status, 0) << f.err;
    auto r = yorv::YorvCoder::decode<yorv::YorvResponse>(f.out.substr(0, f.out.find('\n')));
    EXPECT_TRUE(r) << f.out << f.err;
    return r.value_or(yorv::YorvResponse{});
  }

  bool signalStarted(pid_t pid, int signal) { return helperProcess.signalStarted(pid, signal); }
  std::size_t logSize() { return readAll(world.helperLog()).size(); }
  // Waits until the helper log holds `text` after `from` bytes; else fails
  // with what the helper and the database wrote meanwhile.
  void awaitLog(const std::string& text, std::size_t from = 0, double seconds = 120) {
    if (waitForText(world.helperLog(), text, seconds, from)) return;
    const std::string postgres = readAll(world.appHome() + "/logs/postgres.log");
    constexpr std::size_t postgresTail = 4000;
    FAIL() << "no \"" << text << "\" in the helper log:\n"
           << readAll(world.helperLog()).substr(from) << "\nstandard error:\n"
           << readAll(world.root() + "/helper.err") << "\nthe end of the postgres log:\n"
           << postgres.substr(postgres.size() > postgresTail ? postgres.size() - postgresTail : 0);
  }

  World world;
  RunningHelper helperProcess;
};

}  // namespace e2e
