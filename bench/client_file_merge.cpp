// The merge of this app's entry into a large Claude Code file: the shell's
// own merge (read, keys kept in their order, entry added, written back
// through the atomic writer) against a read and write of the same text that
// keeps no order (nlohmann's sorted objects), each in a process of its own so
// its peak memory is its own. Three files just under the 16 MiB the app
// reads: one shaped as the client grows it (many project objects, each with a
// history), one of many small nested objects in one object, and one flat
// object of many keys.
//
//   yorv-bench-client-merge [runs]
#include "BenchSupport.hpp"
#include "YorvJSON.hpp"
#include "integrations/MCPClientFiles.hpp"
#include "integrations/MCPRegistrationModel.hpp"

#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include <functional>
#include <iostream>

namespace {

constexpr std::size_t kBound = shell::MCPConfigFile::readBound;

using Ordered = nlohmann::ordered_json;

// The text a client writes (two-space indentation) of `root` with `member(i)`
// added under `into` for as many i as keep it below the bound.
std::string filled(Ordered root, const std::string& into, const std::function<Ordered(std::size_t)>& member) {
  auto text = [&](std::size_t count) {
    Ordered value = root;
    // Appended to the map's list directly: its own insert searches every key.
    auto& members = static_cast<Ordered::object_t::Container&>(
        (into.empty() ? value : value[into]).get_ref<Ordered::object_t&>());
    members.reserve(members.size() + count);
    for (std::size_t i = 0; i < count; ++i) members.emplace_back("m" + std::to_string(i), member(i));
    return value.dump(2) + "\n";
  };
  const std::size_t sample = 1000;
  std::size_t count = sample * (kBound - 65536) / text(sample).size();
  std::string out = text(count);
  while (out.size() > kBound - 4096) out = text(count -= count / 100 + 1);
  return out;
}

std::string projectsShaped() {
  Ordered root = {{"numStartups", 12}, {"mcpServers", {{"other", {{"command", "/x"}}}}}, {"projects", Ordered::object()}};
  return filled(root, "projects", [](std::size_t i) {
    Ordered history = Ordered::array();
    for (int k = 0; k < 20; ++k)
      history.push_back({{"display", "message " + std::to_string(i) + "." + std::to_string(k)},
                         {"pastedContents", {{"a" + std::to_string(k), {{"x", k}, {"y", {1, 2, 3}}}}}}});
    Ordered servers = Ordered::object();
    for (int k = 0; k < 5; ++k)
      servers["s" + std::to_string(k)] = {{"command", "/bin/s"}, {"args", {"a", "b"}}, {"env", {{"K", "v"}}}};
    return Ordered{{"allowedTools", {"Bash", "Edit"}}, {"history", history}, {"mcpServers", servers}, {"lastCost", 0.5}};
  });
}

std::string smallNested() {
  return filled(Ordered::object(), "", [](std::size_t) { return Ordered{{"a", {{"b", Ordered::object()}}}}; });
}

std::string flatKeys() {
  return filled(Ordered::object(), "", [](std::size_t i) { return Ordered(i); });
}

// One measured step in this process: 0 when it did what it should.
int step(const std::string& how, const std::string& folder) {
  const std::string file = folder + "/.claude.json";
  const auto start = bench::Clock::now();
  if (how == "merge") {
    ::setenv("CLAUDE_CONFIG_DIR", folder.c_str(), 1);
    auto merged = shell::MCPRegistrationModel::mergeClaudeJSON("/opt/vesk/vesk-mcp");
    if (!merged) {
      std::cerr << merged.error() << "\n";
      return 1;
    }
  } else {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto parsed = yorv::parseJsonWithin<yorv::Json>(
        bytes, {shell::MCPClientJSON::maxDepth, shell::MCPConfigFile::readBound, true});
    if (!parsed) return 1;
    (*parsed)["mcpServers"]["vesk-memory"] = {{"command", "/opt/vesk/vesk-mcp"}};
    std::ofstream(file + ".sorted", std::ios::binary) << parsed->dump(2) << "\n";
  }
  std::cout << std::chrono::duration<double>(bench::Clock::now() - start).count() << "\n";
  return 0;
}

struct Measured {
  double seconds = 0;
  long peakMiB = 0;
};

std::optional<Measured> measure(const std::string& how, const std::string& folder, const std::string& text) {
  std::ofstream(folder + "/.claude.json", std::ios::binary | std::ios::trunc) << text;
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], 1);
    ::execl("/proc/self/exe", "yorv-bench-client-merge", "--step", how.c_str(), folder.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string said;
  char buffer[256];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  rusage usage{};
  if (::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return Measured{std::stod(said), usage.ru_maxrss / 1024};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--step") return step(argv[2], argv[3]);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;

  char scratch[] = "/tmp/yorv-bench-merge-XXXXXX";
  if (!::mkdtemp(scratch)) return 1;
  const std::string folder = scratch;

  const std::pair<const char*, std::string (*)()> files[] = {
      {"projects", projectsShaped}, {"small nested", smallNested}, {"flat keys", flatKeys}};
  std::printf("load: %s\n", bench::loadAverage().c_str());
  std::printf("%-13s %9s  %-8s %9s %9s\n", "file", "bytes", "run", "seconds", "peak MiB");
  int failed = 0;
  for (const auto& [name, make] : files) {
    const std::string text = make();
    for (const char* how : {"merge", "sorted"}) {
      for (int r = 0; r < runs; ++r) {
        auto m = measure(how, folder, text);
        if (!m) {
          std::printf("%-13s %9zu  %-8s failed\n", name, text.size(), how);
          ++failed;
          continue;
        }
        std::printf("%-13s %9zu  %-8s %9.2f %9ld\n", name, text.size(), how, m->seconds, m->peakMiB);
      }
    }
  }
  std::filesystem::remove_all(folder);
  return failed ? 1 : 0;
}
