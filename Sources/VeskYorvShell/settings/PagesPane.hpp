// The Pages section of the General tab: which optional page families show
// (Atlas, Wiki), whether every page is listed, and the browser port, all in
// state/pages.json under the app home. Every action reloads the file,
// changes one field and writes it whole, so changes made elsewhere survive.
// Turning a family on or off also brings its agent skill in line for the
// connected clients. The widgets only mirror what `draw` is given.
#pragma once
#include "queues/MainQueue.hpp"
#include "integrations/skills/SkillInstall.hpp"

#include "YorvPages.hpp"
#include "YorvStamp.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace yorv {
struct YorvStatus;
}

namespace shell {

class PagesPane : public std::enable_shared_from_this<PagesPane> {
 public:
  using SkillResults =
      std::vector<std::pair<yorv::YorvMCPClient, std::expected<std::vector<SkillInstall::Outcome>, std::string>>>;

  // What the controls show.
  struct Drawing {
    bool everyPage = false, atlas = false, wiki = false, browser = false;
    std::optional<std::string> port;  // the field's new text; none keeps what it holds
    bool editable = false;            // every page, browser, port and Save Port
    std::string note;
    bool operator==(const Drawing&) const = default;
  };

  struct Ports {
    std::string appHome;
    // The library mode of the last helper status; none before one.
    std::function<std::optional<yorv::YorvLibraryMode>()> mode;
    // Why the chosen browser port could not be opened, from the last helper
    // status (`browserTaken`); none when it could, or before a status.
    std::function<std::optional<std::string>()> browserTaken;
    // The feature just turned off, or none.
    std::function<void(std::optional<yorv::YorvFeature>)> pagesChanged;
    // Where the skills go; none: the live place.
    std::optional<SkillInstall::Place> skillPlace;
    std::function<SkillResults(const SkillInstall::Place&)> syncSkills = SkillInstall::syncConnected;
    // The skill synchronisation's queue (user-initiated background work).
    std::shared_ptr<Executor> background;
    std::function<void(const Drawing&)> draw;
  };

  // Builds and runs refresh().
  static std::shared_ptr<PagesPane> make(Ports ports);

  void refresh();
  void toggle(yorv::YorvFeature feature, bool on);
  void toggleEveryPage(bool on);
  // Both the browser switch and Save Port.
  void saveBrowser(bool browserOn, const std::string& portText);
  // Publishes the whole record; on failure redraws from the file and says so.
  bool write(const yorv::YorvPages& pages);

  const Drawing& shown() const { return shown_; }

  // The port wanted, none (the port closed), or why the text is no port.
  static std::expected<std::optional<std::int64_t>, std::string> browserChoice(bool enabled,
                                                                               const std::string& portText);
  // The helper's sentence for a browser port another program held when the
  // running web process started: the ready web lane's detail.
  static std::optional<std::string> browserTaken(const yorv::YorvStatus& status);
  // What a skill synchronisation did, in one line; empty when nothing to say.
  static std::string skillSentence(yorv::YorvFeature feature, bool on, const SkillResults& results);

 private:
  explicit PagesPane(Ports ports) : ports_(std::move(ports)) {}
  void draw();

  Ports ports_;
  Drawing shown_;
};

}  // namespace shell
