// The words of texts shown to a person: where a sentence names a thing of the
// system it was first written for, the Linux thing it stands for here.
// Stored files, wire values, log lines and the helper keep their own words.
//
// Only a sentence's own words are adapted, never what is put into it: a path
// under a folder named "Applications", a name holding "Keychain" or a command
// line is shown as it is. `fill` keeps the two apart.
#pragma once
#include <initializer_list>
#include <string>
#include <string_view>

namespace shell {

struct ShownWords {
  // A sentence's own words, with "{}" where each value goes. Only a literal
  // can be one, so a value can never pass for the words around it.
  class Sentence {
   public:
    consteval Sentence(const char* words) : words_(words) {}  // NOLINT: implicit from a literal by design
    std::string_view words() const { return words_; }

   private:
    std::string_view words_;
  };

  // Applies every replacement, in order, to whole words only: first the
  // advice that differs here, whole, then single words.
  static std::string adapt(std::string_view text);

  // A sentence written elsewhere (the helper, the shared catalogue) adapted
  // around the values known to be in it, which are kept as they are.
  static std::string adaptKeeping(std::string_view text, std::initializer_list<std::string_view> values);

  // A text of sentences with, indented by four spaces, lines to be copied as
  // they are (commands, file contents): each sentence line adapted, each
  // indented line kept.
  static std::string adaptSentences(std::string_view text);

  // The sentence's words adapted, then each value put in as it is, in order.
  static std::string fill(Sentence sentence, std::initializer_list<std::string_view> values = {});

  // A registration status word or background-item state ("notFound",
  // "needsApproval", ...) as a person reads it ("not found", "needs
  // approval"); any other word as it is.
  static std::string status(std::string_view word);

  // A failure sentence of the helper connection with its internal words
  // ("over xpc", the status word) said plainly; any other text as it is.
  static std::string connectionFailure(std::string_view text);
};

}  // namespace shell
