// A runtime assembled as the helper assembles it, on a scratch app home
// whose Resources reach the system's PostgreSQL programs and the payload
// stand-ins, with one approved scratch source: started, it brings a managed
// library to ready against a real cluster.
#pragma once
#include "Http.hpp"
#include "core/Spawn.hpp"
#include "library/PayloadFiles.hpp"
#include "postgres/PgTestCluster.hpp"
#include "service/RuntimeTesting.hpp"

#include <filesystem>
#include <gtest/gtest.h>

namespace testsupport {

struct ManagedRuntimePg : ::testing::Test, RuntimeFixture {
  std::string resources = scratch.appHome() + "/Resources";

  void SetUp() override {
    pgtest::requireUnprivileged();
    pgtest::makeAppHome(scratch);
    for (auto d : {resources + "/pgsql/bin", resources + "/pgsql/lib"}) makeDirs(d);
    for (const char* tool : {"initdb", "postgres", "psql", "pg_isready", "pg_dump"})
      std::filesystem::create_symlink(std::string(YORV_PG_BINDIR) + "/" + tool, resources + "/pgsql/bin/" + tool);
    std::filesystem::create_directory_symlink(YORV_PG_PKGLIBDIR, resources + "/pgsql/lib/postgresql");
    payloadfiles::install(resources);
    // One approved scratch source.
    makeDirs(scratch.home() + "/.codex/sessions");
    writeFile(scratch.appHome() + "/approved_sources.json",
              R"({"version":1,"roots":[{"kind":"codex","path":")" + scratch.home() +
                  R"(/.codex/sessions","enabled":true}]})");
  }
  std::shared_ptr<helper::ServiceRuntime> runtime() {
    auto e = environment();
    e.resources = [this] { return resources; };
    e.timing.stopGrace = {{yorv::YorvRole::ingest, 2}, {yorv::YorvRole::web, 2}};
    return helper::ServiceRuntime::assemble(e);
  }
  static bool alive(pid_t pid) { return pid > 0 && procid::ProcessProbe::system().running(pid); }
  long health(helper::ServiceRuntime& rt, const std::string& token) {
    platform::HttpRequest r;
    r.url = "http://127.0.0.1:" + std::to_string(rt.core().port(yorv::YorvRole::web)) + "/healthz";
    r.headers = {{"X-Vesk-Yorv-Token", token}};
    r.timeoutSeconds = 5;
    auto answer = platform::httpSend(r);
    return answer ? answer->status : -1;
  }
};

}  // namespace testsupport
