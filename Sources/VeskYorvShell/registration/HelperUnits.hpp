// The helper's two user units as this copy publishes them: the bundle's
// templates with this copy's helper on the ExecStart line, written owner-only
// into the user's unit folder.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace shell {

struct HelperUnits {
  static std::string socketUnit(const std::string& label) { return label + ".socket"; }
  static std::string serviceUnit(const std::string& label) { return label + ".service"; }

  // "${XDG_CONFIG_HOME:-$HOME/.config}/systemd/user"; nothing without a home.
  static std::optional<std::string> directory();

  // What in `path` keeps systemd from starting a program there, in words
  // ("a single quote (')"): it refuses a quote, a double quote or a backslash
  // in a program's path however the word is quoted, and a line that is not
  // UTF-8; a control character would end the line. Nothing when it can.
  static std::optional<std::string> unrunnableCharacter(const std::string& path);
  // The sentence shown for a copy whose helper systemd cannot start, which
  // this app then starts itself; nothing when systemd can start it.
  static std::optional<std::string> unrunnableNote(const std::string& helper);

  // The path as one double-quoted ExecStart word, "%" doubled (specifiers).
  // systemd takes the program's path as it is written ("$" included), so
  // nothing else changes; a path it cannot start is refused.
  static std::expected<std::string, std::string> execStartWord(const std::string& path);

  // The variables of this session that choose the helper's app home and
  // private folders (XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME,
  // VESK_YORV_APP_HOME), as NAME=value, those that are set: a helper started
  // with them uses the home this shell uses.
  static std::vector<std::string> homeEnvironment();

  // One Environment= line carrying NAME=value: quoted, "\" and "\"" escaped,
  // "%" doubled. A value holding a control character is refused.
  static std::expected<std::string, std::string> environmentLine(const std::string& assignment);

  // The template with every "@HELPER_EXECUTABLE@" replaced by the quoted path,
  // and one Environment= line per assignment after the ExecStart line.
  static std::expected<std::string, std::string> render(const std::string& templateText, const std::string& helper,
                                                        const std::vector<std::string>& environment = {});

  // Renders "<resources>/systemd/<label>.{socket,service}", the service with
  // homeEnvironment(), and publishes both (0600) into `directory`, which is
  // made when missing.
  static std::expected<void, std::string> publish(const std::string& resources, const std::string& label,
                                                  const std::string& helper, const std::string& directory);

  // Whether a bundle carries the templates and the helper to register.
  static bool bundleCanRegister(const std::string& resources, const std::string& label, const std::string& helper);

  // Removes both unit files; a missing file counts as removed.
  static std::expected<void, std::string> remove(const std::string& label, const std::string& directory);

  // Where no user service manager answers nothing can disable the units, so
  // the files themselves go: both unit files and their links in the
  // "*.target.wants" folders, but only while the service unit names `helper`
  // (this copy published them) and each link leads to its unit file here.
  // The paths removed; a missing file counts as removed.
  static std::expected<std::vector<std::string>, std::string> removeUnmanaged(const std::string& label,
                                                                              const std::string& directory,
                                                                              const std::string& helper);
  // The same in the user's unit folder.
  static std::expected<std::vector<std::string>, std::string> removeUnmanaged(const std::string& label,
                                                                              const std::string& helper);

  // The helper path a published service unit names on its ExecStart line,
  // unquoted; nothing when it cannot be read.
  static std::optional<std::string> publishedHelper(const std::string& label, const std::string& directory);
};

}  // namespace shell
