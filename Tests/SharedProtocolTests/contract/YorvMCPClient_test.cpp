/*
 * Checks the list of MCP clients and the connection and status records, which YorvCoder turns into
 * JSON and back. The client tests tie each enum value to its raw name, display text, harness flag
 * and token name. The record tests settle which keys must be present, which may be left out, and
 * that an unset optional is still unset after a round trip.
 */
#include "YorvCoder.hpp"
#include "YorvMCPClient.hpp"

#include <gtest/gtest.h>

using namespace yorv;

TEST(YorvMCPClient, NamesAndKinds) {
  // Lookup is by the exact raw value, so a shortened name, the display text or another letter case
  // finds nothing.
  EXPECT_EQ(fromRaw<YorvMCPClient>("claude-code"), YorvMCPClient::claudeCode);
  EXPECT_FALSE(fromRaw<YorvMCPClient>("claude"));
  EXPECT_FALSE(fromRaw<YorvMCPClient>("Claude Code"));
  EXPECT_FALSE(fromRaw<YorvMCPClient>("Codex"));

  struct Row {
    YorvMCPClient client;
    const char* raw;
    const char* display;
    bool harness;
  };
  // The loop compares by index, so these rows must stand in the order of allCases. A new client
  // needs a row at the matching position, and the count of 3 must change in both the assertion and
  // the loop.
  const Row rows[] = {
      {YorvMCPClient::claudeCode, "claude-code", "Claude Code", true},
      {YorvMCPClient::codex, "codex", "Codex", true},
      {YorvMCPClient::wiki, "wiki", "Wiki (command line)", false},
  };
  auto all = allCases<YorvMCPClient>();
  ASSERT_EQ(all.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(all[i], rows[i].client);
    EXPECT_EQ(rawValue(rows[i].client), rows[i].raw);
    EXPECT_EQ(YorvMCPClients::display(rows[i].client), rows[i].display);
    EXPECT_EQ(YorvMCPClients::isHarness(rows[i].client), rows[i].harness);
    // The token name is built from the raw value, so renaming a raw value changes the token name
    // too.
    EXPECT_EQ(YorvMCPClients::registryTokenName(rows[i].client), std::string("mcp:") + rows[i].raw);
  }
  EXPECT_EQ(YorvMCPClients::registryTokenName(YorvMCPClient::wiki), "mcp:wiki");
  ASSERT_EQ(YorvMCPClients::harnesses.size(), 2u);
  EXPECT_EQ(YorvMCPClients::harnesses[0], YorvMCPClient::claudeCode);
  EXPECT_EQ(YorvMCPClients::harnesses[1], YorvMCPClient::codex);
}

TEST(YorvMCPConnection, WikiHomeIsOptional) {
  YorvMCPConnection c{43117, "secret", "/b/python3", "/b/mcp_server.py", "codex", std::nullopt};
  auto bytes = YorvCoder::encode(c);
  // An unset wikiHome leaves its key out altogether; it is not written as null.
  EXPECT_EQ(bytes.find("wikiHome"), std::string::npos);
  auto back = YorvCoder::decode<YorvMCPConnection>(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);

  c.wikiHome = "/home/u/.local/share/Ombrel Wiki";
  back = YorvCoder::decode<YorvMCPConnection>(YorvCoder::encode(c));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
  auto other = c;
  other.wikiHome.reset();
  EXPECT_NE(other, c);
}

TEST(YorvMCPConnection, RequiredFields) {
  // The client is plain text in this record, so a name that the enum does not know still decodes.
  EXPECT_TRUE(YorvCoder::decode<YorvMCPConnection>(
      R"({"port":1,"credential":"c","python":"p","server":"s","client":"some-newer-client"})"));
  EXPECT_FALSE(YorvCoder::decode<YorvMCPConnection>(R"({"credential":"c","python":"p","server":"s","client":"x"})"));
  // A port given as the text "1" is refused, not converted to a number.
  EXPECT_FALSE(YorvCoder::decode<YorvMCPConnection>(
      R"({"port":"1","credential":"c","python":"p","server":"s","client":"x"})"));
  EXPECT_FALSE(YorvCoder::decode<YorvMCPConnection>(R"({"port":1,"credential":"c","python":"p","server":"s"})"));
}

TEST(YorvMCPClientStatus, ScopesAreRequiredAndMayBeEmpty) {
  EXPECT_FALSE(YorvCoder::decode<YorvMCPClientStatus>(R"({"client":"codex","registered":false,"launcherPath":"/l"})"));
  // An empty list is a valid answer, while a missing one above fails the decode. The absent
  // mayWrite does not fail it and stays unset.
  auto s = YorvCoder::decode<YorvMCPClientStatus>(
      R"({"client":"codex","registered":false,"scopes":[],"launcherPath":"/l"})");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->scopes.empty());
  EXPECT_FALSE(s->mayWrite);
  // One element of the wrong type fails the whole record; it is not dropped from the list.
  EXPECT_FALSE(YorvCoder::decode<YorvMCPClientStatus>(
      R"({"client":"codex","registered":false,"scopes":["read",1],"launcherPath":"/l"})"));
}

TEST(YorvMCPClientStatus, AbsentAndFalseWriteAreDifferent) {
  YorvMCPClientStatus a;
  a.client = "claude-code";
  a.registered = true;
  a.lastConnect = "2026-03-01T10:00:00Z";
  a.scopes = {"read", "agent-write"};
  a.launcherPath = "/home/u/.local/share/net.ombrel.vesk.yorv/bin/vesk-mcp";
  a.grantReason = "The running web process and the saved switch disagree.";
  auto b = a;
  // Three states have to stay apart: unset, false and true. Here a has no value and b says false,
  // so equality must tell them apart, and the JSON must omit the key for a but write it for b.
  // Folding unset into false would break both.
  b.mayWrite = false;
  EXPECT_NE(a, b);
  for (const auto& s : {a, b}) {
    auto back = YorvCoder::decode<YorvMCPClientStatus>(YorvCoder::encode(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(YorvCoder::encode(a).find("mayWrite"), std::string::npos);
  EXPECT_NE(YorvCoder::encode(b).find(R"("mayWrite":false)"), std::string::npos);
}
