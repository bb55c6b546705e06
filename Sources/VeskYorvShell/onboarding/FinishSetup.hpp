// The last first-run step, "Finish setting up": the marker file that says
// whether the page is still owed, the seeding of a new library's page
// settings, the facts the page shows and the rows and reply made of them,
// and the page itself.
#pragma once
#include "YorvEmbed.hpp"
#include "YorvEntities.hpp"
#include "YorvMCPClient.hpp"
#include "YorvPages.hpp"
#include "YorvRequest.hpp"
#include "YorvResponse.hpp"

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace yorv {
class YorvLibraryState;
enum class YorvPhase;
}

namespace shell {


struct FinishSetup {
  enum class Mark { pending, done };
  static constexpr const char* relativeMarkerPath = "state/finish-setup.json";
  static constexpr std::size_t markerLimit = 4096;

  // Set when the user leaves the page; keeps it away for the rest of the run
  // even when the marker could not be written. Only ever goes to true.
  static std::atomic<bool> leftThisRun;

  // What the page needs of the skill installer, handed in by whoever builds
  // the facts: the clients that count as connected, a client's skills folder
  // and the skills a connected client should have for the page settings.
  struct Skills {
    std::map<std::string, std::string> environment;
    std::function<std::set<yorv::YorvMCPClient>()> connectedClients;
    std::function<std::optional<std::string>(yorv::YorvMCPClient)> root;
    std::function<std::set<std::string>(const yorv::YorvPages&, bool connected)> wanted;
  };

  // What the page says where it says the library is ready, while the
  // library's services do not run: the stopped page's words, and Start
  // where starting is what is left to do.
  struct Library {
    std::string headline;
    std::string reason;
    bool offersStart = false;
    bool operator==(const Library&) const = default;
  };
  // Nothing while the services run. `afterStop`: the page said stopped since
  // it was put up, so starting again is said too until they run.
  static std::optional<Library> library(yorv::YorvPhase phase, bool afterStop);
  static constexpr const char* startLabel = "Start Ombrel Viraro";

  struct Facts {
    std::variant<std::vector<yorv::YorvMCPClientStatus>, std::string> clients;
    std::set<yorv::YorvMCPClient> connected;
    std::variant<yorv::YorvEmbedReport, std::string> embed;
    std::optional<yorv::YorvEntitiesReport> topics;
    std::optional<std::string> topicsError;
    yorv::YorvPages pages;
    std::map<yorv::YorvMCPClient, std::string> configPath;
    std::map<yorv::YorvMCPClient, std::string> skillRoot;
    // The skills a connected client gets with these page settings.
    std::set<std::string> wantedSkills{"vesk-memory"};
    std::string home;
    bool modeKnown = false;
    std::optional<Library> library;  // nothing while the library runs
  };

  struct Note {
    std::string kind;  // "ok", "warn" or "bad"
    std::string headline;
    std::string detail;
  };

  using Send = std::function<std::expected<yorv::YorvResponse, std::string>(const yorv::YorvRequest&, double seconds)>;

  // Nothing only when the marker is missing; a marker that is not a plain
  // file, too large, damaged or not "done" reads as pending.
  static std::optional<Mark> read(const std::string& appHome);
  // {"state":…,"version":1} and a line feed, published atomically.
  static bool write(Mark mark, const std::string& appHome);
  static std::string markerBytes(Mark mark);
  // Writes the page settings of a new library (every page not shown, Atlas
  // and Wiki on) when the library is being set up and has none yet.
  static bool seedNewLibraryPages(const std::string& appHome, const yorv::YorvLibraryState& state);

  // The three helper reports and the files; runs on the onboarding queue.
  static Facts gather(const Send& send, const std::string& appHome, const Skills& skills, bool modeKnown);
  static nlohmann::json rows(const Facts& facts);
  static nlohmann::json reply(std::int64_t id, const Facts& facts, const std::optional<Note>& note);
  static std::string page();

  // A Connect's detail as this page shows it: a sentence naming a button of
  // Integrations that this page does not have is left out.
  static std::string pageDetail(std::string detail);

  static std::string connectSentence(yorv::YorvMCPClient client, const Facts& facts);
  static std::string topicsSentence();
  static std::string count(std::int64_t n, const std::string& noun);
  static std::string list(const std::vector<std::string>& items);
};

}  // namespace shell
