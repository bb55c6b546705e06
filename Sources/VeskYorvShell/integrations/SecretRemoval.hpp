// The lines that take one of this app's secret items out by hand, for the
// store the app home's record says it keeps them in: the secret service's own
// tool, or the file store's file. What answers on the bus now does not
// decide it.
#pragma once
#include <string>
#include <vector>

namespace shell {

struct SecretRemoval {
  // The Secret Service's line where the record names it; the file store's
  // line where it names the file store and the file is there (none when it
  // is not). Where the record names no store yet, cannot be read, or has
  // items an earlier build left in the file store read from there, both:
  // the Secret Service's line, and the file's while it is there.
  static std::vector<std::string> lines(const std::string& appHome, const std::string& service,
                                        const std::string& account);
  // The Secret Service's line and the file store's, whether or not the item
  // is there.
  static std::string keyringLine(const std::string& service, const std::string& account);
  static std::string fileLine(const std::string& service, const std::string& account);
};

}  // namespace shell
