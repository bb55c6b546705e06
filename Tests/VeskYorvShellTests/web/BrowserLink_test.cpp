#include "web/BrowserLink.hpp"

#include "YorvJSON.hpp"
#include "product/ProductName.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace shell;

namespace {

const std::string k40 = "abcdefghijABCDEFGHIJ0123456789abcdefghij";
const std::string k32 = k40.substr(0, 32);

std::string linkBody(const std::string& url, const std::string& port) {
  return R"({"url": ")" + url + R"(", "port": )" + port + "}";
}

}  // namespace

TEST(BrowserLinkTest, AnAnswerOf200IsAcceptedOnlyInExactlyTheExpectedShape) {
  const std::string P = ProductName::visible();
  const std::string refused = P + " answered with a link it should not have. Nothing was opened.";
  struct Row {
    std::string url, port;
    bool accepted;
  };
  const Row rows[] = {
      {"http://127.0.0.1:8123/login?code=" + k40, "8123", true},
      {"http://127.0.0.1:8123/login?code=" + k40, "8124", false},
      {"http://127.0.0.1/login?code=" + k40, "80", false},  // no explicit port
      {"http://127.0.0.1/login?code=" + k40, "8123", false},
      {"http://127.0.0.1:1024/login?code=" + k40, "1024", true},
      {"http://127.0.0.1:49151/login?code=" + k40, "49151", true},
      {"http://127.0.0.1:1023/login?code=" + k40, "1023", false},
      {"http://127.0.0.1:50000/login?code=" + k40, "50000", false},
      {"http://127.0.0.1:8123/login?code=" + k40, "8123.0", false},
      {"http://127.0.0.1:8123/login?code=" + k40, "\"8123\"", false},
      {"http://localhost:8123/login?code=" + k40, "8123", false},
      {"https://127.0.0.1:8123/login?code=" + k40, "8123", false},
      {"HTTP://127.0.0.1:8123/login?code=" + k40, "8123", false},  // the scheme exactly "http"
      {"hTtP://127.0.0.1:8123/login?code=" + k40, "8123", false},
      {"Http://127.0.0.1:8123/login?code=" + k40, "8123", false},
      {"http://127.0.0.2:8123/login?code=" + k40, "8123", false},
      {"http://127.1:8123/login?code=" + k40, "8123", false},
      {"http://2130706433:8123/login?code=" + k40, "8123", false},
      {"http://127.0.0.1:8123/login/?code=" + k40, "8123", false},
      {"http://127.0.0.1:8123/Login?code=" + k40, "8123", false},
      {"http://127.0.0.1:8123/x/../login?code=" + k40, "8123", false},
      {"http://127.0.0.1:8123/login?code=" + k32, "8123", true},
      {"http://127.0.0.1:8123/login?code=" + k32.substr(1), "8123", false},  // 31
      {"http://127.0.0.1:8123/login?code=" + k32 + "-_", "8123", true},
      {"http://127.0.0.1:8123/login?code=" + k32 + ".", "8123", false},
      {"http://127.0.0.1:8123/login?code=" + k32 + "%41", "8123", false},
      {"http://127.0.0.1:8123/login?code=" + k32 + "\u00e9", "8123", false},
      {"http://127.0.0.1:8123/login?code=" + k40 + "&next=/", "8123", false},
      {"http://127.0.0.1:8123/login?code=" + k40 + "&", "8123", false},
      {"http://127.0.0.1:8123/login?Code=" + k40, "8123", false},
      {"http://127.0.0.1:8123/login?code=", "8123", false},
      {"http://127.0.0.1:8123/login", "8123", false},
      {"http://127.0.0.1:8123/login?code=" + k40 + "#x", "8123", false},
      {"http://127.0.0.1:8123/login?code=" + k40 + "#", "8123", false},
      {"http://me@127.0.0.1:8123/login?code=" + k40, "8123", false},
      {"http://me:pw@127.0.0.1:8123/login?code=" + k40, "8123", false},
      {"not a url", "8123", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url + " port " + row.port);
    auto outcome = BrowserLink::parse(200, linkBody(row.url, row.port));
    if (row.accepted) {
      ASSERT_TRUE(outcome.has_value()) << outcome.error();
      EXPECT_EQ(*outcome, row.url);
    } else {
      ASSERT_FALSE(outcome.has_value()) << *outcome;
      EXPECT_EQ(outcome.error(), refused);
    }
  }
  for (const std::optional<std::string>& body :
       std::initializer_list<std::optional<std::string>>{std::nullopt, "", "[]", "not json", R"({"port": 8123})",
                                                         R"({"url": 5, "port": 8123})"}) {
    auto outcome = BrowserLink::parse(200, body);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), refused);
  }
}

TEST(BrowserLinkTest, OtherAnswersGiveTheWebProcessSentenceOrOneOfTheirOwn) {
  const std::string P = ProductName::visible();
  struct Row {
    std::optional<long> status;
    std::optional<std::string> body;
    std::string sentence;
  };
  const Row rows[] = {
      {401, R"({"error": "Sign in again."})", "Sign in again."},
      {409, R"({"error": "Open in browser is off. Turn it on in Settings > General."})",
       "Open in browser is off. Turn it on in Settings > General."},
      {401, R"({"error": ""})", "Open in Browser failed (HTTP 401). Try again in a moment."},
      {401, std::nullopt, "Open in Browser failed (HTTP 401). Try again in a moment."},
      {500, R"({"error": 3})", "Open in Browser failed (HTTP 500). Try again in a moment."},
      {502, "<html>bad gateway</html>", "Open in Browser failed (HTTP 502). Try again in a moment."},
      {std::nullopt, R"({"error": "ignored"})", P + " did not answer. Try again in a moment."},
      {std::nullopt, linkBody("http://127.0.0.1:8123/login?code=" + k40, "8123"),
       P + " did not answer. Try again in a moment."},
      {std::nullopt, std::nullopt, P + " did not answer. Try again in a moment."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.sentence);
    auto outcome = BrowserLink::parse(row.status, row.body);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), row.sentence);
  }
}

TEST(BrowserLinkTest, TheRequestGoesOnlyToTheWebProcessOnALoopbackHost) {
  auto request = BrowserLink::request("http://127.0.0.1:8123/sessions/4?q=x#top", "tok", std::nullopt);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->method, "POST");
  EXPECT_EQ(request->url, "http://127.0.0.1:8123/api/v1/browser/link");
  EXPECT_EQ(request->timeoutSeconds, 10);
  EXPECT_EQ(request->headers, (std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer tok"},
                                                                                  {"Content-Type", "application/json"},
                                                                                  {"Accept", "application/json"}}));
  EXPECT_EQ(yorv::parseJson(request->body), yorv::Json({{"next", "/"}}));
  auto next = BrowserLink::request("http://[::1]:9/", "tok", "/sessions?q=\"a\"");
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->url, "http://[::1]:9/api/v1/browser/link");
  EXPECT_EQ(yorv::parseJson(next->body), yorv::Json({{"next", "/sessions?q=\"a\""}}));

  // The bearer token never goes anywhere else.
  for (const char* base : {"https://127.0.0.1:8123/", "http://example.com:8123/", "http://127.0.0.1.example.com/",
                           "http://LOCALHOST:8123/", "http://10.0.0.1/", "ftp://127.0.0.1/", "nonsense"})
    EXPECT_EQ(BrowserLink::request(base, "tok", std::nullopt), std::nullopt) << base;
}

// Whether the browser used the link: the code goes in the body of a request
// to the web process alone, and only a 200 {"used": true|false} says.
TEST(BrowserLinkTest, TheQuestionWhetherTheCodeWasUsedAndItsAnswer) {
  const std::string code = "abcdefghijABCDEFGHIJ0123456789abcdefghij";
  auto request = BrowserLink::stateRequest("http://127.0.0.1:8123/today", "tok",
                                           "http://127.0.0.1:8124/login?code=" + code);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->method, "POST");
  EXPECT_EQ(request->url, "http://127.0.0.1:8123/api/v1/browser/link/state");
  EXPECT_EQ(request->headers, (std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer tok"},
                                                                                  {"Content-Type", "application/json"},
                                                                                  {"Accept", "application/json"}}));
  EXPECT_EQ(yorv::parseJson(request->body), yorv::Json({{"code", code}}));
  EXPECT_EQ(BrowserLink::stateRequest("http://example.com:8123/", "tok", "http://127.0.0.1:8124/login?code=" + code),
            std::nullopt);
  EXPECT_EQ(BrowserLink::stateRequest("http://127.0.0.1:8123/", "tok", "http://127.0.0.1:8124/login"), std::nullopt);

  struct Row {
    std::optional<long> status;
    std::optional<std::string> body;
    std::optional<bool> used;
  };
  const Row rows[] = {
      {200, R"({"used": true})", true},
      {200, R"({"used": false})", false},
      {200, R"({"used": "yes"})", std::nullopt},
      {200, R"({})", std::nullopt},
      {200, "[true]", std::nullopt},
      {200, "not json", std::nullopt},
      {200, std::nullopt, std::nullopt},
      {404, R"({"used": true})", std::nullopt},
      {std::nullopt, R"({"used": true})", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body.value_or("(no body)") + " " + std::to_string(row.status.value_or(-1)));
    EXPECT_EQ(BrowserLink::parseState(row.status, row.body), row.used);
  }
}
