// The helper's refusal record as the shell reads it, checked against the
// record the helper writes, and the page made from it.
#include "recovery/HelperRefusalPage.hpp"

#include "product/ProductName.hpp"

#include "YorvCopy.hpp"
#include "YorvRefusalRecord.hpp"

#include <gtest/gtest.h>

using shell::HelperRefusalPage;

namespace {

const std::string P = shell::ProductName::visible();

TEST(HelperRefusalPage, ReadsTheRecordTheHelperWrites) {
  // The process number and the time go into the record, but the parsed result holds just the exit
  // code and the reason.
  const auto written = yorv::refusalRecordText(75, "another helper holds the app home", 4242, 1'800'000'000);
  ASSERT_TRUE(written);
  EXPECT_EQ(HelperRefusalPage::parse(*written), (HelperRefusalPage::Record{75, "another helper holds the app home"}));
}

TEST(HelperRefusalPage, ParseNeedsAnIntegerExitCodeAndAReasonWithinTheSizeLimit) {
  // The flag says whether the text parses. Zero is a valid code and extra fields are ignored,
  // while 75.0 is refused although its value is whole, and so is a number too large for a 32-bit
  // integer.
  const std::vector<std::pair<std::string, bool>> rows{
      {R"({"exit_code": 75, "reason": "x"})", true},
      {R"({"exit_code": 0, "reason": "x", "at": "2027-01-15T08:00:00Z", "pid": 12})", true},
      {R"({"exit_code": "75", "reason": "x"})", false},
      {R"({"exit_code": 75.5, "reason": "x"})", false},
      {R"({"exit_code": 75.0, "reason": "x"})", false},
      {R"({"exit_code": 75})", false},
      {R"({"reason": "x"})", false},
      {R"({"exit_code": 75, "reason": 3})", false},
      {R"({"exit_code": 99999999999, "reason": "x"})", false},
      {R"([75, "x"])", false},
      {"not json", false},
      {"", false},
  };
  for (const auto& [text, decoded] : rows) EXPECT_EQ(HelperRefusalPage::parse(text).has_value(), decoded) << text;
  EXPECT_EQ(HelperRefusalPage::parse(std::nullopt), std::nullopt);

  // Padded with spaces to exactly the limit, then one byte over it.
  std::string record = R"({"exit_code": 78, "reason": "x"})";
  // Blanks after the closing brace leave the JSON valid, so the length is the one thing that
  // differs between the record accepted at 65535 bytes and the one refused at 65536.
  record += std::string(HelperRefusalPage::maxBytes - record.size(), ' ');
  ASSERT_EQ(record.size(), 65535u);
  EXPECT_EQ(HelperRefusalPage::parse(record), (HelperRefusalPage::Record{78, "x"}));
  EXPECT_EQ(HelperRefusalPage::parse(record + " "), std::nullopt);
}

// The exit code alone picks the page: 75 means another copy, while 78 and 0 both give the general
// page. The reason "x" is not put into either text.
TEST(HelperRefusalPage, AnotherCopyOrTheGeneralPage) {
  EXPECT_EQ(HelperRefusalPage::page({75, "x"}),
            (HelperRefusalPage::Page{"Another copy of " + P + " is running.",
                                     "That copy already has your library open, so this one did not start.",
                                     {"Quit every copy of " + P + ", then open this one again."}}));
  const HelperRefusalPage::Page general{P + " stopped before it opened your library.",
                                        "It said why; that is under Details below.",
                                        {std::string(yorv::YorvCopy::quitAndReopen) + " " +
                                         yorv::YorvRecovery::supportStep()}};
  EXPECT_EQ(HelperRefusalPage::page({78, "x"}), general);
  EXPECT_EQ(HelperRefusalPage::page({0, "x"}), general);
}

}  // namespace
