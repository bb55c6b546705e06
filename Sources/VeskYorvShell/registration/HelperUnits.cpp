/*
 * Turns the bundle's unit templates into systemd user units that name this copy's helper, and
 * takes them away again. A helper path passes through the check for characters systemd refuses, is
 * quoted, and is put into the template text before the result is written to the unit folder.
 * Reading a published unit undoes that quoting, which lets cleanup compare the path found with
 * this copy's own and leave another copy's units in place. No state is kept between calls: the
 * environment and the files on disk are read afresh.
 */
#include "registration/HelperUnits.hpp"

#include "product/ProductName.hpp"

#include "Files.hpp"
#include "Text.hpp"
#include "YorvSafeWrite.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace shell {

namespace {
constexpr std::string_view placeholder = "@HELPER_EXECUTABLE@";
}

// A relative or empty XDG_CONFIG_HOME is passed over, not joined to anything: with "conf" in it
// and HOME=/home/u the result is /home/u/.config/systemd/user. A relative HOME gives nothing.
std::optional<std::string> HelperUnits::directory() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config && *config == '/') return std::string(config) + "/systemd/user";
  const char* home = std::getenv("HOME");
  if (!home || *home != '/') return std::nullopt;
  return std::string(home) + "/.config/systemd/user";
}

// The loop looks at single bytes and lets those from 0x80 up through, so multi-byte letters pass
// here and the UTF-8 check after it judges whether they form valid sequences. The first match
// decides the words returned.
std::optional<std::string> HelperUnits::unrunnableCharacter(const std::string& path) {
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) return "a control character";
    if (c == '\'') return "a single quote (')";
    if (c == '"') return "a double quote (\")";
    if (c == '\\') return "a backslash (\\)";
  }
  if (!platform::isValidUTF8(path)) return "bytes that are not UTF-8 text";
  return std::nullopt;
}

std::optional<std::string> HelperUnits::unrunnableNote(const std::string& helper) {
  const auto what = unrunnableCharacter(helper);
  if (!what) return std::nullopt;
  return "The path of this copy holds " + *what + ", and systemd cannot start a program from such a path, so " +
         ProductName::visible() + " starts its helper itself while it runs.";
}

// The check comes first because the quoting below escapes only "%": a quote or backslash in the
// path would otherwise reach the unit as it is. /opt/a%b becomes "/opt/a%%b", quotes included.
std::expected<std::string, std::string> HelperUnits::execStartWord(const std::string& path) {
  if (const auto what = unrunnableCharacter(path))
    return std::unexpected("the helper's path holds " + *what + ", which systemd cannot start a program from: " + path);
  std::string out = "\"";
  for (char c : path) out += c == '%' ? std::string("%%") : std::string(1, c);
  return out + "\"";
}

std::vector<std::string> HelperUnits::homeEnvironment() {
  std::vector<std::string> out;
  for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "VESK_YORV_APP_HOME"})
    if (const char* value = std::getenv(name)) out.push_back(std::string(name) + "=" + value);
  return out;
}

std::expected<std::string, std::string> HelperUnits::environmentLine(const std::string& assignment) {
  std::string out = "Environment=\"";
  for (unsigned char c : assignment) {
    // The error carries only the name before "=", so the variable's value does not end up in a
    // message.
    if (c < 0x20 || c == 0x7f)
      return std::unexpected("a variable of this session holds a control character, which a unit file cannot carry: " +
                             assignment.substr(0, assignment.find('=')));
    // A=50% "x" comes out as Environment="A=50%% \"x\"".
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '%': out += "%%"; break;
      default: out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::expected<std::string, std::string> HelperUnits::render(const std::string& templateText, const std::string& helper,
                                                            const std::vector<std::string>& environment) {
  auto word = execStartWord(helper);
  if (!word) return std::unexpected(word.error());
  std::string lines;
  for (const auto& assignment : environment) {
    auto line = environmentLine(assignment);
    if (!line) return std::unexpected(line.error());
    lines += *line + "\n";
  }
  std::string out;
  std::size_t start = 0;
  for (std::size_t at; (at = templateText.find(placeholder, start)) != std::string::npos;
       start = at + placeholder.size()) {
    out += templateText.substr(start, at - start) + *word;
    // The variables go on lines of their own after the ExecStart line.
    if (const auto end = templateText.find('\n', at); !lines.empty() && end != std::string::npos) {
      out += templateText.substr(at + placeholder.size(), end + 1 - at - placeholder.size()) + lines;
      // The loop's own step adds the placeholder's length to `at`, so that length is taken off
      // here to make the search resume just after the line end. With the 19-character placeholder
      // at 10 and the line end at 29, `at` becomes 11 and the next start 30. Without this the rest
      // of the line would be copied twice.
      at = end + 1 - placeholder.size();
    }
  }
  return out + templateText.substr(start);
}

// Rendering checks the helper path even for the socket unit, which comes first, so a path systemd
// refuses is reported before either file is written. Templates are read up to 1 MiB.
std::expected<void, std::string> HelperUnits::publish(const std::string& resources, const std::string& label,
                                                      const std::string& helper, const std::string& directory) {
  if (auto made = platform::makeDirectories(directory); !made) return std::unexpected(made.error());
  for (const std::string& unit : {socketUnit(label), serviceUnit(label)}) {
    const std::string source = resources + "/systemd/" + unit;
    auto text = platform::readFileBounded(source, 1 << 20);
    if (!text) return std::unexpected("cannot read the unit template " + source);
    auto rendered = render(*text, helper, unit == serviceUnit(label) ? homeEnvironment() : std::vector<std::string>{});
    if (!rendered) return std::unexpected(rendered.error());
    if (auto done = yorv::YorvSafeWrite::publish(*rendered, directory, {}, unit, 0600); !done)
      return std::unexpected("cannot write " + directory + "/" + unit + ": " + done.error());
  }
  return {};
}

// stat follows links, so a template or helper that is a link to a regular file counts, while a
// dangling link does not.
bool HelperUnits::bundleCanRegister(const std::string& resources, const std::string& label,
                                    const std::string& helper) {
  struct stat st {};
  for (const std::string& unit : {socketUnit(label), serviceUnit(label)})
    if (::stat((resources + "/systemd/" + unit).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::stat(helper.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::expected<void, std::string> HelperUnits::remove(const std::string& label, const std::string& directory) {
  std::error_code ec;
  if (!std::filesystem::exists(directory, ec)) return {};
  for (const std::string& unit : {socketUnit(label), serviceUnit(label)})
    if (auto done = yorv::YorvSafeWrite::remove(directory, {}, unit); !done)
      return std::unexpected("cannot remove " + directory + "/" + unit + ": " + done.error());
  return {};
}

std::expected<std::vector<std::string>, std::string> HelperUnits::removeUnmanaged(const std::string& label,
                                                                                 const std::string& directory,
                                                                                 const std::string& helper) {
  std::vector<std::string> removed;
  // Ownership is read from the service unit, so this has to run before anything is removed. A
  // missing or unreadable unit gives no path, which differs from `helper`, and nothing is touched.
  if (helper.empty() || publishedHelper(label, directory) != helper) return removed;
  const std::pair<std::string, std::string> links[] = {{"default.target.wants", serviceUnit(label)},
                                                       {"sockets.target.wants", socketUnit(label)}};
  for (const auto& [wants, unit] : links) {
    const std::string link = directory + "/" + wants + "/" + unit;
    // The link's text is compared as written, so a relative link, or one leading elsewhere, stays.
    if (platform::readLink(link) != directory + "/" + unit) continue;
    if (::unlink(link.c_str()) != 0 && errno != ENOENT)
      return std::unexpected("cannot remove " + link + ": " + platform::errnoText(errno));
    removed.push_back(link);
  }
  // The service unit goes last: if removing the socket unit fails, the file that proves ownership
  // is still there and a later call can carry on.
  for (const std::string& unit : {socketUnit(label), serviceUnit(label)}) {
    struct stat st {};
    // lstat looks at the entry itself, so a link whose target is gone is still found and removed.
    if (::lstat((directory + "/" + unit).c_str(), &st) != 0) continue;
    if (auto done = yorv::YorvSafeWrite::remove(directory, {}, unit); !done)
      return std::unexpected("cannot remove " + directory + "/" + unit + ": " + done.error());
    removed.push_back(directory + "/" + unit);
  }
  return removed;
}

std::expected<std::vector<std::string>, std::string> HelperUnits::removeUnmanaged(const std::string& label,
                                                                                 const std::string& helper) {
  const auto folder = directory();
  if (!folder) return std::vector<std::string>();
  return removeUnmanaged(label, *folder, helper);
}

// The inverse of execStartWord, for the first quoted ExecStart line. The key starts with a line
// feed, so the text must sit at the start of a line, and a word with no closing quote on that line
// gives nothing.
std::optional<std::string> HelperUnits::publishedHelper(const std::string& label, const std::string& directory) {
  auto text = platform::readFileBounded(directory + "/" + serviceUnit(label), 1 << 20, false);
  if (!text) return std::nullopt;
  const std::string key = "\nExecStart=\"";
  auto at = text->find(key);
  if (at == std::string::npos) return std::nullopt;
  std::string out;
  for (std::size_t i = at + key.size(); i < text->size(); ++i) {
    const char c = (*text)[i];
    if (c == '"') return out;
    if (c == '\n') return std::nullopt;
    if (c == '\\' && i + 1 < text->size()) out += (*text)[++i];
    else if (c == '%' && i + 1 < text->size() && (*text)[i + 1] == c) out += (*text)[i++];
    else out += c;
  }
  return std::nullopt;
}

}  // namespace shell
