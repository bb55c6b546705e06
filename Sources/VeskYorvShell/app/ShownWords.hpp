// The words of texts shown to a person: where a sentence names a thing of the
// system it was first written for, the Linux thing it stands for here.
// Stored files, wire values, log lines and the helper keep their own words.
#pragma once
#include <string>
#include <string_view>

namespace shell {

struct ShownWords {
  // Applies every replacement, in order, to whole words only.
  static std::string adapt(std::string_view text);
};

}  // namespace shell
