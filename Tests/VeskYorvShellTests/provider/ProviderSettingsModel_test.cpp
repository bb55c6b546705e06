/*
 * Plays helper replies to ProviderSettingsModel through a scripted send and checks the texts and
 * kinds it makes of them. A reply is queued first, then one model call consumes it, and the result
 * is compared whole or by one field. The model keeps the last status it received, and several
 * results depend on that status as well as on the new reply, so the order of calls within a test
 * is part of what it checks. Requests are read back to see what was sent, and log lines to see
 * what was written.
 */
#include "provider/ProviderSettingsModel.hpp"

#include "product/ProductName.hpp"
#include "support/ScriptedSend.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using shell::ProviderSettingsModel;
using shell::ActionResult;
using ProviderKind = ActionResult::Kind;
using yorv::YorvOp;
using yorv::YorvProviderRegion;
using yorv::YorvProviderVerdict;

namespace {

// The suffix is set just for a stored key, so a status without a key has no ending to show.
yorv::YorvProviderStatus providerStatus(bool configured) {
  yorv::YorvProviderStatus s;
  s.provider = "openai";
  s.capability = "embeddings";
  s.configured = configured;
  s.keychainService = "net.ombrel.vesk.provider";
  if (configured) s.suffix = "9xQa";
  return s;
}

// A successful reply that carries a status, which is where the model reads its outcome from. The
// last test covers a success without one.
shelltest::ScriptedSend::Answer withProvider(yorv::YorvProviderStatus s) {
  yorv::YorvResponse r(true);
  r.provider = std::move(s);
  return r;
}

}  // namespace

// Parts that are absent drop out together with their separator, and the line ends in one full
// stop.
TEST(ProviderSettingsModelTest, TheDescribeLineJoinsWhatTheStatusHas) {
  auto s = providerStatus(true);
  EXPECT_EQ(ProviderSettingsModel::describe(s), "openai · embeddings · ends 9xQa.");
  s.region = "eu";
  // The middle value, the check's detail, does not appear in the line; the verdict and the time
  // do.
  s.lastValidation = yorv::YorvProviderValidation{YorvProviderVerdict::rejected, "401", "2026-12-15T07:00:00Z"};
  EXPECT_EQ(ProviderSettingsModel::describe(s),
            "openai · embeddings · ends 9xQa · region eu.api.openai.com · last checked 2026-12-15T07:00:00Z: "
            "rejected.");
  // A region name the model does not know and an error together give "region unknown", and the
  // error's text stays out of this line.
  s.region = "mars";
  s.regionError = "the stored region is not one this app knows";
  s.suffix.reset();
  s.lastValidation.reset();
  EXPECT_EQ(ProviderSettingsModel::describe(s), "openai · embeddings · region unknown.");
}

// One model runs through the whole test, so each result below rests on the status left by the call
// before it. Moving a block changes the expected headlines.
TEST(ProviderSettingsModelTest, EachOperationIsInterpretedFromTheReturnedStatus) {
  shelltest::ScriptedSend send;
  std::vector<std::string> log;
  ProviderSettingsModel model(send.function(), [&](const std::string& l) { log.push_back(l); });
  EXPECT_EQ(model.stateLine(), "provider state unknown");

  send.answer(withProvider(providerStatus(false)));
  EXPECT_EQ(model.refresh(), (ActionResult{ProviderKind::warning, "No key is stored",
                                                     "Semantic search will answer from stored vectors only until a "
                                                     "key is added."}));
  EXPECT_EQ(model.stateLine(), "openai/embeddings: not configured · net.ombrel.vesk.provider");

  // The status held so far has no key and the reply has one, hence "Key added". The same reply to
  // the next store finds a key already held and gives "Key replaced".
  send.answer(withProvider(providerStatus(true)));
  EXPECT_EQ(model.store("  sk-secret-key-9xQa\r\n"),
            (ActionResult{ProviderKind::warning, "Key added",
                                    "openai · embeddings · ends 9xQa. Not validated yet — use Test."}));
  EXPECT_EQ(send.requests().back().op, YorvOp::providerStore);
  // The leading blanks and the trailing carriage return and newline are gone before the key is
  // sent.
  EXPECT_EQ(send.requests().back().value, "sk-secret-key-9xQa");
  send.answer(withProvider(providerStatus(true)));
  EXPECT_EQ(model.store("sk-other").headline, "Key replaced");

  // A key of blanks alone is refused before sending, so no reply is queued for it and the number
  // of requests stays the same.
  const auto sent = send.requests().size();
  EXPECT_EQ(model.store(" \n\t"), (ActionResult{ProviderKind::failure, "Nothing to store",
                                                          "Paste a key, or use Remove to clear the one that is there."}));
  EXPECT_EQ(send.requests().size(), sent);

  // A region error outranks the stored key: the result is a warning although the status is
  // configured. The error text is set into the middle of the sentence, so it keeps its small first
  // letter.
  auto withRegionError = providerStatus(true);
  withRegionError.regionError = "the region file is unreadable";
  send.answer(withProvider(withRegionError));
  EXPECT_EQ(model.refresh(), (ActionResult{ProviderKind::warning, "Region unknown",
                                                     "A key is stored, and nothing is sent: the region file is "
                                                     "unreadable. Choose one under OpenAI region."}));
  send.answer(withProvider(providerStatus(true)));
  EXPECT_EQ(model.refresh().kind, ProviderKind::ok);

  // Clearing: a key before, then none; a key still there; nothing to clear.
  send.answer(withProvider(providerStatus(false)));
  // The result of clear comes from two statuses: key then none is "Key removed", none then none is
  // "No key to remove", and a reply that still has a key says that it is still stored.
  EXPECT_EQ(model.clear(), (ActionResult{ProviderKind::ok, "Key removed",
                                                   "Search by meaning now uses only what it already has."}));
  send.answer(withProvider(providerStatus(false)));
  EXPECT_EQ(model.clear().headline, "No key to remove");
  send.answer(withProvider(providerStatus(true)));
  EXPECT_EQ(model.clear().detail,
            "The key is still stored. Quit and reopen Ombrel Viraro, then press Remove again.");
  // Both keys stored above begin with this prefix, so finding it in a log line would mean that a
  // key was written out.
  for (const auto& line : log) EXPECT_EQ(line.find("sk-"), std::string::npos) << line;
}

TEST(ProviderSettingsModelTest, VerdictsGiveTheirHeadlines) {
  struct Row {
    // Without a verdict the status carries no validation at all, which has to read differently
    // from a verdict of unknown: the headline is the same, the detail is not.
    std::optional<YorvProviderVerdict> verdict;
    ActionResult result;
  };
  const std::vector<Row> rows = {
      {std::nullopt, {ProviderKind::warning, "No verdict", "The check produced no answer."}},
      {YorvProviderVerdict::ok, {ProviderKind::ok, "Key works", "It answered."}},
      {YorvProviderVerdict::rejected, {ProviderKind::failure, "Key rejected", "It answered. Replace it with a working key."}},
      {YorvProviderVerdict::missing, {ProviderKind::warning, "Nothing to test", "It answered."}},
      {YorvProviderVerdict::network,
       {ProviderKind::warning, "Provider unreachable", "It answered. The stored key is unchanged."}},
      {YorvProviderVerdict::unknown, {ProviderKind::warning, "No verdict", "It answered."}},
  };
  for (const auto& row : rows) {
    // A fresh script and model for each row, so no status is carried over from the row before.
    shelltest::ScriptedSend send;
    ProviderSettingsModel model(send.function());
    auto s = providerStatus(true);
    // The detail is already a sentence here, so it appears as it stands; the rejected and network
    // rows add advice after it.
    if (row.verdict) s.lastValidation = yorv::YorvProviderValidation{*row.verdict, "It answered.", "t"};
    send.answer(withProvider(s));
    EXPECT_EQ(model.validate(), row.result);
    EXPECT_EQ(send.requests().back().op, YorvOp::providerValidate);
  }
  // The helper's detail is a clause with a reason inside it: the pane's
  // sentence reads as one, capitalised and stopped before the next.
  shelltest::ScriptedSend send;
  ProviderSettingsModel model(send.function());
  auto s = providerStatus(true);
  s.lastValidation = yorv::YorvProviderValidation{
      YorvProviderVerdict::network, "could not reach the provider: Could not resolve host: api.openai.com", "t"};
  send.answer(withProvider(s));
  EXPECT_EQ(model.validate(),
            (ActionResult{ProviderKind::warning, "Provider unreachable",
                          "Could not reach the provider: Could not resolve host: api.openai.com. The stored key is "
                          "unchanged."}));
}

TEST(ProviderSettingsModelTest, ARegionIsSavedUnchangedOrRefused) {
  shelltest::ScriptedSend send;
  ProviderSettingsModel model(send.function());
  // A configured status with the given region and, if wanted, a region error.
  auto in = [](std::optional<std::string> region, std::optional<std::string> error = {}) {
    auto s = providerStatus(true);
    s.region = std::move(region);
    s.regionError = std::move(error);
    return withProvider(s);
  };
  // Gives the model a region to compare with. From global, a reply of eu is "Region saved"; the
  // same request and reply again find eu already held and give "Region unchanged".
  send.answer(in("global"));
  model.refresh();
  EXPECT_EQ(model.region(), YorvProviderRegion::global);

  send.answer(in("eu"));
  EXPECT_EQ(model.setRegion(YorvProviderRegion::eu),
            (ActionResult{ProviderKind::warning, "Region saved",
                                    "Text now goes to eu.api.openai.com. Use Test to check the key there. If indexing "
                                    "was on, click Estimate cost below and turn it on again for this region."}));
  EXPECT_EQ(send.requests().back().value, "eu");
  send.answer(in("eu"));
  EXPECT_EQ(model.setRegion(YorvProviderRegion::eu),
            (ActionResult{ProviderKind::ok, "Region unchanged", "Text goes to eu.api.openai.com."}));
  // Success is judged by the region in the reply, not by the reply arriving: us was asked for and
  // global came back, so it is a failure.
  send.answer(in("global"));
  EXPECT_EQ(model.setRegion(YorvProviderRegion::us),
            (ActionResult{ProviderKind::failure, "Region not saved", "The app kept another region. Choose it again."}));
  // With an error in the status, that error becomes the detail, capitalised and stopped, in place
  // of the general sentence.
  send.answer(in(std::nullopt, "the region could not be written"));
  EXPECT_EQ(model.setRegion(YorvProviderRegion::us).detail, "The region could not be written. Choose it again.");
  // An unknown name gives no region instead of falling back to one of the known ones.
  send.answer(in("moon"));
  model.refresh();
  EXPECT_EQ(model.region(), std::nullopt);
}

// The first reply sets a configured status; the three calls after it go wrong in three ways: no
// reply, a refusal, and a success without a status.
TEST(ProviderSettingsModelTest, SilenceAndRefusalsLeaveTheLastStatus) {
  shelltest::ScriptedSend send;
  std::vector<std::string> log;
  ProviderSettingsModel model(send.function(), [&](const std::string& l) { log.push_back(l); });
  send.answer(withProvider(providerStatus(true)));
  model.refresh();
  send.fail("the helper did not reply within 20s");
  EXPECT_EQ(model.store("sk-abc"), (ActionResult{ProviderKind::failure, "Ombrel Viraro is not responding",
                                                           "Quit and reopen " + shell::ProductName::visible() + "."}));
  // The transport's own words go to the log while the pane gets a fixed sentence. The list is
  // compared whole, so the refresh that worked must have logged nothing.
  EXPECT_EQ(log, (std::vector<std::string>{"openai key: the helper did not answer: the helper did not reply within 20s"}));
  send.answer(yorv::YorvResponse(false, "The keyring refused the key."));
  EXPECT_EQ(model.validate(),
            (ActionResult{ProviderKind::failure, "Ombrel Viraro could not do that", "The keyring refused the key."}));
  send.answer(yorv::YorvResponse(true));  // ok without a status
  EXPECT_EQ(model.clear().detail, "No reason was given.");
  // Asserted before it is read, because current is empty until a status has arrived.
  ASSERT_TRUE(model.current());
  EXPECT_TRUE(model.current()->configured);
}
