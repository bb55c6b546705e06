#include <gtest/gtest.h>
#include "YorvJSON.hpp"

#include "connections/AgentConnections.hpp"
#include "support/ScratchFolder.hpp"

using namespace shell;
using yorv::Json;

namespace {

TEST(AgentConnectionNoticeFileTest, LoadingWritingAndTheSwitch) {
  shelltest::ScratchFolder home;
  const std::string path = home / "state/connection-notice.json";
  EXPECT_EQ(AgentConnectionNoticeFile::load(path).kind, AgentConnectionNoticeFile::LoadKind::missing);
  home.write("state/connection-notice.json", std::string(262145, ' '));
  EXPECT_EQ(AgentConnectionNoticeFile::load(path).kind, AgentConnectionNoticeFile::LoadKind::unreadable);
  home.write("state/connection-notice.json", "[1]");
  EXPECT_EQ(AgentConnectionNoticeFile::load(path).kind, AgentConnectionNoticeFile::LoadKind::unreadable);

  ASSERT_TRUE(AgentConnectionNoticeFile::setNotifyEnabled(false, path));
  EXPECT_EQ(home.read("state/connection-notice.json"), R"({"notify":false})");

  ASSERT_TRUE(AgentConnectionNoticeFile::write(Json::parse(R"({"observed":{"a":1},"notify":true})"), path));
  EXPECT_EQ(home.read("state/connection-notice.json"), R"({"notify":true,"observed":{"a":1}})");
  ASSERT_TRUE(AgentConnectionNoticeFile::setNotifyEnabled(false, path));
  auto loaded = AgentConnectionNoticeFile::load(path);
  ASSERT_EQ(loaded.kind, AgentConnectionNoticeFile::LoadKind::object);
  EXPECT_EQ(loaded.record, Json::parse(R"({"notify":false,"observed":{"a":1}})"));

  EXPECT_TRUE(AgentConnectionNoticeFile::notifyEnabled(Json::parse(R"({"notify":0})")));
  EXPECT_FALSE(AgentConnectionNoticeFile::notifyEnabled(Json::parse(R"({"notify":false})")));
  EXPECT_TRUE(AgentConnectionNoticeFile::notifyEnabled(Json::object()));
}

TEST(AgentConnectionFilesTest, MachineKeys) {
  shelltest::ScratchFolder home;
  const std::string path = home / ".machine_key";
  EXPECT_FALSE(AgentConnectionFiles::readMachineKey(path));
  home.write(".machine_key", "0f8fad5b-d9cb-469f-a165-70867728950e\n");
  EXPECT_EQ(AgentConnectionFiles::readMachineKey(path), "0f8fad5b-d9cb-469f-a165-70867728950e");
  home.write(".machine_key", " \t0F8FAD5B-D9CB-469F-A165-70867728950E ");
  EXPECT_EQ(AgentConnectionFiles::readMachineKey(path), "0F8FAD5B-D9CB-469F-A165-70867728950E");
  home.write(".machine_key", std::string(5000, 'a'));
  EXPECT_FALSE(AgentConnectionFiles::readMachineKey(path));
  home.write(".machine_key", "not-a-uuid");
  EXPECT_FALSE(AgentConnectionFiles::readMachineKey(path));
}

}  // namespace
