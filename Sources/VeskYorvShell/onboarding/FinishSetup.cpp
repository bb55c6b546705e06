/*
 * Stores whether the last setup step is still owed, and turns the state of the library and its
 * helper into the JSON that the page draws. read() and write() handle the marker file. For the
 * page, gather() puts three helper reports, or the reasons they failed, into Facts together with
 * paths and page settings; rows() formats those Facts without asking anything further, and reply()
 * wraps the rows with the message id and a press's outcome. gather() leaves Facts::library empty,
 * so a caller that wants the stopped words shown sets it from library() before reply().
 */
#include "onboarding/FinishSetup.hpp"

#include "connections/AgentClientState.hpp"
#include "integrations/MCPClientPaths.hpp"
#include "product/ActionResult.hpp"
#include "recovery/RecoveryPage.hpp"
#include "state/ShellState.hpp"

#include "YorvJSON.hpp"
#include "YorvCopy.hpp"
#include "YorvLibraryState.hpp"
#include "YorvRoles.hpp"
#include "YorvTrim.hpp"

#include <cerrno>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace shell {

using nlohmann::json;
using yorv::YorvMCPClient;

std::atomic<bool> FinishSetup::leftThisRun{false};

namespace {

std::string markerPath(const std::string& appHome) { return appHome + "/" + FinishSetup::relativeMarkerPath; }

// The file's bytes when it is a regular file of at most `limit` bytes,
// opened without following a link.
std::optional<std::string> smallFile(const std::string& path, std::size_t limit) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer. Type and size are then
  // checked on the descriptor, so they describe the file that was opened even if the path is
  // replaced meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= limit) {
    // One byte more than the limit, so a file that grew after fstat is noticed: with a limit of
    // 4096, reading 4097 bytes leaves got above limit and the result is empty rather than cut
    // short.
    std::string data(limit + 1, '\0');
    std::size_t got = 0;
    while (got < data.size()) {
      const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got <= limit) out = data.substr(0, got);
  }
  ::close(fd);
  return out;
}

// HOME comes first, then the passwd entry's directory. getpwuid gives null when the user has no
// entry, and the result is then an empty string.
std::string systemHome() {
  if (auto home = MCPClientPaths::environment("HOME")) return *home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

// The page script shows label on the button and posts action back when it is pressed; rows() adds
// client, on or disabled where a button needs them.
json act(const std::string& label, const std::string& action) { return {{"label", label}, {"action", action}}; }

}  // namespace

std::optional<FinishSetup::Mark> FinishSetup::read(const std::string& appHome) {
  const std::string path = markerPath(appHome);
  struct stat st {};
  // lstat does not follow a link, so a link here fails the S_ISREG test below and reads as pending
  // whatever it points at. An error such as EACCES does not prove the marker missing, so it gives
  // pending too.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return Mark::pending;
  }
  if (!S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > markerLimit) return Mark::pending;
  // smallFile repeats the type and size checks because the path can change between the lstat above
  // and the open.
  const auto bytes = smallFile(path, markerLimit);
  if (!bytes) return Mark::pending;
  const auto parsed = yorv::parseJson(*bytes);
  if (!parsed || !parsed->is_object()) return Mark::pending;
  auto state = parsed->find("state");
  if (state == parsed->end() || !state->is_string()) return Mark::pending;
  // The version field is not looked at, so raising it alone would not make an older marker count
  // as pending.
  return state->get<std::string>() == "done" ? Mark::done : Mark::pending;
}

std::string FinishSetup::markerBytes(Mark mark) {
  const json object{{"state", mark == Mark::done ? "done" : "pending"}, {"version", 1}};
  return object.dump() + "\n";
}

bool FinishSetup::write(Mark mark, const std::string& appHome) {
  return ShellStateStore::publish(markerBytes(mark), markerPath(appHome));
}

// False covers both "nothing to seed" and a failed publish; the caller cannot tell them apart.
bool FinishSetup::seedNewLibraryPages(const std::string& appHome, const yorv::YorvLibraryState& state) {
  using K = yorv::YorvLibraryState::Kind;
  if (state.kind() != K::initializing && state.kind() != K::failed && state.kind() != K::uninitialized) return false;
  const std::string path = yorv::YorvPages::path(appHome);
  struct stat st {};
  // Only ENOENT lets the write go ahead. A dangling link makes lstat succeed and an unsearchable
  // directory gives EACCES; both return false, so settings that exist or may exist are not
  // replaced.
  if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return false;
  yorv::YorvPages pages;
  pages.showEveryPage = false;
  pages.browserPort.reset();
  pages.atlas = true;
  pages.wiki = true;
  return ShellStateStore::publish(yorv::YorvPages::encode(pages), path);
}

// The requests run one after another with limits of 20, 30 and 30 seconds, so an unresponsive
// helper can hold the caller for about 80 seconds. A failed request does not stop the rest.
FinishSetup::Facts FinishSetup::gather(const Send& send, const std::string& appHome, const Skills& skills,
                                       bool modeKnown) {
  Facts facts;
  facts.modeKnown = modeKnown;
  // Takes the most specific reason there is: the transport's error, then the helper's own error,
  // then `none` for a reply that carries neither an error nor the expected report.
  auto refusal = [](const std::expected<yorv::YorvResponse, std::string>& reply, const char* none) {
    if (!reply) return reply.error();
    return reply->error.value_or(none);
  };

  auto clients = send(yorv::YorvRequest(yorv::YorvOp::mcpStatus), 20);
  if (clients && clients->ok && clients->mcpClients) facts.clients = *clients->mcpClients;
  else facts.clients = refusal(clients, "the helper sent no client list");

  auto embed = send(yorv::YorvRequest(yorv::YorvOp::embedStatus), 30);
  if (embed && embed->ok && embed->embed) facts.embed = *embed->embed;
  else facts.embed = refusal(embed, "the helper sent no semantic search report");

  auto topics = send(yorv::YorvRequest(yorv::YorvOp::entitiesStatus), 30);
  // Report and error go into separate fields here, not a variant, because
  // YorvEntitiesPaneState::make in rows() takes both.
  if (topics && topics->ok && topics->entities) facts.topics = topics->entities;
  else facts.topicsError = refusal(topics, "the helper sent no Topics report");

  for (auto client : yorv::YorvMCPClients::harnesses) {
    facts.configPath[client] = client == YorvMCPClient::claudeCode ? MCPClientPaths::claudeConfig()
                                                                   : MCPClientPaths::codexConfig();
    // Calling an empty std::function throws, so each Skills callback is tested before use.
    if (skills.root)
      if (auto root = skills.root(client)) facts.skillRoot[client] = *root;
  }
  auto home = skills.environment.find("HOME");
  facts.home = home != skills.environment.end() && !home->second.empty() ? home->second : systemHome();
  if (skills.connectedClients) facts.connected = skills.connectedClients();
  facts.pages = yorv::YorvPages::load(appHome);
  // Needs the pages loaded just above. It passes true even for clients not yet connected, because
  // the row describes what Connect would install. Without the callback, wantedSkills keeps its
  // default of vesk-memory.
  if (skills.wanted) facts.wantedSkills = skills.wanted(facts.pages, true);
  return facts;
}

// Gives "no skills" for 0, "one skill" for 1 and "5 skills" for 5; the range test also keeps a
// negative n from indexing words.
std::string FinishSetup::count(std::int64_t n, const std::string& noun) {
  static const char* words[] = {"no", "one", "two", "three", "four"};
  const std::string number = n >= 0 && n <= 4 ? words[n] : std::to_string(n);
  return number + " " + noun + (n == 1 ? "" : "s");
}

// Joins a, b and c as "a, b and c", with no comma before the "and".
std::string FinishSetup::list(const std::vector<std::string>& items) {
  if (items.empty()) return "";
  if (items.size() == 1) return items[0];
  std::string out;
  for (std::size_t i = 0; i + 1 < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out + " and " + items.back();
}

std::string FinishSetup::connectSentence(YorvMCPClient client, const Facts& facts) {
  std::string file;
  if (auto it = facts.configPath.find(client); it != facts.configPath.end()) file = it->second;
  else if (client == YorvMCPClient::claudeCode) file = MCPClientPaths::claudeConfig();
  else if (client == YorvMCPClient::codex) file = MCPClientPaths::codexConfig();
  std::string folder;
  if (auto it = facts.skillRoot.find(client); it != facts.skillRoot.end()) folder = it->second;
  std::vector<std::string> skills;
  // The array fixes the order in the sentence, where the set itself would put atlas first. A skill
  // that is not named here is neither counted nor listed.
  for (const char* name : {"vesk-memory", "vesk-wiki", "atlas"})
    if (facts.wantedSkills.contains(name)) skills.push_back(name);
  const std::string title = yorv::YorvMCPClients::display(client);
  return "Adds a vesk-memory entry to " + MCPClientPaths::tilde(file, facts.home) + " and copies " +
         count(static_cast<std::int64_t>(skills.size()), "skill") + ", " + list(skills) + ", into " +
         MCPClientPaths::tilde(folder, facts.home) + ". Start a new " + title + " session afterwards: one already open does not see it.";
}

// The form with a leading space matches after other text and the one with a trailing space matches
// at the start, so "A. Then press Test launcher. B." becomes "A. B." with a single space. A detail
// that is only this sentence matches neither and is cleared separately.
std::string FinishSetup::pageDetail(std::string detail) {
  for (const std::string sentence : {" Then press Test launcher.", "Then press Test launcher. "}) {
    for (auto at = detail.find(sentence); at != std::string::npos; at = detail.find(sentence))
      detail.erase(at, sentence.size());
  }
  if (detail == "Then press Test launcher.") detail.clear();
  return detail;
}

std::string FinishSetup::topicsSentence() {
  return "Finds the people, tools and projects in your sessions. It downloads a 400 MB language model from GitHub "
         "once; nothing from your library is sent.";
}

// The page keys outcomes by a row's id, puts group "agents" in the first list and other groups in
// the second, and picks the mark from state, so these strings must match its script.
json FinishSetup::rows(const Facts& facts) {
  json out = json::array();
  for (auto client : yorv::YorvMCPClients::harnesses) {
    const std::string name(yorv::rawValue(client));
    const std::string title = yorv::YorvMCPClients::display(client);
    json row{{"id", name}, {"group", "agents"}, {"title", title}, {"about", connectSentence(client, facts)}};
    bool done = false;
    bool needsPerson = false;
    if (const auto* error = std::get_if<std::string>(&facts.clients)) {
      row["state"] = "unknown";
      row["status"] = "Could not tell whether " + title + " is connected (" + *error + ").";
    } else {
      // The client's state as the tray and Integrations say it: a locked
      // or lost credential is the person's to mend, whatever the ledgers.
      const auto state = AgentClientState::of(client, std::get<std::vector<yorv::YorvMCPClientStatus>>(facts.clients));
      // Both sources must agree. A client whose kind is connected but which is absent from
      // facts.connected is not done, and unless it needs the person it gets the notConnected
      // sentence instead of its own.
      done = state.kind == AgentClientState::Kind::connected && facts.connected.contains(client);
      needsPerson = state.needsPerson();
      row["state"] = done ? "done" : needsPerson ? "attention" : "todo";
      row["status"] = done || needsPerson ? state.sentence()
                                          : AgentClientState{client, AgentClientState::Kind::notConnected}.sentence();
    }
    if (!done) {
      json button = act("Connect " + title, "connect");
      button["client"] = name;
      // The page holds a disabled button even when no press is out. A status that needs the person
      // is kept, since waiting would not settle it.
      if (!facts.modeKnown) {
        button["disabled"] = true;
        if (!needsPerson) row["status"] = "Waiting for Ombrel Viraro to open your library, so Connect saves the right permission.";
      }
      row["act"] = button;
    }
    out.push_back(row);
  }

  json semantic{{"id", "semantic"},
                {"group", "semantic"},
                {"title", "Search by meaning (optional)"},
                {"about", "Finds sessions by what they were about, not only by their words. To build the index, "
                              "Ombrel Viraro sends the text of each record to OpenAI once, under your own OpenAI key, "
                              "and after that the words of a search when one needs them. OpenAI charges your key for "
                              "it, and Semantic Search shows the price for your library before anything is sent. "
                              "Full-text search stays on this computer."}};
  if (const auto* error = std::get_if<std::string>(&facts.embed)) {
    semantic["state"] = "unknown";
    semantic["status"] = "Could not read the semantic search setting (" + *error + ").";
    // Setup stays on offer when the report could not be read; only a confirmed consent removes the
    // button.
    semantic["act"] = act("Set up semantic search", "semantic");
  } else if (std::get<yorv::YorvEmbedReport>(facts.embed).consentState == "confirmed") {
    semantic["state"] = "done";
    semantic["status"] = "On.";
  } else {
    semantic["state"] = "todo";
    semantic["status"] = "Off. Search matches words until you turn it on.";
    semantic["act"] = act("Set up semantic search", "semantic");
  }
  out.push_back(semantic);

  json topics{{"id", "topics"},
              {"group", "topics"},
              {"title", "Topics"},
              {"about", topicsSentence()},
              {"status", yorv::YorvEntitiesPaneState::make(facts.topics, facts.topicsError).line}};
  auto toggle = [](bool on) {
    json button = act(on ? "Turn on Topics" : "Turn off Topics", "topics");
    // The state being asked for, not the current one: a row that is on carries false.
    button["on"] = on;
    return button;
  };
  if (!facts.topics || facts.topics->libraryMode != yorv::YorvLibraryMode::managed) {
    topics["state"] = "unknown";
  } else if (!facts.topics->enabled) {
    // A managed library whose report leaves enabled unset: the state is not known, but turning
    // Topics on is still offered.
    topics["state"] = "unknown";
    topics["act"] = toggle(true);
  } else if (*facts.topics->enabled) {
    // An absent phase compares unequal to "ready", so it shows as working.
    topics["state"] = facts.topics->phase == std::optional<std::string>("ready") ? "done" : "working";
    topics["act"] = toggle(false);
  } else {
    topics["state"] = "off";
    topics["act"] = toggle(true);
  }
  out.push_back(topics);
  return out;
}

std::optional<FinishSetup::Library> FinishSetup::library(yorv::YorvPhase phase, bool afterStop) {
  using yorv::YorvPhase;
  // With afterStop, starting still gets words but no Start button, because offersStart is set only
  // for stopped.
  if (phase != YorvPhase::stopped && phase != YorvPhase::stopping && !(afterStop && phase == YorvPhase::starting))
    return std::nullopt;
  const auto words = RecoveryPage::phaseWords(phase);
  if (!words) return std::nullopt;
  return Library{words->headline, words->reason, phase == YorvPhase::stopped};
}

json FinishSetup::reply(std::int64_t id, const Facts& facts, const std::optional<Note>& note) {
  // The page uses id to find the press this reply answers, so it must be the id of the message
  // being answered.
  json out{{"id", id}, {"rows", rows(facts)}};
  if (facts.library) {
    out["library"] = {{"headline", facts.library->headline}, {"reason", facts.library->reason}};
    if (facts.library->offersStart) out["library"]["start"] = startLabel;
  }
  if (note) {
    // The row's outcome in one sentence, by the rule the Integrations pane's
    // rows follow: only a failure's reason is joined with a colon.
    const auto kind = note->kind == "bad"    ? ActionResult::Kind::failure
                      : note->kind == "warn" ? ActionResult::Kind::warning
                                             : ActionResult::Kind::ok;
    // The page receives note->kind unchanged; a kind other than "bad" or "warn" is treated as ok
    // only when building line.
    out["note"] = {{"kind", note->kind},
                   {"headline", note->headline},
                   {"detail", note->detail},
                   {"line", ActionResult::line(kind, note->headline, note->detail)}};
  }
  return out;
}

}  // namespace shell
