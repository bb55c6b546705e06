// A scratch home for connection-scan tests: the stand-in `claude` and `codex`
// tools copied 0755 into its .local/bin, an app home, a private temporary
// folder, this installation's launcher, an old memory-server checkout, and the
// scan inputs pointing at all of it.
#pragma once
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TestScratch.hpp"
#include "YorvJSON.hpp"
#include "integrations/scan/ConnectionScanner.hpp"
#include "support/ScratchFolder.hpp"

namespace shelltest {

struct ScanWorld {
  // Its home is one client tools may start in.
  ScratchFolder s{testsupport::closedScratchParent()};
  std::string home = s / "home";
  std::string appHome = s / "app-home";
  std::string tempRoot = s / "private-tmp";
  std::string launcher = s / "bundle/Contents/MacOS/vesk-mcp";
  std::string checkout = s / "home/src/old-memory";
  std::string bin = s / "home/.local/bin";

  ScanWorld() {
    for (const auto& folder : {home, appHome + "/state", tempRoot, bin}) std::filesystem::create_directories(folder);
    s.write("bundle/Contents/MacOS/vesk-mcp", "#!/bin/sh\n");
    for (const char* f : {"search.py", "authz.py", "mcp_server.py"}) s.write("home/src/old-memory/" + std::string(f), "");
    for (const char* tool : {"claude", "codex"}) {
      std::filesystem::copy_file(std::string(YORV_TEST_CLIENT_STANDINS) + "/" + tool, bin + "/" + tool);
      ::chmod((bin + "/" + tool).c_str(), 0755);
    }
  }

  shell::ConnectionClassifier classifier(const std::string& client) const {
    shell::ConnectionClassifier c;
    c.client = client;
    c.home = home;
    c.owned = {launcher};
    c.bundlePath = s / "bundle";
    return c;
  }

  // Inputs as a scan would fill them; `manual` verifies the stand-in codex.
  shell::ConnectionScanInputs inputs(bool manual) const {
    shell::ConnectionScanInputs in;
    in.home = home;
    in.claudeCLI = bin + "/claude";
    in.classifier = classifier("claude-code");
    in.codexClassifier = classifier("codex");
    in.scanRootsPath = appHome + "/state/connection-scan-roots.json";
    in.appHome = appHome;
    in.tempRoot = tempRoot;
    in.now = 1765800000;  // 2025-12-15T12:00:00Z
    auto verified = shell::ConnectionCodexCLI::verify(bin + "/codex", home, std::nullopt, home);
    if (auto* cli = std::get_if<shell::ConnectionVerifiedCLI>(&verified)) {
      if (manual) {
        in.codexCLI = *cli;
        in.codexCLIFound = cli->path;
      } else {
        in.codexStampCLI = *cli;
      }
    }
    return in;
  }

  void write(const std::string& rel, const std::string& text) const { s.write(rel, text); }
  void writeJSON(const std::string& rel, const yorv::Json& json) const { s.write(rel, json.dump()); }
  void approveRoots(const std::vector<std::string>& roots) const {
    writeJSON("app-home/state/connection-scan-roots.json", yorv::Json{{"schema", 1}, {"roots", roots}});
  }
  // Steers the stand-in tool through its control file.
  void control(const std::string& tool, const yorv::Json& settings) const {
    std::ofstream(bin + "/" + tool + ".control.json") << settings.dump();
  }
  // The stand-in's log: one object per run.
  std::vector<yorv::Json> runs(const std::string& tool) const {
    std::vector<yorv::Json> out;
    std::ifstream in(bin + "/" + tool + ".log");
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(yorv::Json::parse(line));
    return out;
  }
  bool sandboxLeft() const { return !std::filesystem::is_empty(tempRoot); }
};

}  // namespace shelltest
