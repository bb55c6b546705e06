// The Keychain self-check and the provider key operations over the built
// helper's socket: once with the desktop's Secret Service on the session bus
// (passed through to the helper as its user service gets it), once with no
// bus at all, where the helper keeps its items in the owner-only file store.
#include "HelperProcess.hpp"

#include "../../PlatformTests/support/ChildRun.hpp"
#include "../../PlatformTests/support/PromptingSecretService.hpp"

#include "Crypto.hpp"
#include "SecretStore.hpp"
#include "YorvCoder.hpp"
#include "YorvRequest.hpp"
#include "YorvResponse.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <memory>

using namespace e2e;

namespace {

constexpr const char* kProduct = "net.ombrel.vesk.yorv";
const std::string kKey = "sk-proj-e2eKEYtext0123456789wXyZ";
const std::string kSelfCheck = "the self-check text 7f1c";

struct SecretsE2E : ::testing::Test {
  std::unique_ptr<World> world;
  RunningHelper helperProcess;

  // Starts the helper as its user service, with `extra` added to the
  // environment the service manager gives it.
  void startHelper(const std::vector<std::string>& extra) {
    world = std::make_unique<World>(kProduct);
    // The backup script, for the backup key's operations.
    linkBuiltResources(*world, {"payload", "runtime"});
    const auto failed = helperProcess.start(*world, {.environment = extra});
    ASSERT_FALSE(failed) << *failed;
  }
  std::string fileStore() const { return world->home() + "/.local/share/" + kProduct + ".keychain"; }

  // Runs this test again in a child on a session bus of its own, where the
  // stand-in keyring may own the Secret Service's name; true in the parent.
  // With `startsNothing`, nothing is started on that bus by activation:
  // once the stand-in ends, no keyring answers there.
  static bool reranOnABusOfItsOwn(bool startsNothing = false) {
    if (testsupport::isChildRun()) return false;
    testsupport::ScratchDir scratch;
    std::vector<std::string> session{"/usr/bin/dbus-run-session"};
    if (startsNothing) {
      std::ofstream(scratch.path() + "/bus.conf")
          << "<busconfig><type>session</type><listen>unix:dir=" << scratch.path()
          << "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
      session.push_back("--config-file=" + scratch.path() + "/bus.conf");
    }
    session.push_back("--");
    auto child = testsupport::runCurrentTestInChild(session, {});
    EXPECT_EQ(child.exitStatus, 0) << child.output;
    EXPECT_TRUE(child.ranOneTest()) << child.output;
    return true;
  }

  yorv::YorvResponse ask(const yorv::YorvRequest& request) {
    auto f = run({world->shell(), "--raw", yorv::YorvCoder::encode(request)}, world->environment(false));
    EXPECT_EQ(f.status, 0) << f.err;
    auto r = yorv::YorvCoder::decode<yorv::YorvResponse>(f.out.substr(0, f.out.find('\n')));
    EXPECT_TRUE(r) << f.out << f.err;
    return r.value_or(yorv::YorvResponse{});
  }

  yorv::YorvResponse ask(const std::string& op, std::optional<std::string> value = std::nullopt) {
    std::vector<std::string> args{world->shell()};
    if (value) {
      args.push_back("--value");
      args.push_back(*value);
    }
    args.push_back(op);
    auto f = run(args, world->environment(false));
    EXPECT_EQ(f.status, 0) << op << ": " << f.err;
    auto r = yorv::YorvCoder::decode<yorv::YorvResponse>(f.out.substr(0, f.out.find('\n')));
    EXPECT_TRUE(r) << op << ": " << f.out;
    return r.value_or(yorv::YorvResponse{});
  }

  // The operations as the settings window uses them. `stored` reads an item
  // of the provider service from the backend the helper should be using.
  void exercise(const std::function<std::optional<std::string>(const std::string&)>& stored) {
    auto selfCheck = ask("secret.store", kSelfCheck);
    ASSERT_TRUE(selfCheck.ok) << selfCheck.error.value_or("");
    EXPECT_EQ(selfCheck.digest, platform::sha256Hex(kSelfCheck));
    auto readBack = ask("secret.digest");
    EXPECT_TRUE(readBack.ok) << readBack.error.value_or("");
    EXPECT_EQ(readBack.digest, selfCheck.digest);

    auto storedKey = ask("provider.store", " " + kKey + "\n");
    ASSERT_TRUE(storedKey.ok) << storedKey.error.value_or("");
    EXPECT_EQ(stored("openai.embeddings"), kKey);

    auto status = ask("provider.status");
    ASSERT_TRUE(status.ok) << status.error.value_or("");
    ASSERT_TRUE(status.provider);
    EXPECT_TRUE(status.provider->configured);
    EXPECT_EQ(status.provider->suffix, "wXyZ");
    EXPECT_EQ(status.provider->digest, platform::sha256Hex(kKey));
    EXPECT_EQ(status.provider->keychainService, std::string(kProduct) + ".providers");
    EXPECT_EQ(status.provider->region, "global");

    // A known region goes through the runtime, which runs no web process, so
    // nothing is restarted and the change simply stands.
    auto region = ask("provider.region", "eu");
    ASSERT_TRUE(region.ok) << region.error.value_or("");
    EXPECT_EQ(region.provider->region, "eu");
    EXPECT_EQ(stored("openai.region"), "eu");

    auto cleared = ask("provider.clear");
    ASSERT_TRUE(cleared.ok) << cleared.error.value_or("");
    EXPECT_FALSE(cleared.provider->configured);
    EXPECT_FALSE(cleared.provider->suffix.has_value());
    EXPECT_EQ(stored("openai.embeddings"), std::nullopt);
    EXPECT_FALSE(ask("provider.status").provider->configured);

    EXPECT_EQ(ask("secret.clear").digest, platform::sha256Hex(""));

    const std::string log = readAll(world->helperLog());
    for (const char* line : {"keyring write ok (service net.ombrel.vesk.yorv.test)",
                             "provider.store: openai/embeddings configured=true service=net.ombrel.vesk.yorv.providers",
                             "provider.region: openai/embeddings configured=true service=net.ombrel.vesk.yorv.providers",
                             "provider.clear: openai/embeddings configured=false service=net.ombrel.vesk.yorv.providers",
                             "keyring cleared (service net.ombrel.vesk.yorv.test)"})
      EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    // Neither the key (nor any long part of it) nor the self-check text is in
    // the log or on the helper's output.
    const std::string output = log + readAll(RunningHelper::errFile(*world)) + readAll(RunningHelper::outFile(*world));
    for (const std::string& secret : {kKey, kKey.substr(0, 16), kKey.substr(8, 16), kSelfCheck})
      EXPECT_EQ(output.find(secret), std::string::npos) << secret << "\n" << output;
  }
};

TEST_F(SecretsE2E, OverTheSecretService) {
  // A keyring of its own: the items have fixed names, and the tests that share
  // a keyring run at the same time.
  if (!testsupport::isChildRun()) {
    auto child = testsupport::runCurrentTestInChild({std::string(YORV_SOURCE_DIR) + "/scripts/with-secret-service"}, {});
    EXPECT_EQ(child.exitStatus, 0) << child.output;
    EXPECT_TRUE(child.ranOneTest()) << child.output;
    return;
  }
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_NE(bus, nullptr);
  startHelper({std::string("DBUS_SESSION_BUS_ADDRESS=") + bus});

  auto keyring = platform::makeSecretServiceStore();
  ASSERT_NE(keyring, nullptr);
  exercise([&](const std::string& account) -> std::optional<std::string> {
    auto data = keyring->copyData(std::string(kProduct) + ".providers", account);
    if (!data) return std::nullopt;
    return *data;
  });
  // The log says what the record says: none chosen at the start of a new
  // home, then the store its first write recorded.
  const std::string log = readAll(world->helperLog());
  EXPECT_NE(log.find("keyring store not chosen yet"), std::string::npos) << log;
  EXPECT_NE(log.find("keyring store recorded: secret-service"), std::string::npos) << log;
  // Nothing fell back to the file store.
  EXPECT_FALSE(std::filesystem::exists(world->home() + "/.local/share/" + kProduct + ".keychain"));
}

// A keyring that asks for a new keyring's password before the first write:
// while the write waits on the prompt, "status" and the other operations
// (provider.status reads the same keyring) answer at once, and the write
// answers when the prompt is answered.
TEST_F(SecretsE2E, AWriteWaitingOnAKeyringPromptHoldsNoOtherRequest) {
  if (reranOnABusOfItsOwn()) return;
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_NE(bus, nullptr);
  testsupport::ScratchDir scratch;
  testsupport::PromptingSecretService keyring(scratch.path());
  ASSERT_TRUE(keyring.saw("ready")) << keyring.events();
  startHelper({std::string("DBUS_SESSION_BUS_ADDRESS=") + bus});

  const pid_t writer = start({world->shell(), "--value", kSelfCheck, "secret.store"}, world->environment(false), -1,
                             world->root() + "/write.out", world->root() + "/write.err");
  ASSERT_TRUE(keyring.saw("prompt shown")) << keyring.events() << readAll(world->helperLog());
  auto status = ask("status");
  EXPECT_TRUE(status.ok) << status.error.value_or("");
  EXPECT_TRUE(status.status.has_value());
  auto provider = ask("provider.status");
  EXPECT_TRUE(provider.ok) << provider.error.value_or("");
  ASSERT_TRUE(provider.provider);
  EXPECT_FALSE(provider.provider->configured);
  EXPECT_EQ(readAll(world->root() + "/write.out"), "") << "the write still waits on its prompt";

  keyring.answer();
  EXPECT_EQ(waitFor(writer, 60), 0) << readAll(world->root() + "/write.err");
  const std::string written = readAll(world->root() + "/write.out");
  auto wrote = yorv::YorvCoder::decode<yorv::YorvResponse>(written.substr(0, written.find('\n')));
  ASSERT_TRUE(wrote) << readAll(world->root() + "/write.out");
  EXPECT_TRUE(wrote->ok) << wrote->error.value_or("");
  EXPECT_EQ(wrote->digest, platform::sha256Hex(kSelfCheck));
  EXPECT_TRUE(keyring.saw("item stored"));
}

// A keyring daemon that restarts between two writes: the helper meets the
// new one on the next write (which asks for the new keyring's password) and
// neither fails nor falls back to its file store.
TEST_F(SecretsE2E, AKeyringThatRestartedIsMetAgainOnTheNextWrite) {
  if (reranOnABusOfItsOwn()) return;
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_NE(bus, nullptr);
  testsupport::ScratchDir scratch;
  std::filesystem::create_directories(scratch.path() + "/first");
  std::filesystem::create_directories(scratch.path() + "/second");
  // One self-check write, its prompt answered.
  auto write = [&](const testsupport::PromptingSecretService& keyring, const std::string& text) {
    const pid_t writer = start({world->shell(), "--value", text, "secret.store"}, world->environment(false), -1,
                               world->root() + "/write.out", world->root() + "/write.err");
    EXPECT_TRUE(keyring.saw("prompt shown")) << keyring.events() << readAll(world->helperLog());
    keyring.answer();
    EXPECT_EQ(waitFor(writer, 60), 0) << readAll(world->root() + "/write.err");
    const std::string written = readAll(world->root() + "/write.out");
    auto wrote = yorv::YorvCoder::decode<yorv::YorvResponse>(written.substr(0, written.find('\n')));
    EXPECT_TRUE(wrote && wrote->ok) << written;
    EXPECT_TRUE(keyring.saw("item stored")) << keyring.events();
  };
  {
    testsupport::PromptingSecretService first(scratch.path() + "/first");
    ASSERT_TRUE(first.saw("ready")) << first.events();
    startHelper({std::string("DBUS_SESSION_BUS_ADDRESS=") + bus});
    write(first, kSelfCheck);
  }
  testsupport::PromptingSecretService second(scratch.path() + "/second");
  ASSERT_TRUE(second.saw("ready")) << second.events();
  write(second, kSelfCheck + " again");
  auto readBack = ask("secret.digest");
  EXPECT_TRUE(readBack.ok) << readBack.error.value_or("");
  EXPECT_EQ(readBack.digest, platform::sha256Hex(kSelfCheck + " again"));
  EXPECT_FALSE(std::filesystem::exists(world->home() + "/.local/share/" + kProduct + ".keychain"));
}

// The keyring the app home's items are in ends mid-run: the calls that need
// it fail with the keyring's own words, nothing is written to the file store
// (no second backup key above all), and once the same keyring is back the
// same calls succeed with the key made before.
TEST_F(SecretsE2E, AKeyringGoneMidRunFailsPlainlyAndNothingGoesToTheFileStore) {
  if (reranOnABusOfItsOwn(true)) return;
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_NE(bus, nullptr);
  testsupport::ScratchDir scratch;
  const std::string kept = scratch.path() + "/keyring.json";
  auto keyring = std::make_unique<testsupport::PromptingSecretService>(scratch.path(),
                                                                       std::vector<std::string>{"--keep", kept});
  ASSERT_TRUE(keyring->saw("ready")) << keyring->events();
  startHelper({std::string("DBUS_SESSION_BUS_ADDRESS=") + bus});

  // The first write makes the keyring behind its prompt.
  const pid_t writer = start({world->shell(), "--value", kSelfCheck, "secret.store"}, world->environment(false), -1,
                             world->root() + "/write.out", world->root() + "/write.err");
  ASSERT_TRUE(keyring->saw("prompt shown")) << keyring->events() << readAll(world->helperLog());
  keyring->answer();
  ASSERT_EQ(waitFor(writer, 60), 0) << readAll(world->root() + "/write.err");
  EXPECT_NE(readAll(world->appHome() + "/run/secret-store.json").find("\"store\":\"secret-service\""),
            std::string::npos);

  yorv::YorvRequest choose(yorv::YorvOp::libraryBackupChoose);
  choose.backupPath = world->home() + "/backups";
  auto chosen = ask(choose);
  ASSERT_TRUE(chosen.ok) << chosen.error.value_or("") << readAll(world->helperLog());
  auto firstKey = ask(yorv::YorvRequest(yorv::YorvOp::libraryBackupRecoveryKey));
  ASSERT_TRUE(firstKey.ok && firstKey.recoveryKey) << firstKey.error.value_or("");

  keyring->end();
  auto storedKey = ask("provider.store", kKey);
  EXPECT_FALSE(storedKey.ok);
  EXPECT_EQ(storedKey.error.value_or(""), "the keyring refused the write: no keyring answers");
  auto again = ask(choose);
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.error.value_or(""), "the keyring would not return the backup key: no keyring answers");
  auto status = ask(yorv::YorvRequest(yorv::YorvOp::libraryBackupStatus));
  ASSERT_TRUE(status.backup);
  EXPECT_EQ(status.backup->keyState, "unreadable");
  EXPECT_FALSE(std::filesystem::exists(fileStore()));

  // The same keyring again, as a daemon started anew.
  keyring = std::make_unique<testsupport::PromptingSecretService>(scratch.path(),
                                                                  std::vector<std::string>{"--keep", kept});
  ASSERT_TRUE(keyring->saw("ready")) << keyring->events();
  storedKey = ask("provider.store", kKey);
  EXPECT_TRUE(storedKey.ok) << storedKey.error.value_or("");
  again = ask(choose);
  EXPECT_TRUE(again.ok) << again.error.value_or("");
  auto sameKey = ask(yorv::YorvRequest(yorv::YorvOp::libraryBackupRecoveryKey));
  ASSERT_TRUE(sameKey.ok && sameKey.recoveryKey) << sameKey.error.value_or("");
  EXPECT_EQ(*sameKey.recoveryKey, *firstKey.recoveryKey);
  EXPECT_FALSE(std::filesystem::exists(fileStore()));
}

// The keyring daemon ends while its prompt is open: the waiting call ends at
// once with "no keyring answers", long before the prompt's limit, and the
// requests after it are answered.
TEST_F(SecretsE2E, AKeyringThatEndsWhileItsPromptIsOpenEndsTheWaitingCall) {
  if (reranOnABusOfItsOwn(true)) return;
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_NE(bus, nullptr);
  testsupport::ScratchDir scratch;
  testsupport::PromptingSecretService keyring(scratch.path());
  ASSERT_TRUE(keyring.saw("ready")) << keyring.events();
  startHelper({std::string("DBUS_SESSION_BUS_ADDRESS=") + bus});
  const pid_t writer = start({world->shell(), "--value", kSelfCheck, "secret.store"}, world->environment(false), -1,
                             world->root() + "/write.out", world->root() + "/write.err");
  ASSERT_TRUE(keyring.saw("prompt shown")) << keyring.events() << readAll(world->helperLog());
  keyring.end();
  // Well inside the prompt's own limit (120 s), which it would otherwise wait out.
  ASSERT_EQ(waitFor(writer, 60), 0) << readAll(world->root() + "/write.err");
  const std::string written = readAll(world->root() + "/write.out");
  auto wrote = yorv::YorvCoder::decode<yorv::YorvResponse>(written.substr(0, written.find('\n')));
  ASSERT_TRUE(wrote) << written;
  EXPECT_FALSE(wrote->ok);
  EXPECT_EQ(wrote->error.value_or(""), "the test item could not be stored: no keyring answers");
  auto status = ask("status");
  EXPECT_TRUE(status.ok) << status.error.value_or("");
  auto next = ask("secret.store", kSelfCheck);
  EXPECT_FALSE(next.ok);
  EXPECT_EQ(next.error.value_or(""), "the test item could not be stored: no keyring answers");
  EXPECT_FALSE(std::filesystem::exists(fileStore()));
}

TEST_F(SecretsE2E, WithoutABusInTheFileStore) {
  startHelper({});
  const std::string folder = world->home() + "/.local/share/" + kProduct + ".keychain";
  auto files = platform::makeFileSecretStore(folder);
  exercise([&](const std::string& account) -> std::optional<std::string> {
    auto data = files->copyData(std::string(kProduct) + ".providers", account);
    if (!data) return std::nullopt;
    return *data;
  });
  EXPECT_NE(readAll(world->helperLog()).find("keyring store recorded: file-store"), std::string::npos)
      << readAll(world->helperLog());
  EXPECT_EQ(testsupport::modeOf(folder), 0700);
}

}  // namespace
