// JSON for pages, string literals and function calls, and the session
// cookie's properties.
#include "web/SessionCookie.hpp"
#include "web/WebBridge.hpp"

#include "log/AppLog.hpp"
#include "support/ShellScratch.hpp"

#include "YorvJSON.hpp"

#include <gtest/gtest.h>

using shell::SessionCookie;
using shell::WebBridge;

namespace {

TEST(WebBridge, LiteralRoundTripsThroughAJSONParser) {
  // Quotes, backslashes, control characters and multi-byte UTF-8 must come back unchanged, and the
  // empty string must still give a pair of quotes. U+2028 is legal inside a JSON string but was
  // long a line terminator in JavaScript literals, hence its own case.
  for (const std::string text : {"", "plain", "a \"quoted\" word", "back\\slash", "line\nbreak\r\ttab",
                                 "</script>", "caf\u00e9 \U0001F600", "\u2028"}) {
    const auto literal = WebBridge::literal(text);
    ASSERT_TRUE(literal) << text;
    EXPECT_EQ(literal->front(), '"');
    EXPECT_EQ(literal->back(), '"');
    const auto back = yorv::parseJson(*literal);
    ASSERT_TRUE(back && back->is_string()) << *literal;
    EXPECT_EQ(back->get<std::string>(), text);
  }
  // The bytes 0xFF 0xFE are not UTF-8, so the result is empty rather than a literal with replaced
  // characters.
  EXPECT_EQ(WebBridge::literal("\xff\xfe"), std::nullopt);
}

TEST(WebBridge, JsonTakesObjectsAndArraysOnlyAndCallAlwaysSendsOneJSONString) {
  // Made before the first refusal, because the log lines checked at the end are read from under
  // this home.
  shelltest::ScratchHome home;
  EXPECT_EQ(WebBridge::json(nlohmann::json{{"a", "b"}, {"n", true}}), "{\"a\":\"b\",\"n\":true}");
  EXPECT_EQ(WebBridge::json(nlohmann::json::array({1, "x"})), "[1,\"x\"]");
  EXPECT_EQ(WebBridge::json(nlohmann::json("bare text")), std::nullopt);
  EXPECT_EQ(WebBridge::json(nlohmann::json(12)), std::nullopt);

  EXPECT_EQ(WebBridge::call("f", nlohmann::json::object()), "f(\"{}\");");
  // Two layers of escaping: the payload is {"text":"a\"b"}, and writing it as a string literal
  // escapes its quotes and doubles its backslash, so the quote between a and b ends up behind
  // three backslashes.
  EXPECT_EQ(WebBridge::call("window.__veskSetup", nlohmann::json{{"text", "a\"b"}}),
            "window.__veskSetup(\"{\\\"text\\\":\\\"a\\\\\\\"b\\\"}\");");
  // Not an object, or not UTF-8: the page gets the error payload instead.
  const std::string error = "f(\"{\\\"error\\\":\\\"this app could not render that answer\\\"}\");";
  EXPECT_EQ(WebBridge::call("f", nlohmann::json("text")), error);
  EXPECT_EQ(WebBridge::call("f", nlohmann::json{{"text", "\xff"}}), error);
  // The bare string and the number 12 account for the first two lines, the object holding 0xFF for
  // the third.
  const auto log = shelltest::readFile(home.appHome() + "/logs/shell.log");
  EXPECT_NE(log.find("refusing to send a value to a page that is not a JSON object: string"), std::string::npos);
  EXPECT_NE(log.find("refusing to send a value to a page that is not a JSON object: integer"), std::string::npos);
  EXPECT_NE(log.find("a payload for a page could not be serialised"), std::string::npos);
}

TEST(WebBridge, TheFailureScriptAsksThePagesOwnFunction) {
  // A page without the function makes the script return false instead of raising an error.
  EXPECT_EQ(WebBridge::failureScript("http://127.0.0.1:4321/today"),
            "(function(){if (!window.veskShell || !window.veskShell.pageLoadFailed) return false; return "
            "window.veskShell.pageLoadFailed(\"{\\\"url\\\":\\\"http://127.0.0.1:4321/today\\\"}\");})()");
}

TEST(SessionCookie, SevenEntriesWithTheTokenUnchanged) {
  // Holds - and _ as well as letters and digits, so any escaping or trimming of the value would
  // show.
  const std::string token = "q-_Zx09abcDEFghiJKLmnoPQRstuVWXyz0123456789-_";
  EXPECT_EQ(SessionCookie::properties(token),
            (SessionCookie::Properties{{"Name", "vesk_yorv_session"},
                                       {"Value", token},
                                       {"Domain", "127.0.0.1"},
                                       {"Path", "/"},
                                       {"HttpOnly", "TRUE"},
                                       {"SameSite", "lax"},
                                       {"Discard", "TRUE"}}));
}

}  // namespace
