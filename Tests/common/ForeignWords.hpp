// The words of another system that no text a person reads may hold (the
// values put into a text aside): the programs' own texts, widgets and log
// lines are checked against this one list.
#pragma once
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace yorvtest {

inline const std::vector<std::pair<std::string, std::regex>>& foreignWords() {
  static const std::vector<std::pair<std::string, std::regex>> words{
      {"Mac", std::regex(R"(\bMacs?\b)")},
      {"Finder", std::regex(R"(\bFinder\b)")},
      {"System Settings", std::regex("System Settings")},
      {"System Preferences", std::regex("System Preferences")},
      {"Applications folder", std::regex("Applications folder")},
      {"Spotlight", std::regex("Spotlight")},
      {"Time Machine", std::regex("Time Machine")},
      {"iCloud", std::regex("iCloud")},
      {"Dock", std::regex(R"(\bDock\b)")},
      {"Keychain", std::regex("[Kk]eychain")},
      {"\u2318", std::regex("\u2318")},
      {"Info.plist", std::regex(R"(Info\.plist)")},
      {"macOS", std::regex(R"(\bmacOS\b)")},
      {"launchd", std::regex(R"(\blaunchd\b)")},
      {"XPC", std::regex(R"(\b[Xx][Pp][Cc]\b)")},
      {"Terminal", std::regex(R"(\bTerminal\b)")},
      {"Full Disk Access", std::regex("Full Disk Access")},
      {"Login Items", std::regex("Login Items")},
      {"Privacy & Security", std::regex("Privacy & Security")},
      // The folder, not a word of another name ("Default Applications").
      {"Applications", std::regex(R"((\b(to|into|from|in) |(^|[^\w.~-])/)Applications\b)")},
      {"OSStatus", std::regex("OSStatus")},
      {"SecItem", std::regex("SecItem")},
      {"SMAppService", std::regex("SMAppService")},
      {"ServiceManagement", std::regex("ServiceManagement")},
      {"LaunchAgents", std::regex(R"(\bLaunchAgents?\b)")},
      {"cdhash", std::regex("[Cc][Dd][Hh]ash")},
      {"Homebrew", std::regex("[Hh]omebrew")},
      {"NSWorkspace", std::regex("NSWorkspace")},
      {"Application Support", std::regex("Application Support")},
  };
  return words;
}

// Each word of another system the text holds.
inline std::vector<std::string> foreignWordsIn(const std::string& text) {
  std::vector<std::string> found;
  for (const auto& [word, pattern] : foreignWords())
    if (std::regex_search(text, pattern)) found.push_back(word);
  return found;
}

}  // namespace yorvtest
