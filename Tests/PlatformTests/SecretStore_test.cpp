// The secret store's behaviour, run against both backends: the Secret Service
// of the keyring that scripts/with-secret-service starts for the test run, and
// the file store in a scratch folder.
#include "Crypto.hpp"
#include "SecretStore.hpp"
#include "KeyringUnlock.hpp"
#include "support/ChildRun.hpp"
#include "support/PromptingSecretService.hpp"

#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

using platform::SecretInteraction;
using platform::SecretStatusCode;
using platform::SecretStore;

namespace {

const std::string kWrapper = std::string(YORV_SOURCE_DIR) + "/scripts/with-secret-service";

std::string makeScratchDir() {
  std::string tmpl = ::testing::TempDir() + "yorv-secrets-XXXXXX";
  char* made = ::mkdtemp(tmpl.data());
  return made ? std::string(made) : std::string();
}

void removeTree(const std::string& path) {
  std::error_code ec;
  if (!path.empty()) std::filesystem::remove_all(path, ec);
}

std::set<std::string> listDir(const std::string& dir) {
  std::set<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.insert(e->d_name);
    ::closedir(d);
  }
  return out;
}

// The status of a read: success when it gave data.
int statusOf(const std::expected<std::string, platform::SecretStatus>& r) {
  return r ? SecretStatusCode::success : r.error();
}

mode_t modeOf(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// ---------------------------------------------------------------------------
// Direct libsecret calls, standing for another program that shares the keyring.

const SecretSchema kForeignSchema = {
    "org.example.OtherProgram",
    SECRET_SCHEMA_NONE,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

SecretService* keyringService() {
  GError* err = nullptr;
  SecretService* s = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
  if (err) g_error_free(err);
  return s;
}

GHashTable* attributesFor(const std::string& service, const std::string& account) {
  GHashTable* t = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(t, g_strdup("service"), g_strdup(service.c_str()));
  g_hash_table_insert(t, g_strdup("account"), g_strdup(account.c_str()));
  return t;
}

// Writes an item the way another program would: another schema name, and a new
// item even when one with the same attributes exists.
bool writeForeignItem(const std::string& service, const std::string& account, const std::string& data) {
  SecretService* s = keyringService();
  if (!s) return false;
  GError* err = nullptr;
  SecretCollection* c = secret_collection_for_alias_sync(s, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                                         nullptr, &err);
  bool ok = false;
  if (c) {
    GHashTable* attrs = attributesFor(service, account);
    SecretValue* v = secret_value_new(data.data(), static_cast<gssize>(data.size()), "application/octet-stream");
    SecretItem* item = secret_item_create_sync(c, &kForeignSchema, attrs, "written elsewhere", v,
                                               SECRET_ITEM_CREATE_NONE, nullptr, &err);
    ok = item != nullptr;
    if (item) g_object_unref(item);
    secret_value_unref(v);
    g_hash_table_unref(attrs);
    g_object_unref(c);
  }
  if (err) g_error_free(err);
  g_object_unref(s);
  return ok;
}

struct KeyringItemFacts {
  int count = 0;
  std::vector<std::string> labels;
};

KeyringItemFacts keyringItems(const std::string& service, const std::string& account) {
  KeyringItemFacts facts;
  SecretService* s = keyringService();
  if (!s) return facts;
  GHashTable* attrs = attributesFor(service, account);
  GError* err = nullptr;
  GList* items = secret_service_search_sync(s, nullptr, attrs, SECRET_SEARCH_ALL, nullptr, &err);
  for (GList* l = items; l; l = l->next) {
    ++facts.count;
    gchar* label = secret_item_get_label(SECRET_ITEM(l->data));
    facts.labels.emplace_back(label ? label : "");
    g_free(label);
  }
  g_list_free_full(items, g_object_unref);
  if (err) g_error_free(err);
  g_hash_table_unref(attrs);
  g_object_unref(s);
  return facts;
}

std::string defaultCollectionPath() {
  SecretService* s = keyringService();
  if (!s) return {};
  GError* err = nullptr;
  gchar* path = secret_service_read_alias_dbus_path_sync(s, SECRET_COLLECTION_DEFAULT, nullptr, &err);
  std::string out = path ? path : "";
  g_free(path);
  if (err) g_error_free(err);
  g_object_unref(s);
  return out;
}

bool lockDefaultCollection() {
  SecretService* s = keyringService();
  if (!s) return false;
  std::string path = defaultCollectionPath();
  const gchar* paths[] = {path.c_str(), nullptr};
  GError* err = nullptr;
  gchar** locked = nullptr;
  gint n = secret_service_lock_dbus_paths_sync(s, paths, nullptr, &locked, &err);
  g_strfreev(locked);
  if (err) g_error_free(err);
  g_object_unref(s);
  return n == 1;
}

// Unlocks the default collection with the test keyring's password, through
// the keyring daemon's own unlock-with-password call, so no prompt is involved.
bool unlockDefaultCollection() {
  const char* password = std::getenv("YORV_TEST_KEYRING_PASSWORD");
  if (!password) return false;
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    g_error_free(err);
    return false;
  }
  const bool ok = testsupport::unlockKeyringWithPassword(bus, defaultCollectionPath(), password);
  g_object_unref(bus);
  return ok;
}

// ---------------------------------------------------------------------------
// The suite over both backends.

struct Backend {
  std::string name;
  std::function<std::unique_ptr<SecretStore>(const std::string& scratch)> make;
};

void PrintTo(const Backend& backend, std::ostream* os) { *os << backend.name; }

const Backend kSecretService{"SecretService", [](const std::string&) { return platform::makeSecretServiceStore(); }};
const Backend kFileStore{"FileStore", [](const std::string& scratch) {
                           return platform::makeFileSecretStore(scratch + "/data/net.ombrel.vesk.yorv.keychain");
                         }};

class SecretStoreContract : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    scratch_ = makeScratchDir();
    ASSERT_FALSE(scratch_.empty());
    store_ = GetParam().make(scratch_);
    ASSERT_TRUE(store_) << "no Secret Service answers on the session bus; run the tests through "
                           "scripts/with-secret-service (scripts/test does)";
    // Every test writes under a service of its own, so parallel runs sharing
    // one keyring never meet.
    service_ = "net.ombrel.vesk.yorv.tests." + platform::uuidLower();
  }
  void TearDown() override {
    if (store_)
      for (const char* a : {"a", "b", "c", "key", "bytes"}) store_->remove(service_, a);
    removeTree(scratch_);
  }

  std::string scratch_;
  std::string service_;
  std::unique_ptr<SecretStore> store_;
};

TEST_P(SecretStoreContract, AddCopyExistsRemove) {
  SecretStore& s = *store_;
  EXPECT_EQ(s.exists(service_, "a"), SecretStatusCode::itemNotFound);
  EXPECT_EQ(statusOf(s.copyData(service_, "a")), SecretStatusCode::itemNotFound);
  EXPECT_EQ(s.remove(service_, "a"), SecretStatusCode::itemNotFound);

  ASSERT_EQ(s.add(service_, "a", "Vesk Viraro — test", "first"), SecretStatusCode::success);
  EXPECT_EQ(s.exists(service_, "a"), SecretStatusCode::success);
  EXPECT_EQ(s.copyData(service_, "a").value_or("?"), "first");

  // There is no update: a second add is refused and changes nothing.
  EXPECT_EQ(s.add(service_, "a", "Vesk Viraro — test", "second"), SecretStatusCode::duplicateItem);
  EXPECT_EQ(s.copyData(service_, "a").value_or("?"), "first");

  EXPECT_EQ(s.remove(service_, "a"), SecretStatusCode::success);
  EXPECT_EQ(s.exists(service_, "a"), SecretStatusCode::itemNotFound);
  EXPECT_EQ(statusOf(s.copyData(service_, "a")), SecretStatusCode::itemNotFound);
  EXPECT_EQ(s.remove(service_, "a"), SecretStatusCode::itemNotFound);
  // Removed means gone: it can be added anew.
  EXPECT_EQ(s.add(service_, "a", "", "third"), SecretStatusCode::success);
  EXPECT_EQ(s.copyData(service_, "a").value_or("?"), "third");
}

TEST_P(SecretStoreContract, DataComesBackByteForByte) {
  const std::string cases[] = {
      "abc",
      "trailing space ",
      "  sk-proj-key\n",
      "",
      std::string("\xff\xfe not UTF-8 \xc3", 15),
      std::string("nul\0inside", 10),
      platform::randomBytes(32),
      std::string(5000, 'k'),
  };
  for (const auto& data : cases) {
    SCOPED_TRACE(platform::sha256Hex(data));
    ASSERT_EQ(store_->add(service_, "bytes", "label", data), SecretStatusCode::success);
    auto back = store_->copyData(service_, "bytes");
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, data);
    ASSERT_EQ(store_->remove(service_, "bytes"), SecretStatusCode::success);
  }
}

TEST_P(SecretStoreContract, ItemsAreAddressedByServiceAndAccountTogether) {
  const std::string other = service_ + ".other";
  ASSERT_EQ(store_->add(service_, "a", "l", "s-a"), SecretStatusCode::success);
  ASSERT_EQ(store_->add(service_, "b", "l", "s-b"), SecretStatusCode::success);
  ASSERT_EQ(store_->add(other, "a", "l", "o-a"), SecretStatusCode::success);
  EXPECT_EQ(store_->copyData(service_, "a").value_or("?"), "s-a");
  EXPECT_EQ(store_->copyData(service_, "b").value_or("?"), "s-b");
  EXPECT_EQ(store_->copyData(other, "a").value_or("?"), "o-a");
  // A name that is a prefix of another is a different item.
  EXPECT_EQ(store_->exists(service_, ""), SecretStatusCode::itemNotFound);
  EXPECT_EQ(store_->exists(service_ + ".oth", "a"), SecretStatusCode::itemNotFound);

  EXPECT_EQ(store_->remove(service_, "a"), SecretStatusCode::success);
  EXPECT_EQ(store_->exists(service_, "b"), SecretStatusCode::success);
  EXPECT_EQ(store_->copyData(other, "a").value_or("?"), "o-a");
  EXPECT_EQ(store_->remove(other, "a"), SecretStatusCode::success);
}

TEST_P(SecretStoreContract, ReplaceWritesWhetherOrNotTheItemExists) {
  EXPECT_EQ(store_->replace(service_, "key", "Vesk Viraro — openai embeddings", "old"), SecretStatusCode::success);
  EXPECT_EQ(store_->copyData(service_, "key").value_or("?"), "old");
  EXPECT_EQ(store_->replace(service_, "key", "Vesk Viraro — openai embeddings", "new"), SecretStatusCode::success);
  EXPECT_EQ(store_->copyData(service_, "key").value_or("?"), "new");
  // One item, not two: after one removal nothing is left.
  EXPECT_EQ(store_->remove(service_, "key"), SecretStatusCode::success);
  EXPECT_EQ(store_->exists(service_, "key"), SecretStatusCode::itemNotFound);
}

TEST_P(SecretStoreContract, NamesMustBeText) {
  const std::string bad("\xff\xfe", 2);
  const std::string nul("a\0b", 3);
  for (const auto& name : {bad, nul}) {
    EXPECT_EQ(store_->add(name, "a", "l", "x"), SecretStatusCode::paramError);
    EXPECT_EQ(store_->add(service_, name, "l", "x"), SecretStatusCode::paramError);
    EXPECT_EQ(store_->add(service_, "a", name, "x"), SecretStatusCode::paramError);
    EXPECT_EQ(store_->replace(service_, name, "l", "x"), SecretStatusCode::paramError);
    EXPECT_EQ(statusOf(store_->copyData(service_, name)), SecretStatusCode::itemNotFound);
    EXPECT_EQ(store_->exists(name, "a"), SecretStatusCode::itemNotFound);
    EXPECT_EQ(store_->remove(service_, name), SecretStatusCode::itemNotFound);
  }
  EXPECT_EQ(store_->exists(service_, "a"), SecretStatusCode::itemNotFound);
}

TEST_P(SecretStoreContract, HoldsAnyOfLooksOnlyAtTheNamedServices) {
  SecretStore& s = *store_;
  const std::string other = service_ + ".other";
  EXPECT_EQ(s.holdsAnyOf({service_, other}), false);
  ASSERT_EQ(s.add(other, "a", "l", "x"), SecretStatusCode::success);
  EXPECT_EQ(s.holdsAnyOf({service_}), false);
  EXPECT_EQ(s.holdsAnyOf({service_, other}), true);
  EXPECT_EQ(s.remove(other, "a"), SecretStatusCode::success);
  EXPECT_EQ(s.holdsAnyOf({service_, other}), false);
}

TEST_P(SecretStoreContract, NonInteractiveCallsWorkOnAnOpenStore) {
  const auto no = SecretInteraction::notAllowed;
  EXPECT_EQ(store_->add(service_, "c", "l", "quiet", no), SecretStatusCode::success);
  EXPECT_EQ(store_->exists(service_, "c", no), SecretStatusCode::success);
  EXPECT_EQ(store_->copyData(service_, "c", no).value_or("?"), "quiet");
  EXPECT_EQ(store_->replace(service_, "c", "l", "quieter", no), SecretStatusCode::success);
  EXPECT_EQ(store_->copyData(service_, "c", no).value_or("?"), "quieter");
  EXPECT_EQ(store_->remove(service_, "c", no), SecretStatusCode::success);
}

INSTANTIATE_TEST_SUITE_P(Backends, SecretStoreContract, ::testing::Values(kSecretService, kFileStore),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// The Secret Service backend.

class SecretServiceStore : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = platform::makeSecretServiceStore();
    ASSERT_TRUE(store_) << "no Secret Service answers; run the tests through scripts/with-secret-service";
    service_ = "net.ombrel.vesk.yorv.tests." + platform::uuidLower();
  }
  void TearDown() override {
    if (store_)
      for (const char* a : {"a", "b"}) store_->remove(service_, a);
  }
  std::unique_ptr<SecretStore> store_;
  std::string service_;
};

TEST_F(SecretServiceStore, AnswersOnTheSessionBus) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_NE(address, nullptr);
  auto answer = platform::secretServiceAnswers(address);
  EXPECT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(store_->description(), "the Secret Service on the session bus");
}

TEST_F(SecretServiceStore, ItemsCarryTheirLabel) {
  ASSERT_EQ(store_->add(service_, "a", "Vesk Viraro — OpenAI region", "eu"), SecretStatusCode::success);
  auto facts = keyringItems(service_, "a");
  ASSERT_EQ(facts.count, 1);
  EXPECT_EQ(facts.labels[0], "Vesk Viraro — OpenAI region");
  ASSERT_EQ(store_->replace(service_, "a", "Vesk Viraro — OpenAI region change in progress", "us"),
            SecretStatusCode::success);
  facts = keyringItems(service_, "a");
  ASSERT_EQ(facts.count, 1);
  EXPECT_EQ(facts.labels[0], "Vesk Viraro — OpenAI region change in progress");
}

TEST_F(SecretServiceStore, ItemsWrittenByAnotherProgramAreFoundByTheirTwoNames) {
  const std::string bytes("\xff\xfe\x00raw", 6);
  ASSERT_TRUE(writeForeignItem(service_, "a", bytes));
  EXPECT_EQ(store_->exists(service_, "a"), SecretStatusCode::success);
  EXPECT_EQ(store_->copyData(service_, "a").value_or("?"), bytes);
  EXPECT_EQ(store_->add(service_, "a", "l", "mine"), SecretStatusCode::duplicateItem);
  EXPECT_EQ(store_->remove(service_, "a"), SecretStatusCode::success);
  EXPECT_EQ(keyringItems(service_, "a").count, 0);
}

TEST_F(SecretServiceStore, RemoveAndReplaceLeaveNoStaleCopies) {
  // Two copies under the same names, as two programs might leave them.
  ASSERT_TRUE(writeForeignItem(service_, "a", "copy 1"));
  ASSERT_TRUE(writeForeignItem(service_, "a", "copy 2"));
  ASSERT_EQ(keyringItems(service_, "a").count, 2);
  EXPECT_EQ(store_->replace(service_, "a", "l", "current"), SecretStatusCode::success);
  EXPECT_EQ(keyringItems(service_, "a").count, 1);
  EXPECT_EQ(store_->copyData(service_, "a").value_or("?"), "current");

  ASSERT_TRUE(writeForeignItem(service_, "b", "copy 1"));
  ASSERT_TRUE(writeForeignItem(service_, "b", "copy 2"));
  EXPECT_EQ(store_->remove(service_, "b"), SecretStatusCode::success);
  EXPECT_EQ(keyringItems(service_, "b").count, 0);
}

// Locking the keyring would disturb the other tests that share it, so this
// test runs in a child process with a private bus and keyring of its own.
TEST(SecretServiceLockedKeyring, NonInteractiveCallsFailAtOnceAndChangeNothing) {
  if (!testsupport::isChildRun()) {
    auto run = testsupport::runCurrentTestInChild({kWrapper}, {});
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    EXPECT_TRUE(run.ranOneTest()) << run.output;
    return;
  }
  auto store = platform::makeSecretServiceStore();
  ASSERT_TRUE(store);
  const std::string service = "net.ombrel.vesk.yorv.tests.locked";
  const auto no = SecretInteraction::notAllowed;
  ASSERT_EQ(store->add(service, "a", "l", "kept"), SecretStatusCode::success);
  ASSERT_TRUE(lockDefaultCollection());

  // Whether an item exists needs no unlocking.
  EXPECT_EQ(store->exists(service, "a", no), SecretStatusCode::success);
  EXPECT_EQ(store->exists(service, "b", no), SecretStatusCode::itemNotFound);
  // Everything else would need the user, so it fails without asking.
  EXPECT_EQ(statusOf(store->copyData(service, "a", no)), SecretStatusCode::interactionNotAllowed);
  EXPECT_EQ(store->remove(service, "a", no), SecretStatusCode::interactionNotAllowed);
  EXPECT_EQ(store->replace(service, "a", "l", "new", no), SecretStatusCode::interactionNotAllowed);
  EXPECT_EQ(store->add(service, "b", "l", "new", no), SecretStatusCode::interactionNotAllowed);
  EXPECT_EQ(store->exists(service, "a", no), SecretStatusCode::success);
  EXPECT_EQ(store->exists(service, "b", no), SecretStatusCode::itemNotFound);

  ASSERT_TRUE(unlockDefaultCollection());
  EXPECT_EQ(store->copyData(service, "a", no).value_or("?"), "kept");
  EXPECT_EQ(store->remove(service, "a", no), SecretStatusCode::success);
}

// The watch sees the keyring unlocked, locked and an item deleted: the cue to
// read again, without asking, what holds now.
TEST(SecretServiceLockedKeyring, TheWatchSeesTheKeyringUnlockedLockedAndAnItemDeleted) {
  if (!testsupport::isChildRun()) {
    auto run = testsupport::runCurrentTestInChild({kWrapper}, {});
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    EXPECT_TRUE(run.ranOneTest()) << run.output;
    return;
  }
  auto store = platform::makeSecretServiceStore();
  ASSERT_TRUE(store);
  const std::string service = "net.ombrel.vesk.yorv.tests.watched";
  ASSERT_EQ(store->replace(service, "a", "l", "kept"), SecretStatusCode::success);
  std::mutex lock;
  std::condition_variable seen;
  int changes = 0;
  auto watch = platform::watchSecretServiceCollections([&] {
    std::lock_guard g(lock);
    ++changes;
    seen.notify_all();
  });
  ASSERT_TRUE(watch);
  // The watch subscribes on its own thread: an unlock before it listens is
  // not seen, so the keyring is locked and unlocked again until one is.
  bool unlockSeen = false;
  for (int attempt = 0; attempt < 20 && !unlockSeen; ++attempt) {
    ASSERT_TRUE(lockDefaultCollection());
    EXPECT_EQ(statusOf(store->copyData(service, "a", SecretInteraction::notAllowed)),
              SecretStatusCode::interactionNotAllowed);
    {
      std::lock_guard g(lock);
      changes = 0;
    }
    ASSERT_TRUE(unlockDefaultCollection());
    std::unique_lock g(lock);
    unlockSeen = seen.wait_for(g, std::chrono::seconds(1), [&] { return changes > 0; });
  }
  EXPECT_TRUE(unlockSeen);
  EXPECT_EQ(store->copyData(service, "a", SecretInteraction::notAllowed).value_or("?"), "kept");

  // Now that it listens, each change is heard once made.
  const std::pair<const char*, std::function<bool()>> changesMade[] = {
      {"an item deleted", [&] { return store->remove(service, "a", SecretInteraction::notAllowed) == SecretStatusCode::success; }},
      {"the keyring locked", [&] { return lockDefaultCollection(); }},
      {"the keyring unlocked", [&] { return unlockDefaultCollection(); }},
  };
  for (const auto& [what, make] : changesMade) {
    {
      std::lock_guard g(lock);
      changes = 0;
    }
    ASSERT_TRUE(make()) << what;
    std::unique_lock g(lock);
    EXPECT_TRUE(seen.wait_for(g, std::chrono::seconds(30), [&] { return changes > 0; })) << what;
  }
  watch.reset();  // the watch's thread ends with it
}

// The watch's thread sleeps until the bus or its end wakes it; its end is
// never lost, even when it comes before the thread listens.
TEST(SecretServiceWatch, ADroppedWatchEndsAtOnceWhenEverItIsDropped) {
  for (int round = 0; round < 20; ++round) {
    auto watch = platform::watchSecretServiceCollections([] {});
    ASSERT_TRUE(watch) << "no session bus; run the tests through scripts/with-secret-service";
    if (round % 2 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(round * 5));
    watch.reset();  // a lost end would hang here
  }
}

// ---------------------------------------------------------------------------
// Finding the Secret Service, and the fallback.

// A session bus of its own with nothing that can be started on it.
class BareBus {
 public:
  BareBus() {
    dir_ = makeScratchDir();
    std::string conf = dir_ + "/bus.conf";
    std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:dir="
                        << dir_
                        << "</listen><auth>EXTERNAL</auth>"
                           "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    std::string cmd = "dbus-daemon --config-file='" + conf + "' --fork --print-address=1 --print-pid=1";
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char line[1024];
      if (std::fgets(line, sizeof line, p)) address_ = line;
      if (std::fgets(line, sizeof line, p)) pid_ = std::atoi(line);
      ::pclose(p);
    }
    while (!address_.empty() && (address_.back() == '\n' || address_.back() == '\r')) address_.pop_back();
  }
  ~BareBus() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    removeTree(dir_);
  }
  const std::string& address() const { return address_; }

 private:
  std::string dir_, address_;
  pid_t pid_ = -1;
};

TEST(SecretServiceDetection, NoBusOrNoServiceMeansNoAnswer) {
  auto noBus = platform::secretServiceAnswers("unix:path=/nonexistent/yorv-test-bus");
  ASSERT_FALSE(noBus.has_value());
  EXPECT_EQ(noBus.error().rfind("no session bus: ", 0), 0u) << noBus.error();

  BareBus bus;
  ASSERT_FALSE(bus.address().empty());
  auto nothing = platform::secretServiceAnswers(bus.address());
  ASSERT_FALSE(nothing.has_value());
  EXPECT_EQ(nothing.error().rfind("the Secret Service did not answer: ", 0), 0u) << nothing.error();
}

// The fallback is decided from the process's own session bus, so each case
// runs in a child whose session bus is the one under test.
TEST(SecretServiceDetection, WithoutASecretServiceTheFileStoreIsUsed) {
  if (!testsupport::isChildRun()) {
    BareBus bus;
    ASSERT_FALSE(bus.address().empty());
    for (const std::string& address : {std::string("unix:path=/nonexistent/yorv-test-bus"), bus.address()}) {
      std::string data = makeScratchDir();
      auto run = testsupport::runCurrentTestInChild(
          {}, {{"DBUS_SESSION_BUS_ADDRESS", address}, {"XDG_DATA_HOME", data}, {"YORV_TEST_EXPECT_DIR", data}});
      EXPECT_EQ(run.exitStatus, 0) << address << "\n" << run.output;
      EXPECT_TRUE(run.ranOneTest()) << run.output;
      removeTree(data);
    }
    return;
  }
  const std::string data = std::getenv("YORV_TEST_EXPECT_DIR");
  const std::string dir = data + "/net.ombrel.vesk.yorv.tests.keychain";
  EXPECT_EQ(platform::makeSecretServiceStore(), nullptr);
  std::optional<platform::SecretStoreChoice> recorded;
  auto store = platform::openSecretStore(
      "net.ombrel.vesk.yorv.tests", {"s"},
      {[&] { return recorded; }, [&](platform::SecretStoreChoice c) { return recorded = c, true; }});
  ASSERT_TRUE(store);
  EXPECT_EQ(store->description(), "no store on record yet");
  EXPECT_EQ(platform::fileSecretStoreDirectory("net.ombrel.vesk.yorv.tests"), dir);
  ASSERT_EQ(store->add("s", "a", "l", "on disk"), SecretStatusCode::success);
  EXPECT_EQ(store->description(), "the owner-only file store in " + dir);
  EXPECT_EQ(store->copyData("s", "a").value_or("?"), "on disk");
  EXPECT_EQ(listDir(dir).size(), 1u);
  EXPECT_EQ(recorded, platform::SecretStoreChoice::fileStore);
}

// The store's description says what the record says, whatever answers now.
TEST(SecretServiceDetection, TheDescriptionFollowsTheRecordNotTheBus) {
  std::optional<platform::SecretStoreChoice> recorded;
  auto store = platform::openSecretStore("net.ombrel.vesk.yorv.tests", {"net.ombrel.vesk.yorv.tests.none"},
                                         {[&] { return recorded; }, [](platform::SecretStoreChoice) { return false; }});
  ASSERT_TRUE(store);
  ASSERT_TRUE(platform::makeSecretServiceStore()) << "no Secret Service answers; run through scripts/with-secret-service";
  EXPECT_EQ(store->description(), "no store on record yet");
  recorded = platform::SecretStoreChoice::fileStore;
  EXPECT_EQ(store->description(), "the owner-only file store in " +
                                      platform::fileSecretStoreDirectory("net.ombrel.vesk.yorv.tests"));
  recorded = platform::SecretStoreChoice::secretService;
  EXPECT_EQ(store->description(), "the Secret Service on the session bus");
}

// ---------------------------------------------------------------------------
// One store per app home: which one is recorded, from what the stores hold or
// from the first write, and kept. Two real file stores stand for the two
// backends here (the choice does not depend on what a backend is); "no
// keyring answers" is a keyring maker that gives nothing. The Secret Service
// itself is met in SecretServiceRestart below.

using platform::SecretStoreChoice;

struct ChoiceRow {
  const char* name;
  bool keyringAnswers;
  bool keyringHolds, filesHold;  // an item under the app's service beforehand
  std::optional<SecretStoreChoice> recordedBefore;
  // A first read, then a write of a new item.
  std::optional<SecretStoreChoice> afterRead, afterWrite;
  const char* written;  // where the new item went: "keyring", "files" or "nowhere"
  // Why nothing is recorded: a new home, one used before, a record that
  // cannot be read.
  platform::SecretStoreUnrecorded why = platform::SecretStoreUnrecorded::newHome;
};

TEST(SecretStoreChoiceRule, AnAppHomeIsRecordedFromWhatItHoldsOrItsFirstWriteAndKeepsIt) {
  using C = SecretStoreChoice;
  const ChoiceRow rows[] = {
      {"new home, keyring answers", true, false, false, {}, {}, C::secretService, "keyring"},
      {"new home, no keyring", false, false, false, {}, {}, C::fileStore, "files"},
      {"only the file store holds items", true, false, true, {}, C::fileStore, C::fileStore, "files"},
      {"only the keyring holds items", true, true, false, {}, C::secretService, C::secretService, "keyring"},
      {"both hold items", true, true, true, {}, C::secretServiceThenFiles, C::secretServiceThenFiles, "keyring"},
      {"file items, no keyring answers now", false, false, true, {}, {}, C::fileStore, "files"},
      {"keyring recorded, none answers", false, false, false, C::secretService, C::secretService, C::secretService,
       "nowhere"},
      {"file store recorded, a keyring appears", true, false, false, C::fileStore, C::fileStore, C::fileStore,
       "files"},
      // A home used before, whose first key is in a keyring away now: nothing
      // is read from or written to the file store in its place.
      {"unrecorded home with registrations, no keyring", false, true, false, {}, {}, {}, "nowhere",
       platform::SecretStoreUnrecorded::usedHome},
      {"corrupt record, no keyring", false, true, false, {}, {}, {}, "nowhere",
       platform::SecretStoreUnrecorded::unreadable},
      {"unrecorded home with registrations, keyring answers", true, true, false, {}, C::secretService,
       C::secretService, "keyring", platform::SecretStoreUnrecorded::usedHome},
      {"corrupt record, keyring answers", true, true, false, {}, {}, {}, "keyring",
       platform::SecretStoreUnrecorded::unreadable},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string scratch = makeScratchDir();
    const std::string keyringDir = scratch + "/keyring", filesDir = scratch + "/files";
    if (row.keyringHolds) {
      ASSERT_EQ(platform::makeFileSecretStore(keyringDir)->add("app", "old", "l", "in keyring"), SecretStatusCode::success);
    }
    if (row.filesHold) {
      ASSERT_EQ(platform::makeFileSecretStore(filesDir)->add("app", "old", "l", "in files"), SecretStatusCode::success);
    }
    // An item of another program in the keyring does not count.
    ASSERT_EQ(platform::makeFileSecretStore(keyringDir)->add("not-the-app", "x", "l", "x"), SecretStatusCode::success);
    std::optional<SecretStoreChoice> recorded = row.recordedBefore;
    int writes = 0;
    bool keyringAnswers = row.keyringAnswers;
    auto store = platform::openSecretStore(
        [&]() -> std::unique_ptr<SecretStore> {
          return keyringAnswers ? platform::makeFileSecretStore(keyringDir) : nullptr;
        },
        [&]() -> std::unique_ptr<SecretStore> {
          return keyringAnswers ? platform::makeFileSecretStore(keyringDir) : nullptr;
        },
        [&] { return platform::makeFileSecretStore(filesDir); }, {"app"},
        {[&] { return recorded; }, [&](SecretStoreChoice c) { return ++writes, recorded = c, true; },
         [&] { return row.why; }});

    const auto firstRead = statusOf(store->copyData("app", "old"));
    EXPECT_EQ(recorded, row.afterRead);
    const auto wrote = store->add("app", "new", "l", "fresh");
    EXPECT_EQ(recorded, row.afterWrite);
    EXPECT_LE(writes, 1);
    const bool inKeyring = platform::makeFileSecretStore(keyringDir)->exists("app", "new") == SecretStatusCode::success;
    const bool inFiles = platform::makeFileSecretStore(filesDir)->exists("app", "new") == SecretStatusCode::success;
    EXPECT_EQ(std::string(inKeyring ? "keyring" : inFiles ? "files" : "nowhere"), row.written);
    EXPECT_FALSE(inKeyring && inFiles);
    EXPECT_EQ(wrote, std::string(row.written) == "nowhere" ? SecretStatusCode::notAvailable : SecretStatusCode::success);
    if (row.why != platform::SecretStoreUnrecorded::newHome) {
      // The first key is read wherever it is, never reported missing.
      EXPECT_EQ(firstRead, row.keyringAnswers ? SecretStatusCode::success : SecretStatusCode::notAvailable);
      EXPECT_FALSE(std::filesystem::exists(filesDir));
      // With the keyring back, its first key is read; an unreadable record
      // is never replaced.
      keyringAnswers = true;
      EXPECT_EQ(store->copyData("app", "old").value_or("?"), "in keyring");
      EXPECT_EQ(store->add("app", "later", "l", "x"), SecretStatusCode::success);
      EXPECT_EQ(platform::makeFileSecretStore(keyringDir)->exists("app", "later"), SecretStatusCode::success);
      EXPECT_FALSE(std::filesystem::exists(filesDir));
      const bool recordable = row.why == platform::SecretStoreUnrecorded::usedHome;
      EXPECT_EQ(recorded, recordable ? std::optional(SecretStoreChoice::secretService) : std::nullopt);
      EXPECT_EQ(writes, recordable ? 1 : 0);
    }
    removeTree(scratch);
  }
}

// Where both stores held items when the choice was made, the keyring's item
// wins, an item only the file store holds is still read, and a removal takes
// both copies, so that the file store's never comes back.
TEST(SecretStoreChoiceRule, ItemsAnEarlierBuildLeftInTheFileStoreAreReadUntilReplacedOrRemoved) {
  const std::string scratch = makeScratchDir();
  auto keyring = platform::makeFileSecretStore(scratch + "/keyring");
  auto files = platform::makeFileSecretStore(scratch + "/files");
  ASSERT_EQ(keyring->add("app", "both", "l", "keyring copy"), SecretStatusCode::success);
  ASSERT_EQ(files->add("app", "both", "l", "file copy"), SecretStatusCode::success);
  ASSERT_EQ(files->add("app", "backup-key", "l", "the only key"), SecretStatusCode::success);
  std::optional<SecretStoreChoice> recorded = SecretStoreChoice::secretServiceThenFiles;
  auto store = platform::openSecretStore([&] { return platform::makeFileSecretStore(scratch + "/keyring"); },
                                         [&] { return platform::makeFileSecretStore(scratch + "/keyring"); },
                                         [&] { return platform::makeFileSecretStore(scratch + "/files"); }, {"app"},
                                         {[&] { return recorded; }, [](SecretStoreChoice) { return false; }});
  EXPECT_EQ(store->copyData("app", "both").value_or("?"), "keyring copy");
  EXPECT_EQ(store->copyData("app", "backup-key").value_or("?"), "the only key");
  EXPECT_EQ(store->exists("app", "backup-key"), SecretStatusCode::success);
  // No second key beside the one the file store holds.
  EXPECT_EQ(store->add("app", "backup-key", "l", "a second key"), SecretStatusCode::duplicateItem);
  EXPECT_EQ(keyring->exists("app", "backup-key"), SecretStatusCode::itemNotFound);

  EXPECT_EQ(store->remove("app", "both"), SecretStatusCode::success);
  EXPECT_EQ(statusOf(store->copyData("app", "both")), SecretStatusCode::itemNotFound);
  EXPECT_EQ(files->exists("app", "both"), SecretStatusCode::itemNotFound);

  EXPECT_EQ(store->replace("app", "backup-key", "l", "rewritten"), SecretStatusCode::success);
  EXPECT_EQ(keyring->copyData("app", "backup-key").value_or("?"), "rewritten");
  EXPECT_EQ(files->exists("app", "backup-key"), SecretStatusCode::itemNotFound);
  removeTree(scratch);
}

// A write whose choice cannot be recorded is refused: an item written where
// a later run would not look is a lost item.
TEST(SecretStoreChoiceRule, AWriteThatCannotRecordItsStoreWritesNothing) {
  const std::string scratch = makeScratchDir();
  auto store = platform::openSecretStore([] { return std::unique_ptr<SecretStore>(); },
                                         [] { return std::unique_ptr<SecretStore>(); },
                                         [&] { return platform::makeFileSecretStore(scratch + "/files"); }, {"app"},
                                         {[] { return std::nullopt; }, [](SecretStoreChoice) { return false; }});
  EXPECT_EQ(statusOf(store->copyData("app", "a")), SecretStatusCode::itemNotFound);
  EXPECT_EQ(store->replace("app", "a", "l", "x"), SecretStatusCode::ioError);
  EXPECT_FALSE(std::filesystem::exists(scratch + "/files"));
  removeTree(scratch);
}

// ---------------------------------------------------------------------------
// The file backend.

class FileSecretStore : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = makeScratchDir();
    ASSERT_FALSE(scratch_.empty());
    dir_ = scratch_ + "/share/net.ombrel.vesk.yorv.keychain";
    store_ = platform::makeFileSecretStore(dir_);
  }
  void TearDown() override { removeTree(scratch_); }
  std::string scratch_, dir_;
  std::unique_ptr<SecretStore> store_;
};

TEST_F(FileSecretStore, OwnerOnlyFolderAndFilesAndNothingElseLeftBehind) {
  // Nothing is created by reading.
  EXPECT_EQ(statusOf(store_->copyData("s", "a")), SecretStatusCode::itemNotFound);
  EXPECT_EQ(modeOf(dir_), 0u);

  ASSERT_EQ(store_->add("../../escape", "/etc/passwd", "l", "x"), SecretStatusCode::success);
  ASSERT_EQ(store_->replace("s", "a", "l", "y"), SecretStatusCode::success);
  ASSERT_EQ(store_->replace("s", "a", "l", "z"), SecretStatusCode::success);
  EXPECT_EQ(store_->add("s", "a", "l", "dup"), SecretStatusCode::duplicateItem);
  EXPECT_EQ(modeOf(dir_), 0700u);
  auto files = listDir(dir_);
  ASSERT_EQ(files.size(), 2u);  // two items, no temporary files
  for (const auto& f : files) {
    EXPECT_EQ(f.size(), 64u + 5u) << f;
    EXPECT_EQ(f.substr(64), ".item");
    EXPECT_EQ(modeOf(dir_ + "/" + f), 0600u) << f;
  }
  EXPECT_EQ(listDir(scratch_), std::set<std::string>{"share"});

  // A folder whose mode was widened is narrowed again on the next use.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  EXPECT_EQ(store_->copyData("s", "a").value_or("?"), "z");
  EXPECT_EQ(modeOf(dir_), 0700u);
}

TEST_F(FileSecretStore, AFolderThatIsASymbolicLinkIsNotUsed) {
  std::string real = scratch_ + "/elsewhere";
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((scratch_ + "/share").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(real.c_str(), dir_.c_str()), 0);
  EXPECT_EQ(store_->add("s", "a", "l", "x"), SecretStatusCode::notAvailable);
  EXPECT_EQ(statusOf(store_->copyData("s", "a")), SecretStatusCode::notAvailable);
  EXPECT_TRUE(listDir(real).empty());
}

TEST_F(FileSecretStore, ADamagedItemReadsAsAnErrorAndCanBeRemoved) {
  ASSERT_EQ(store_->add("s", "a", "l", "good"), SecretStatusCode::success);
  auto files = listDir(dir_);
  ASSERT_EQ(files.size(), 1u);
  const std::string file = dir_ + "/" + *files.begin();
  for (const std::string& damage : {std::string("vesk-secret-item 1\n1:s\n1:a\n1:l\n9:good\n"), std::string("junk"),
                                    std::string("vesk-secret-item 1\n1:t\n1:a\n1:l\n4:good\n")}) {
    std::ofstream(file, std::ios::trunc | std::ios::binary) << damage;
    EXPECT_EQ(statusOf(store_->copyData("s", "a")), SecretStatusCode::ioError) << damage;
  }
  EXPECT_EQ(store_->add("s", "a", "l", "again"), SecretStatusCode::duplicateItem);
  EXPECT_EQ(store_->remove("s", "a"), SecretStatusCode::success);
  EXPECT_EQ(store_->add("s", "a", "l", "again"), SecretStatusCode::success);
  EXPECT_EQ(store_->copyData("s", "a").value_or("?"), "again");
}

// A write that fails part-way (here: the file size limit) must leave the item
// that was there untouched, and no temporary file behind.
TEST_F(FileSecretStore, AFailedReplaceKeepsThePreviousItem) {
  ASSERT_EQ(store_->replace("s", "key", "l", "previous key"), SecretStatusCode::success);
  struct rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 200;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto status = store_->replace("s", "key", "l", std::string(4096, 'n'));
  auto addStatus = store_->add("s", "other", "l", std::string(4096, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(status, SecretStatusCode::ioError);
  EXPECT_EQ(addStatus, SecretStatusCode::ioError);
  EXPECT_EQ(store_->copyData("s", "key").value_or("?"), "previous key");
  EXPECT_EQ(store_->exists("s", "other"), SecretStatusCode::itemNotFound);
  EXPECT_EQ(listDir(dir_).size(), 1u);
}

TEST_F(FileSecretStore, ConcurrentAddsLetExactlyOneWin) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::vector<int> statuses(kThreads);
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] { statuses[i] = store_->add("s", "backup", "l", "key " + std::to_string(i)); });
  for (auto& t : threads) t.join();
  int winners = 0, winner = -1;
  for (int i = 0; i < kThreads; ++i) {
    if (statuses[i] == SecretStatusCode::success) {
      ++winners;
      winner = i;
    } else {
      EXPECT_EQ(statuses[i], SecretStatusCode::duplicateItem);
    }
  }
  ASSERT_EQ(winners, 1);
  EXPECT_EQ(store_->copyData("s", "backup").value_or("?"), "key " + std::to_string(winner));
}

// Runs this test again in a child on a session bus of its own, where the
// stand-in keyring may own the Secret Service's name; true in the parent.
// libsecret keeps two small GLib allocations of a prompt its caller cancelled
// (its own, reached through g_malloc0 only); the child's leak check passes
// over them. With `startsNothing` the bus starts no service by activation:
// once the stand-in ends, no keyring answers.
bool reranOnABusOfItsOwn(bool startsNothing = false) {
  if (testsupport::isChildRun()) return false;
  const std::string scratch = makeScratchDir();
  const std::string suppressions = scratch + "/lsan.supp";
  std::ofstream(suppressions) << "leak:g_malloc0\n";
  std::vector<std::string> session{"/usr/bin/dbus-run-session"};
  if (startsNothing) {
    std::ofstream(scratch + "/bus.conf")
        << "<busconfig><type>session</type><listen>unix:dir=" << scratch
        << "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    session.push_back("--config-file=" + scratch + "/bus.conf");
  }
  session.push_back("--");
  auto run = testsupport::runCurrentTestInChild(session, {{"LSAN_OPTIONS", "suppressions=" + suppressions}});
  removeTree(scratch);
  EXPECT_EQ(run.exitStatus, 0) << run.output;
  EXPECT_TRUE(run.ranOneTest()) << run.output;
  return true;
}

TEST(SecretStoreText, Utf8Rules) {
  for (const std::string ok : {"", "abc", "Vesk Viraro — OpenAI region", "\xf0\x9f\x94\x91", "\xc2\x80"})
    EXPECT_TRUE(platform::isSecretStoreText(ok)) << ok;
  for (const std::string& bad : {std::string("\xff"), std::string("\xc0\xaf"), std::string("\xed\xa0\x80"),
                                 std::string("\xf4\x90\x80\x80"), std::string("\xe2\x80"), std::string("a\0b", 3)})
    EXPECT_FALSE(platform::isSecretStoreText(bad));
}

}  // namespace

// A writer killed in the middle of writing an item (here by the file size
// limit, whose signal ends it) leaves no copy of the value behind: the item is
// written as an unnamed file. Where a file system has none, the named
// stand-in it leaves is what the sweep removes.
TEST_F(FileSecretStore, AWriterKilledMidWriteLeavesNoCopyAndTheSweepTakesStrays) {
  ASSERT_EQ(store_->replace("s", "key", "l", "previous key"), SecretStatusCode::success);
  for (bool replacing : {false, true}) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::signal(SIGXFSZ, SIG_DFL);
      struct rlimit small{200, 200};
      ::setrlimit(RLIMIT_FSIZE, &small);
      const std::string value(4096, 'n');
      if (replacing) (void)store_->replace("s", "key", "l", value);
      else (void)store_->add("s", "new", "l", value);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
  }
  auto left = listDir(dir_);
  EXPECT_EQ(left.size(), 1u);  // the one item, unless the file system has no unnamed files
  EXPECT_EQ(store_->copyData("s", "key").value_or("?"), "previous key");

  // Strays of a crash, and names the sweep must leave alone.
  for (const char* name : {".tmp-0123456789abcdef", ".tmp-fedcba9876543210"})
    std::ofstream(dir_ + "/" + name) << "secret";
  for (const char* name : {".tmp-short", ".tmp-0123456789ABCDEF", "notes.tmp-0123456789abcdef"})
    std::ofstream(dir_ + "/" + name) << "kept";
  ASSERT_EQ(::mkdir((dir_ + "/.tmp-00112233445566aa").c_str(), 0700), 0);
  auto swept = platform::sweepFileSecretStaging(dir_);
  ASSERT_TRUE(swept) << swept.error();
  EXPECT_EQ(*swept, 2u + (left.size() - 1));
  auto after = listDir(dir_);
  for (const char* gone : {".tmp-0123456789abcdef", ".tmp-fedcba9876543210"}) EXPECT_EQ(after.count(gone), 0u);
  EXPECT_EQ(after.size(), 5u);
  EXPECT_EQ(store_->copyData("s", "key").value_or("?"), "previous key");
  EXPECT_EQ(platform::sweepFileSecretStaging(scratch_ + "/missing").value_or(99), 0u);
}


// A keyring that asks for a new keyring's password: the write waits on the
// prompt, while the store's other calls go on, and answers when the prompt is
// answered.
TEST(SecretServicePrompt, AWriteWaitsOnItsPromptAloneUntilTheAnswer) {
  if (reranOnABusOfItsOwn()) return;
  const std::string folder = makeScratchDir();
  {
    testsupport::PromptingSecretService keyring(folder);
    ASSERT_TRUE(keyring.saw("ready")) << keyring.events();
    auto store = platform::makeSecretServiceStore(3600);
    ASSERT_TRUE(store);
    std::optional<platform::SecretStatus> wrote;
    std::thread writer([&] { wrote = store->replace("svc", "key", "label", "the data"); });
    ASSERT_TRUE(keyring.saw("prompt shown")) << keyring.events();
    // Meanwhile: a search, a read and a non-interactive write all answer.
    EXPECT_EQ(store->exists("svc", "other"), SecretStatusCode::itemNotFound);
    const auto read = store->copyData("svc", "other");
    EXPECT_EQ(read.has_value() ? SecretStatusCode::success : read.error(), SecretStatusCode::itemNotFound);
    EXPECT_EQ(store->add("svc", "quiet", "l", "x", SecretInteraction::notAllowed),
              SecretStatusCode::interactionNotAllowed);
    EXPECT_FALSE(wrote.has_value());
    keyring.answer();
    writer.join();
    EXPECT_EQ(wrote, SecretStatusCode::success);
    EXPECT_EQ(store->copyData("svc", "key").value_or("?"), "the data");
  }
  std::filesystem::remove_all(folder);
}

std::size_t countOf(const std::string& text, const std::string& line) {
  std::size_t n = 0;
  for (auto at = text.find(line + "\n"); at != std::string::npos; at = text.find(line + "\n", at + 1)) ++n;
  return n;
}

// A prompt left open past the store's limit: the call gives up as not
// answered, and the prompt stays with the person, never dismissed by the
// store (a keyring daemon may not survive that). The person's late answer
// does its work in the keyring, and the next write finds it done without
// asking again.
TEST(SecretServicePrompt, APromptLeftOpenAtTheLimitIsNeverDismissedAndItsLateAnswerIsUsed) {
  if (reranOnABusOfItsOwn()) return;
  const std::string folder = makeScratchDir();
  {
    testsupport::PromptingSecretService keyring(folder);
    ASSERT_TRUE(keyring.saw("ready")) << keyring.events();
    auto store = platform::makeSecretServiceStore(0.5);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->replace("svc", "key", "label", "early data"), SecretStatusCode::userCanceled);
    ASSERT_TRUE(keyring.saw("prompt shown")) << keyring.events();
    EXPECT_EQ(keyring.events().find("item stored"), std::string::npos) << keyring.events();

    keyring.answer();
    ASSERT_TRUE(keyring.saw("prompt answered")) << keyring.events();
    EXPECT_EQ(store->replace("svc", "key", "label", "late data"), SecretStatusCode::success);
    EXPECT_EQ(store->copyData("svc", "key").value_or("?"), "late data");
    const std::string events = keyring.events();
    EXPECT_EQ(countOf(events, "prompt shown"), 1u) << events;
    EXPECT_EQ(countOf(events, "item stored"), 1u) << events;
    EXPECT_EQ(countOf(events, "prompt dismissed"), 0u) << events;
  }
  std::filesystem::remove_all(folder);
}

// A prompt the person dismisses is their "no" (userCanceled), not a missing
// keyring; a keyring that leaves the bus while its prompt is open is no store
// at all, and the waiting call ends then, not at the prompt's limit (a limit
// reached would say userCanceled).
TEST(SecretServicePrompt, ADismissedPromptIsCancelledAndAKeyringThatLeavesIsNoStore) {
  if (reranOnABusOfItsOwn()) return;
  const std::string folder = makeScratchDir();
  std::filesystem::create_directories(folder + "/refusing");
  std::filesystem::create_directories(folder + "/leaving");
  {
    testsupport::PromptingSecretService keyring(folder + "/refusing", {"--dismiss-after", "0"});
    ASSERT_TRUE(keyring.saw("ready")) << keyring.events();
    auto store = platform::makeSecretServiceStore(600);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->replace("svc", "key", "label", "the data"), SecretStatusCode::userCanceled);
    EXPECT_TRUE(keyring.saw("prompt refused")) << keyring.events();
    EXPECT_EQ(keyring.events().find("item stored"), std::string::npos) << keyring.events();
  }
  {
    testsupport::PromptingSecretService keyring(folder + "/leaving");
    ASSERT_TRUE(keyring.saw("ready")) << keyring.events();
    auto store = platform::reopenSecretServiceStore(600);
    ASSERT_TRUE(store);
    std::optional<platform::SecretStatus> wrote;
    std::thread writer([&] { wrote = store->replace("svc", "key", "label", "the data"); });
    const bool shown = keyring.saw("prompt shown");
    keyring.end();
    writer.join();
    EXPECT_TRUE(shown) << keyring.events();
    EXPECT_EQ(wrote, SecretStatusCode::notAvailable);
  }
  std::filesystem::remove_all(folder);
}

// A keyring that is there but does not answer within the bus's time limit
// says so ("did not answer in time"), is not taken for a keyring that is
// gone, and is asked again on the next call.
TEST(SecretServiceTimeout, AKeyringThatDoesNotAnswerInTimeIsNotTakenForGone) {
  if (!testsupport::isChildRun()) {
    auto run = testsupport::runCurrentTestInChild({"/usr/bin/dbus-run-session", "--"}, {});
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    EXPECT_TRUE(run.ranOneTest()) << run.output;
    return;
  }
  const std::string folder = makeScratchDir();
  const std::string files = folder + "/files";
  {
    testsupport::PromptingSecretService keyring(folder);
    ASSERT_TRUE(keyring.saw("ready")) << keyring.events();
    std::optional<platform::SecretStoreChoice> recorded = platform::SecretStoreChoice::secretService;
    int reopened = 0;
    auto store = platform::openSecretStore([] { return platform::makeSecretServiceStore(600); },
                                           [&] { return ++reopened, platform::reopenSecretServiceStore(600); },
                                           [files] { return platform::makeFileSecretStore(files); }, {"svc"},
                                           {[&] { return recorded; }, [](platform::SecretStoreChoice) { return false; }});
    EXPECT_EQ(store->exists("svc", "key"), SecretStatusCode::itemNotFound);
    keyring.signal(SIGSTOP);
    EXPECT_EQ(store->exists("svc", "key"), SecretStatusCode::notAnsweredInTime);
    keyring.signal(SIGCONT);
    EXPECT_EQ(store->exists("svc", "key"), SecretStatusCode::itemNotFound);
    EXPECT_EQ(reopened, 0);
    EXPECT_FALSE(std::filesystem::exists(files));
  }
  std::filesystem::remove_all(folder);
}

// A keyring daemon that restarts between two writes: the store meets the new
// one on the next call (its old session is refused there), asks afresh for
// the new keyring's password, and keeps the item there. While no keyring
// answers at all, calls fail as no store available and nothing goes to the
// file store; a keyring that comes back is met on the next call.
TEST(SecretServiceRestart, TheNextCallMeetsTheRestartedServiceAndNoServiceIsAnErrorNotTheFileStore) {
  if (reranOnABusOfItsOwn(true)) return;
  const std::string folder = makeScratchDir();
  std::filesystem::create_directories(folder + "/first");
  std::filesystem::create_directories(folder + "/second");
  std::filesystem::create_directories(folder + "/third");
  const std::string files = folder + "/files";
  std::unique_ptr<SecretStore> store;
  std::optional<platform::SecretStoreChoice> recorded;
  // One write behind the keyring's prompt, answered.
  auto writeAnswering = [&](const testsupport::PromptingSecretService& keyring, const std::string& data) {
    std::optional<platform::SecretStatus> wrote;
    std::thread writer([&] { wrote = store->replace("svc", "key", "label", data); });
    const bool shown = keyring.saw("prompt shown");
    keyring.answer();
    writer.join();
    EXPECT_TRUE(shown) << keyring.events();
    return wrote.value_or(1);
  };
  {
    auto first = std::make_unique<testsupport::PromptingSecretService>(folder + "/first");
    ASSERT_TRUE(first->saw("ready")) << first->events();
    store = platform::openSecretStore([] { return platform::makeSecretServiceStore(3600); },
                                      [] { return platform::reopenSecretServiceStore(3600); },
                                      [files] { return platform::makeFileSecretStore(files); }, {"svc"},
                                      {[&] { return recorded; },
                                       [&](platform::SecretStoreChoice c) { return recorded = c, true; }});
    EXPECT_EQ(store->description(), "no store on record yet");
    EXPECT_EQ(writeAnswering(*first, "first data"), SecretStatusCode::success);
    EXPECT_EQ(store->description(), "the Secret Service on the session bus");
    EXPECT_EQ(recorded, platform::SecretStoreChoice::secretService);
    EXPECT_EQ(store->copyData("svc", "key").value_or("?"), "first data");
  }
  {
    testsupport::PromptingSecretService second(folder + "/second");
    ASSERT_TRUE(second.saw("ready")) << second.events();
    EXPECT_EQ(writeAnswering(second, "second data"), SecretStatusCode::success);
    EXPECT_TRUE(second.saw("item stored")) << second.events();
    EXPECT_EQ(store->copyData("svc", "key").value_or("?"), "second data");
    EXPECT_EQ(store->description(), "the Secret Service on the session bus");
  }
  // No keyring left on the bus: every call says so, and nothing is written
  // anywhere else.
  EXPECT_EQ(store->replace("svc", "key", "label", "third data"), SecretStatusCode::notAvailable);
  EXPECT_EQ(statusOf(store->copyData("svc", "key")), SecretStatusCode::notAvailable);
  EXPECT_EQ(store->add("svc", "other", "label", "x"), SecretStatusCode::notAvailable);
  EXPECT_EQ(store->description(), "the Secret Service on the session bus");
  EXPECT_FALSE(std::filesystem::exists(files));
  EXPECT_EQ(recorded, platform::SecretStoreChoice::secretService);
  // A keyring on the bus again: the next call meets it.
  testsupport::PromptingSecretService third(folder + "/third");
  ASSERT_TRUE(third.saw("ready")) << third.events();
  EXPECT_EQ(writeAnswering(third, "third data"), SecretStatusCode::success);
  EXPECT_EQ(store->copyData("svc", "key").value_or("?"), "third data");
  EXPECT_FALSE(std::filesystem::exists(files));
  std::filesystem::remove_all(folder);
}
