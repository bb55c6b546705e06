// Texts shown to a person are written where they are made, in the words
// they are shown in. What is left here is putting values into a sentence and
// saying a registration status word plainly; nothing here rewrites a text.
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

  // The sentence with each value put in as it is, in order. A value holding
  // "{}" is not filled again; marks without a value stay.
  static std::string fill(Sentence sentence, std::initializer_list<std::string_view> values);

  // A reason as a whole sentence: a full stop added where it ends without
  // one, so that the sentence after it reads as a sentence of its own.
  static std::string sentence(std::string_view reason);

  // A registration status word or background-item state ("notFound",
  // "needsApproval", ...) as a person reads it ("not found", "needs
  // approval"); any other word as it is.
  static std::string status(std::string_view word);
};

}  // namespace shell
