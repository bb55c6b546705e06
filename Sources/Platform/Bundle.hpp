// The application bundle: "<Name>.app/Contents/{Info.plist,MacOS,Resources}".
#pragma once
#include <map>
#include <optional>
#include <string>

namespace platform {

struct BundleInfo {
  std::string path;         // the "<Name>.app" folder
  std::string identifier;   // CFBundleIdentifier
  std::string name;         // CFBundleName
  std::string version;      // CFBundleVersion (the build number)
  std::string shortVersion; // CFBundleShortVersionString
  std::string executable;   // CFBundleExecutable
  std::map<std::string, std::string> values;  // every string value of the property list

  std::string contents() const { return path + "/Contents"; }
  std::string resources() const { return path + "/Contents/Resources"; }
  std::string macOS() const { return path + "/Contents/MacOS"; }
  std::string executablePath() const { return macOS() + "/" + executable; }
};

// String values of an XML property list's top-level dictionary.
std::map<std::string, std::string> parsePlistStrings(const std::string& xml);

// Reads "<bundlePath>/Contents/Info.plist"; nothing when it is missing or has
// no CFBundleIdentifier.
std::optional<BundleInfo> readBundle(const std::string& bundlePath);

// The bundle holding a program file: ".../X.app/Contents/MacOS/<program>".
std::optional<std::string> bundlePathOfExecutable(const std::string& executablePath);

// The running program's own bundle, found from /proc/self/exe; nothing when the
// program does not run from inside a bundle.
std::optional<BundleInfo> mainBundle();

// The running program's executable path (/proc/self/exe resolved).
std::string selfExecutablePath();

}  // namespace platform
