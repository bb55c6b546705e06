// The window's ports as tests see them: every call recorded, the answers set
// by the test.
#pragma once
#include "window/WindowPorts.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace windowtest {

// Answers come from plain fields the test sets, and calls are appended to vectors in call order.
// No page is loaded and no script runs, so a test checks the text handed over, not its effect.
struct FakeWebView : shell::WebViewPort {
  std::optional<std::string> url = "about:blank";
  bool loading = false;
  std::vector<std::string> shellPages;
  std::vector<std::pair<std::string, std::string>> opened;  // url, token
  std::vector<std::string> plainLoads;
  std::vector<std::string> scripts;
  // Holds the callback of the latest evaluate; a second script replaces it, and the fake itself
  // never runs it.
  std::function<void(bool)> pendingScript;
  double zoom = 1.0;

  std::optional<std::string> currentURL() const override { return url; }
  bool isLoading() const override { return loading; }
  // Puts url back to about:blank, so a test that had set a web address sees the shell's page as
  // the current one again.
  void showShellPage(const std::string& html) override {
    shellPages.push_back(html);
    url = "about:blank";
  }
  // Reports success before returning, so the caller's follow-up runs inside its own call. url is
  // left alone: after an open, currentURL still gives the earlier value unless the test changes
  // it.
  void open(const std::string& u, const std::string& token, std::function<void(std::string)>,
            std::function<void(bool)> then) override {
    opened.emplace_back(u, token);
    if (then) then(true);
  }
  void loadPlain(const std::string& u) override { plainLoads.push_back(u); }
  void evaluate(const std::string& script, std::function<void(bool)> done) override {
    scripts.push_back(script);
    pendingScript = std::move(done);
  }
  void setZoom(double z) override { zoom = z; }
  // Set by the test alone: goBack and goForward record a word but move neither of these nor url.
  std::optional<std::string> back, forward;  // the history's neighbours
  std::vector<std::string> history;  // "back", "forward", "reload"
  std::vector<std::pair<std::string, bool>> finds;
  bool findMatches = true;
  std::optional<std::string> backURL() const override { return back; }
  std::optional<std::string> forwardURL() const override { return forward; }
  void goBack() override { history.push_back("back"); }
  void goForward() override { history.push_back("forward"); }
  void reload() override { history.push_back("reload"); }
  // done must hold a function, since it is called unchecked and before find returns.
  void find(const std::string& text, bool fwd, std::function<void(bool)> done) override {
    finds.emplace_back(text, fwd);
    done(findMatches);
  }
};

// Pages and folders share one opened list, in call order.
struct FakeWorkspace : shell::WorkspacePort {
  std::vector<std::string> opened;
  bool accepts = true;
  // What a page that is not taken meets: none set, or the browser failing.
  shell::BrowserTrouble refusal{true, "", "none is set"};
  // The last page's report of a browser that ends with an error.
  std::function<void(const shell::BrowserTrouble&)> endedBadly;
  // The url and the callback are stored before accepts is looked at, so a refused page also
  // appears in opened and replaces endedBadly.
  std::expected<void, shell::BrowserTrouble> openPage(const std::string& url,
                                                      std::function<void(const shell::BrowserTrouble&)> ended) override {
    opened.push_back(url);
    endedBadly = std::move(ended);
    if (accepts) return {};
    return std::unexpected(refusal);
  }
  // failed runs at once, and just when accepts is false; success is silent.
  void openFolder(const std::string& folder, std::function<void(const std::string&)> failed) override {
    opened.push_back(folder);
    if (!accepts && failed) failed("xdg-open found no program that opens folders");
  }
};

struct FakeDialogs : shell::DialogsPort {
  struct Alert {
    std::string message, informative;
    std::vector<std::string> buttons;
    std::function<void(int)> done;
  };
  std::vector<Alert> alerts;
  bool window = true;
  // The alert stays unanswered until the test calls the stored done with a number.
  void alert(const std::string& m, const std::string& i, const std::vector<std::string>& b,
             std::function<void(int)> done) override {
    alerts.push_back({m, i, b, std::move(done)});
  }
  // Answers at once with no value and records nothing, as do the two choosers below.
  void askText(const std::string&, const std::string&, const std::vector<std::string>&,
               std::function<void(std::optional<std::string>)> done) override {
    done(std::nullopt);
  }
  void chooseFolder(const std::string&, std::function<void(std::optional<std::string>)> done) override {
    done(std::nullopt);
  }
  void chooseSaveLocation(const std::string&, const std::string&,
                          std::function<void(std::optional<std::string>)> done) override {
    done(std::nullopt);
  }
  bool hasWindow() const override { return window; }
  std::vector<std::string> printed;
  // Keeps the text but not the second argument, and reports a printer as the outcome right away.
  void printText(const std::string& text, const std::string&, std::function<void(Printed)> done) override {
    printed.push_back(text);
    if (done) done({Printed::Kind::printer, "Office"});
  }
};

// Setting the same text twice leaves two entries, so a test can count the copies.
struct FakePasteboard : shell::PasteboardPort {
  std::vector<std::string> texts;
  void setText(const std::string& text) override { texts.push_back(text); }
};

}  // namespace windowtest
