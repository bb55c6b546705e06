/*
 * Checks the three escapers, for HTML text, HTML attributes and JavaScript string literals, by
 * comparing whole results.
 */
#include "html/ShellHTML.hpp"

#include <gtest/gtest.h>

using shell::ShellHTML;

namespace {

// Were the ampersand replaced last, the "&lt;" made from "<" would turn into "&amp;lt;". Text that
// is already escaped is escaped once more.
TEST(ShellHTML, EscapeReplacesAmpersandFirstAndLeavesQuotes) {
  EXPECT_EQ(ShellHTML::escape("a & <b> \"c\" 'd' &amp;"), "a &amp; &lt;b&gt; \"c\" 'd' &amp;amp;");
}

TEST(ShellHTML, AttributeEscapesBothQuotesAsWell) {
  EXPECT_EQ(ShellHTML::attribute("a & <b> \"c\" 'd' &amp;"), "a &amp; &lt;b&gt; &quot;c&quot; &#39;d&#39; &amp;amp;");
}

TEST(ShellHTML, JsStringEscapesWhatCouldEndAScriptOrALine) {
  // The length 13 keeps the NUL inside the string, and the literal is split after \x07 because the
  // "e" of "esc" would otherwise be read as a hex digit.
  const std::vector<std::pair<std::string, std::string>> rows{
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"tab\tline\ncr\r", "\"tab\\tline\\ncr\\r\""},
      {"quote \" backslash \\ single '", "\"quote \\\" backslash \\\\ single '\""},
      {"</script><b>&", "\"\\u003c/script\\u003e\\u003cb\\u003e\\u0026\""},
      {std::string("nul\0bell\x07" "esc\x1b", 13), "\"nul\\u0000bell\\u0007esc\\u001b\""},
      {"sep\u2028par\u2029", "\"sep\\u2028par\\u2029\""},
      {"caf\u00e9 \u2026 \U0001F600", "\"caf\u00e9 \u2026 \U0001F600\""},
      {"\x7f", "\"\x7f\""},
  };
  for (const auto& [text, literal] : rows) EXPECT_EQ(ShellHTML::jsString(text), literal) << text;
}

}  // namespace
