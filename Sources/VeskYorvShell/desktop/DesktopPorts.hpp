// What the shell's core needs of the desktop, as interfaces its Qt layer
// implements and its tests fake: the default handlers, dialogs and the
// clipboard. The main window, the Settings panes and the Integrations pane
// share them. Every member runs on the main queue.
#pragma once
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace shell {

// Why a page reached no browser, or how the browser it reached failed: no
// default browser is set, or the default browser failed (it could not start,
// or ended with an error).
struct BrowserTrouble {
  bool noneSet = false;
  // The default browser as the person knows it: "Firefox ESR
  // (firefox-esr.desktop)"; empty when none was found.
  std::string browser;
  std::string why;  // "none is set", "it ended with status 1", ...
};

// The desktop's default handlers: the web browser for web pages, the file
// manager for folders. Each program is started as the app starts programs
// on the person's behalf, and collected when it ends. What a hand-off came
// to is told where the person sees it: a started opener is not an opened
// page.
class WorkspacePort {
 public:
  virtual ~WorkspacePort() = default;
  // Hands a web page (an http:, https: or file: address) to the desktop's
  // default web browser. Nothing once a browser started; else why none did.
  // `endedBadly`, when given, runs on the main queue if that browser then
  // ends with an error, with how it ended.
  virtual std::expected<void, BrowserTrouble> openPage(
      const std::string& url, std::function<void(const BrowserTrouble&)> endedBadly = {}) = 0;
  // Shows a folder (a full path) in the desktop's file manager. `failed`
  // runs on the main queue, after this returned, with why nothing showed it.
  // An opener still running past a bound has shown it: an error it ends
  // with later (the file manager it ran, closed) is not said.
  virtual void openFolder(const std::string& folder, std::function<void(const std::string& why)> failed) = 0;
};

// Alerts and file panels. Each answers through its completion, on the main
// queue; a sheet on the window when the window is visible.
class DialogsPort {
 public:
  virtual ~DialogsPort() = default;
  // The index of the button pressed, 0 for the first.
  virtual void alert(const std::string& message, const std::string& informative,
                     const std::vector<std::string>& buttons, std::function<void(int)> done) = 0;
  // An alert whose texts can be selected and copied: the informative text
  // holds a command to type.
  virtual void alertSelectable(const std::string& message, const std::string& informative,
                               const std::vector<std::string>& buttons, std::function<void(int)> done) {
    alert(message, informative, buttons, std::move(done));
  }
  // An alert with one text field; nothing when cancelled.
  virtual void askText(const std::string& message, const std::string& informative,
                       const std::vector<std::string>& buttons,
                       std::function<void(std::optional<std::string>)> done) = 0;
  // A folder chosen by the user; nothing when cancelled.
  virtual void chooseFolder(const std::string& title, std::function<void(std::optional<std::string>)> done) = 0;
  // Where to save a file of the suggested name; nothing when cancelled.
  virtual void chooseSaveLocation(const std::string& title, const std::string& suggestedName,
                                  std::function<void(std::optional<std::string>)> done) = 0;
  // Whether the window is there to put a sheet on.
  virtual bool hasWindow() const = 0;

  // A folder panel with its own accept button and a message shown above the
  // folders; one folder, no files. Accepted with no folder picked or typed,
  // it answers the folder it shows. Nothing when cancelled.
  struct FolderPanel {
    std::string acceptLabel;
    std::string message;
    bool canCreateFolders = true;
    std::string startIn;  // the folder shown first; the home when empty or not a folder
  };
  virtual void chooseFolderWith(const FolderPanel& panel, std::function<void(std::optional<std::string>)> done) {
    chooseFolder(panel.message, std::move(done));
  }
  // An alert with one text field under its informative text, focused; the
  // first button is the default and the only one that answers the text, as
  // typed. Nothing for any other button.
  struct TextField {
    bool masked = false;  // typed characters are not shown
    int width = 300;
    int height = 24;
    std::string placeholder;
  };
  virtual void askField(const std::string& message, const std::string& informative,
                        const std::vector<std::string>& buttons, const TextField& field,
                        std::function<void(std::optional<std::string>)> done) {
    (void)field;
    askText(message, informative, buttons, std::move(done));
  }
  // How a print panel was left.
  struct Printed {
    enum class Kind { printer, file, cancelled, refused };
    Kind kind = Kind::cancelled;
    // printer: the printer's name; file: the file written; refused: the
    // sentence saying why nothing was printed.
    std::string detail;
  };
  // Prints a text through the print panel, in the fixed-width font (11
  // points, smaller where a line would not fit the page's width); a copy
  // printed to a file starts as `fileName` in the home and is readable by the
  // person only. `done` runs once the panel was left, with where the text
  // went, or why nothing was printed when the chosen file could not be the
  // person's own.
  virtual void printText(const std::string& text, const std::string& fileName, std::function<void(Printed)> done) = 0;
};

class PasteboardPort {
 public:
  virtual ~PasteboardPort() = default;
  virtual void setText(const std::string& text) = 0;
};

}  // namespace shell
