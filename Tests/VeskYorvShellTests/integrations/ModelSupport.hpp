// What the registration model's tests share: a helper that answers by
// script, the helper's replies they need, and a scratch home with the
// stand-in tools and a launcher of this app.
#pragma once
#include <gtest/gtest.h>

#include "IntegrationsSupport.hpp"
#include "YorvNames.hpp"
#include "integrations/MCPRegistrationModel.hpp"

#include <expected>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace modeltest {

using shell::MCPRegistrationModel;
using testsupport::readFile;
using testsupport::writeFile;
using yorv::YorvResponse;
using Reply = std::expected<YorvResponse, std::string>;

// A helper that answers by script and remembers what it was asked.
struct ScriptedHelper {
  std::vector<yorv::YorvRequest> sent;
  std::function<Reply(const yorv::YorvRequest&)> answer = [](const yorv::YorvRequest&) -> Reply {
    return std::unexpected("no script");
  };
  MCPRegistrationModel::Send send() {
    return [this](const yorv::YorvRequest& r) {
      sent.push_back(r);
      return answer(r);
    };
  }
  std::vector<std::string> ops() const {
    std::vector<std::string> out;
    for (const auto& r : sent) out.emplace_back(yorv::rawValue(r.op));
    return out;
  }
};

inline yorv::YorvMCPClientStatus entry(std::string client, bool registered, std::string launcher = "",
                                std::optional<bool> mayWrite = std::nullopt) {
  yorv::YorvMCPClientStatus s;
  s.client = std::move(client);
  s.registered = registered;
  s.launcherPath = std::move(launcher);
  s.mayWrite = mayWrite;
  return s;
}

// The failure sentence of a read, or "" when it succeeded.
template <class T>
std::string failureOf(const std::expected<T, std::string>& read) {
  return read ? std::string() : read.error();
}

inline YorvResponse answered(std::vector<yorv::YorvMCPClientStatus> clients) {
  YorvResponse r;
  r.ok = true;
  r.mcpClients = std::move(clients);
  return r;
}

inline YorvResponse refusedReply(std::optional<std::string> error) {
  YorvResponse r;
  r.ok = false;
  r.error = std::move(error);
  return r;
}

inline YorvResponse statusReply(std::optional<bool> resolved) {
  YorvResponse r;
  r.ok = true;
  r.status.emplace();
  r.status->libraryModeResolved = resolved;
  return r;
}

// The model on a scratch home with the stand-in tools copied into its bin.
struct ModelHome {
  testsupport::ShellScratchHome scratch;
  testsupport::ScopedEnvironment env;
  std::string bin;
  std::string launcher;
  ModelHome() {
    env.set("CLAUDE_CONFIG_DIR", std::nullopt);
    env.set("CODEX_HOME", std::nullopt);
    bin = scratch.home() + "/tools";
    testsupport::makeDirs(bin);
    for (const char* tool : {"claude", "codex"})
      writeFile(bin + "/" + tool, readFile(std::string(YORV_TEST_CLIENT_STANDINS) + "/" + tool), 0755);
    testsupport::makeDirs(scratch.appHome() + "/bin");
    launcher = scratch.appHome() + "/bin/" + yorv::YorvNames::mcpLauncherName;
    writeFile(launcher, "#!/bin/sh\nexit 0\n", 0755);
  }
  // Finds the stand-ins named in `tools` only.
  MCPRegistrationModel::Executable tools(std::set<std::string> names = {"claude", "codex"}) const {
    return [this, names](const std::string& name) -> std::optional<std::string> {
      if (!names.contains(name)) return std::nullopt;
      return bin + "/" + name;
    };
  }
  std::string claudeFile() const { return scratch.home() + "/.claude.json"; }
  std::string codexFile() const { return scratch.home() + "/.codex/config.toml"; }
  shell::SkillInstall::Place skills() const {
    return {scratch.appHome(), scratch.home() + "/no-skills-shipped", {{"HOME", scratch.home()}}};
  }
};

}  // namespace modeltest
