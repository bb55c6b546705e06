#pragma once
#include "YorvJSON.hpp"

#include <set>
#include <string>

// The keys of a JSON object text, for checks on exactly what was written.
inline std::set<std::string> keysOf(const std::string& text) {
  std::set<std::string> out;
  auto j = yorv::parseJson(text);
  if (!j || !j->is_object()) return out;
  for (auto it = j->begin(); it != j->end(); ++it) out.insert(it.key());
  return out;
}
