/*
 * Shows and changes which pages the app offers and which browser port it opens. Each change loads
 * the stored pages again, alters one part and publishes the file through write before the display
 * follows, so a failed save falls back to what is stored. refresh rebuilds the whole display from
 * the file and the library mode. Switching a feature also syncs skills in the background, and
 * their outcome joins the note later on the main queue.
 */
#include "settings/PagesPane.hpp"

#include "product/ProductName.hpp"
#include "state/ShellState.hpp"

#include "TextFields.hpp"
#include "YorvJSON.hpp"
#include "YorvMCPClient.hpp"
#include "YorvStatus.hpp"

#include <cctype>

namespace shell {

namespace {

}  // namespace

std::shared_ptr<PagesPane> PagesPane::make(Ports ports) {
  std::shared_ptr<PagesPane> pane(new PagesPane(std::move(ports)));
  // The first draw happens in here, before the caller holds the pane, so the draw port must be
  // usable by then.
  pane->refresh();
  return pane;
}

void PagesPane::draw() {
  if (ports_.draw) ports_.draw(shown_);
}

void PagesPane::refresh() {
  const auto pages = yorv::YorvPages::load(ports_.appHome);
  const auto mode = ports_.mode ? ports_.mode() : std::nullopt;
  // An unknown mode is an empty optional, which does not equal managed, so the pane is then locked
  // as it is for an attached library.
  const bool editable = mode == yorv::YorvLibraryMode::managed;
  shown_.everyPage = pages.showEveryPage;
  shown_.atlas = pages.atlas;
  shown_.wiki = pages.wiki;
  shown_.browser = pages.browserPort.has_value();
  shown_.port = pages.browserPort ? std::optional(std::to_string(*pages.browserPort)) : std::nullopt;
  shown_.editable = editable;
  if (!editable)
    shown_.note = "Show every page and the browser port are for the app's own library. An attached library shows the "
                  "app's main pages, in this window only.";
  else
    shown_.note = (ports_.browserTaken ? ports_.browserTaken() : std::nullopt).value_or("");
  draw();
}

// A detail is passed on only while the web part is ready; with any other health it is not taken as
// a remark about the browser port.
std::optional<std::string> PagesPane::browserTaken(const yorv::YorvStatus& status) {
  if (status.web.health != yorv::YorvHealth::ready || !status.web.detail || status.web.detail->empty())
    return std::nullopt;
  return status.web.detail;
}

bool PagesPane::write(const yorv::YorvPages& pages) {
  const auto path = yorv::YorvPages::path(ports_.appHome);
  if (ShellStateStore::publish(yorv::YorvPages::encode(pages), path)) return true;
  // Puts the stored values back, which undoes a switch the user has already moved. refresh also
  // sets the note, so the failure text has to come after it and needs a second draw.
  refresh();
  shown_.note = "Could not save " + path + ". Check that the data folder is writable, then try again.";
  draw();
  return false;
}

void PagesPane::toggle(yorv::YorvFeature feature, bool on) {
  // Loaded afresh, so a change written since the last refresh is kept and not overwritten with
  // older values.
  auto pages = yorv::YorvPages::load(ports_.appHome);
  pages.set(feature, on);
  if (!write(pages)) return;
  const std::string label = yorv::YorvFeatures::label(feature);
  const std::string said = label + (on ? " is on." : " is off.");
  shown_.note = said;
  if (feature == yorv::YorvFeature::atlas)
    shown_.atlas = on;
  else
    shown_.wiki = on;
  // Unlike refresh, this draw carries no port text.
  shown_.port.reset();
  draw();
  // The callback gets the feature that was switched off, or nothing when one was switched on.
  if (ports_.pagesChanged) ports_.pagesChanged(on ? std::nullopt : std::optional(feature));
  // The setting is already saved and drawn; only the skills are left, and they need both of these
  // ports.
  if (!ports_.background || !ports_.syncSkills) return;
  const auto place = ports_.skillPlace ? *ports_.skillPlace : SkillInstall::Place::live();
  std::weak_ptr<PagesPane> weak = weak_from_this();
  ports_.background->post([weak, place, sync = ports_.syncSkills, feature, on, said] {
    auto sentence = skillSentence(feature, on, sync(place));
    MainQueue::post([weak, sentence = std::move(sentence), said] {
      auto pane = weak.lock();
      if (!pane || sentence.empty()) return;
      pane->shown_.note = said + " " + sentence;
      pane->shown_.port.reset();
      pane->draw();
    });
  });
}

void PagesPane::toggleEveryPage(bool on) {
  auto pages = yorv::YorvPages::load(ports_.appHome);
  pages.showEveryPage = on;
  if (!write(pages)) return;
  shown_.everyPage = on;
  shown_.note.clear();
  shown_.port.reset();
  draw();
  if (ports_.pagesChanged) ports_.pagesChanged(std::nullopt);
}

// There are three outcomes: an empty optional for off, a number for on, and an error text for a
// refused port. When off, the text is not looked at, so a bad number cannot keep the port from
// being closed.
std::expected<std::optional<std::int64_t>, std::string> PagesPane::browserChoice(bool enabled,
                                                                                 const std::string& portText) {
  if (!enabled) return std::optional<std::int64_t>();
  std::string text(platform::trimmed(portText, platform::asciiWhitespace));
  // A field that is empty or all blanks stands for 8484, so switching on needs no typing.
  if (text.empty()) text = "8484";
  if (auto port = yorv::YorvPages::port(yorv::Json(text))) return std::optional(*port);
  return std::unexpected(std::string("Choose a port from 1024 to 49151."));
}

void PagesPane::saveBrowser(bool browserOn, const std::string& portText) {
  auto pages = yorv::YorvPages::load(ports_.appHome);
  const auto choice = browserChoice(browserOn, portText);
  shown_.port.reset();
  if (!choice) {
    shown_.note = choice.error();
    shown_.browser = pages.browserPort.has_value();
    draw();
    return;
  }
  // Both sides are optionals, so this also covers off staying off. Nothing is written and no
  // restart is asked for.
  if (*choice == pages.browserPort) {
    shown_.browser = pages.browserPort.has_value();
    shown_.note.clear();
    draw();
    return;
  }
  pages.browserPort = *choice;
  if (!write(pages)) return;
  shown_.browser = choice->has_value();
  // The first dereference opens the expected, the second the optional port inside it.
  if (*choice) shown_.port = std::to_string(**choice);
  shown_.note = *choice ? "Saved. Quit and reopen " + ProductName::visible() + " to open 127.0.0.1:" +
                              std::to_string(**choice) + "."
                        : "Saved. Quit and reopen " + ProductName::visible() + " to close the browser port.";
  draw();
}

// Clients that did what was asked share one sentence; refusals and failures follow with one each.
// Switching on with two clients installed gives "Installed the S skill for A and B." With nothing
// to tell the result is empty, and toggle then leaves the note alone.
std::string PagesPane::skillSentence(yorv::YorvFeature feature, bool on, const SkillResults& results) {
  using State = SkillInstall::State;
  const std::string skill = yorv::YorvFeatures::skill(feature);
  std::vector<std::string> done;
  std::vector<std::string> added;
  for (const auto& [client, result] : results) {
    const std::string name = yorv::YorvMCPClients::display(client);
    if (!result) {
      added.push_back(name + "'s skills were left as they were: " + result.error() + ".");
      continue;
    }
    // The first outcome for this feature's skill counts, and outcomes for other skills are
    // ignored. A client without one is passed over.
    const SkillInstall::Outcome* outcome = nullptr;
    for (const auto& o : *result)
      if (o.skill == skill) {
        outcome = &o;
        break;
      }
    if (!outcome) continue;
    switch (outcome->state) {
      // Installed is worth telling only when switching on, and removed only when switching off;
      // the opposite pairs add nothing.
      case State::installed:
        if (on) done.push_back(name);
        break;
      case State::removed:
        if (!on) done.push_back(name);
        break;
      case State::partial:
      case State::foreign:
      case State::kept:
        added.push_back(name + ": " + outcome->reason.value_or("left as it is") + ".");
        break;
      case State::failed:
        added.push_back(name + " did not get " + skill + ": " + outcome->reason.value_or("no reason given") + ".");
        break;
      case State::off:
      case State::absent:
        break;
    }
  }
  std::vector<std::string> sentences;
  if (!done.empty()) {
    std::string clients;
    for (const auto& name : done) clients += (clients.empty() ? "" : " and ") + name;
    sentences.push_back(on ? "Installed the " + skill + " skill for " + clients + "."
                           : "Removed the " + skill + " skill from " + clients + ".");
  }
  sentences.insert(sentences.end(), added.begin(), added.end());
  std::string out;
  for (const auto& s : sentences) out += (out.empty() ? "" : " ") + s;
  return out;
}

}  // namespace shell
