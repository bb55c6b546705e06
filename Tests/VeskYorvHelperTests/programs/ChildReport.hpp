// Reads the report the test child program prints: one "<key> <value>" line
// per fact, with every "env" line gathered into one value.
#pragma once
#include <map>
#include <sstream>
#include <string>

namespace yorvtest {

inline std::map<std::string, std::string> childFacts(const std::string& report) {
  std::map<std::string, std::string> out;
  std::istringstream in(report);
  std::string line;
  while (std::getline(in, line)) {
    auto sp = line.find(' ');
    if (sp == std::string::npos) continue;
    auto key = line.substr(0, sp);
    if (key == "env")
      out["env"] += line.substr(sp + 1) + "\n";
    else
      out[key] = line.substr(sp + 1);
  }
  return out;
}

}  // namespace yorvtest
