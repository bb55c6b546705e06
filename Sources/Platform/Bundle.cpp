/*
 * Finds the application bundle a program runs from and reads its property list. mainBundle takes
 * the path from /proc/self/exe, trims it to the bundle's folder and has readBundle load the list,
 * whose string values are found by plain text search, not by an XML parser. A step that finds
 * nothing ends the chain with nothing.
 */
#include "Bundle.hpp"

#include "Files.hpp"

#include <climits>
#include <cstdlib>
#include <unistd.h>

namespace platform {

// One pass from left to right, so decoded text is not decoded again: "&amp;lt;" becomes "&lt;".
// Unknown entities, numeric ones included, are copied unchanged.
static std::string unescapeXml(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out.push_back(s[i]);
      continue;
    }
    auto semi = s.find(';', i);
    if (semi == std::string::npos) {
      out.push_back(s[i]);
      continue;
    }
    std::string ent = s.substr(i + 1, semi - i - 1);
    if (ent == "amp") out.push_back('&');
    else if (ent == "lt") out.push_back('<');
    else if (ent == "gt") out.push_back('>');
    else if (ent == "quot") out.push_back('"');
    else if (ent == "apos") out.push_back('\'');
    else {
      out.append(s, i, semi - i + 1);
    }
    i = semi;
  }
  return out;
}

std::map<std::string, std::string> parsePlistStrings(const std::string& xml) {
  std::map<std::string, std::string> out;
  std::size_t pos = 0;
  for (;;) {
    auto k = xml.find("<key>", pos);
    if (k == std::string::npos) break;
    auto ke = xml.find("</key>", k);
    if (ke == std::string::npos) break;
    std::string key = unescapeXml(xml.substr(k + 5, ke - k - 5));
    // Moves past the key before its value is looked at, so a value that is no string is skipped by
    // the search for the next key.
    pos = ke + 6;
    auto next = xml.find_first_not_of(" \t\r\n", pos);
    if (next == std::string::npos) break;
    if (xml.compare(next, 8, "<string>") == 0) {
      auto se = xml.find("</string>", next);
      if (se == std::string::npos) break;
      out[key] = unescapeXml(xml.substr(next + 8, se - next - 8));
      pos = se + 9;
    } else if (xml.compare(next, 9, "<string/>") == 0) {
      out[key] = "";
      pos = next + 9;
    }
  }
  return out;
}

std::optional<BundleInfo> readBundle(const std::string& bundlePath) {
  auto text = readFileBounded(bundlePath + "/Contents/Info.plist", 1 << 20);
  if (!text) return std::nullopt;
  BundleInfo b;
  b.path = bundlePath;
  b.values = parsePlistStrings(*text);
  auto get = [&](const char* k) {
    auto it = b.values.find(k);
    return it == b.values.end() ? std::string() : it->second;
  };
  b.identifier = get("CFBundleIdentifier");
  if (b.identifier.empty()) return std::nullopt;
  b.name = get("CFBundleName");
  b.version = get("CFBundleVersion");
  b.shortVersion = get("CFBundleShortVersionString");
  b.executable = get("CFBundleExecutable");
  return b;
}

std::optional<std::string> bundlePathOfExecutable(const std::string& executablePath) {
  auto slash = executablePath.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  std::string macos = executablePath.substr(0, slash);
  const std::string tail = "/Contents/MacOS";
  // Something must come before the tail. "/opt/X.app/Contents/MacOS/run" is cut to "/opt/X.app".
  if (macos.size() <= tail.size() || macos.compare(macos.size() - tail.size(), tail.size(), tail) != 0)
    return std::nullopt;
  std::string bundle = macos.substr(0, macos.size() - tail.size());
  if (bundle.size() < 5 || bundle.compare(bundle.size() - 4, 4, ".app") != 0) return std::nullopt;
  return bundle;
}

std::string selfExecutablePath() {
  std::string p = readLink("/proc/self/exe").value_or("");
  // Linux adds this to the link's text once the running file has been removed or replaced. Without
  // the trim the program's name would be wrong after an update in place.
  const std::string deleted = " (deleted)";
  if (p.size() > deleted.size() && p.compare(p.size() - deleted.size(), deleted.size(), deleted) == 0)
    p.resize(p.size() - deleted.size());
  return p;
}

std::optional<BundleInfo> mainBundle() {
  auto b = bundlePathOfExecutable(selfExecutablePath());
  if (!b) return std::nullopt;
  return readBundle(*b);
}

}  // namespace platform
