/*
 * These tests cover how a YorvLibraryConfig is turned into a usable library location or refused
 * with an exact sentence. The helpers build a valid managed or existing configuration, each test
 * spoils or varies one part, and YorvLibrary::resolve gives the answer. Beneath that, the path
 * functions canonical, overlap and sameDirectory are tested on real directories and symlinks,
 * since their results depend on the file system. The last tests cover switching between two
 * configurations and the JSON form. Refusals are compared word for word, so a change of wording
 * has to be made here as well.
 */
#include "YorvCoder.hpp"
#include "YorvLibraryConfig.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

using namespace yorv;
namespace fs = std::filesystem;

namespace {

// An em dash with a space on each side. It is kept apart because the refusal sentences are
// compared whole, spacing included.
const std::string dash = " \u2014 ";

// A fresh directory, removed again at the end of the test; its path is
// canonical so expectations can be written against it.
struct TempDir {
  std::string path;
  TempDir() {
    std::string pattern = fs::temp_directory_path().string() + "/yorv-lib-XXXXXX";
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and pattern
    // holds the real name afterwards.
    char* made = ::mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    // This must follow the creation, because fs::canonical fails on a path that does not exist.
    // The temporary directory may itself be reached through a symlink, as on macOS, and the raw
    // path would then differ from what YorvLibrary::canonical returns.
    path = fs::canonical(pattern).string();
  }
  ~TempDir() {
    // The error_code overload reports failure without throwing; an exception leaving a destructor
    // would end the whole test program.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

YorvLibraryConfig managed(std::string root) {
  YorvLibraryConfig c;
  c.mode = YorvLibraryMode::managed;
  c.managedRoot = std::move(root);
  c.recordedAt = "2026-01-02T03:04:05Z";
  return c;
}

// Starts from the managed form, because an existing installation still needs a managed root. The
// default connection is valid, so a test that passes only paths is judged on the paths.
YorvLibraryConfig existing(std::string managedRoot, std::string existingRoot,
                           YorvPostgresConnection pg = {"localhost", 5432, "corpus", "reader"}) {
  YorvLibraryConfig c = managed(std::move(managedRoot));
  c.mode = YorvLibraryMode::existing;
  c.existingRoot = std::move(existingRoot);
  c.existingPostgres = std::move(pg);
  return c;
}

// Returns the sentence with which resolve turns the configuration down. If it is accepted after
// all, the test is marked failed and an empty string comes back, because error() must not be read
// from a success.
std::string refusal(const YorvLibraryConfig& c) {
  auto r = YorvLibrary::resolve(c);
  EXPECT_FALSE(r.has_value());
  return r ? std::string() : r.error();
}

TEST(YorvLibraryConfig, ManagedRootResolvesToItsDataDirectory) {
  auto r = YorvLibrary::resolve(managed("/Users/u/Library/Application Support/x///"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->mode, YorvLibraryMode::managed);
  EXPECT_EQ(r->dataDirectory, "/Users/u/Library/Application Support/x/db");
  EXPECT_TRUE(r->writable);
  EXPECT_TRUE(r->postgresOwned);
  EXPECT_FALSE(r->privilegeProtected);
  // Each optional converts to bool inside the ||, so this one check demands that all three are
  // empty.
  EXPECT_FALSE(r->connection || r->corpusRoot || r->reason);
  EXPECT_EQ(YorvLibrary::managedDataDirectory("/a/b//"), "/a/b/db");
  // Trailing slashes go before "/db" is added, so "/a/b//" gives "/a/b/db". The root keeps its
  // single slash, which is why two appear here.
  EXPECT_EQ(YorvLibrary::managedDataDirectory("/"), "//db");
}

TEST(YorvLibraryConfig, RelativeManagedRootIsRefusedInEitherMode) {
  const std::string expected = "the managed library root must be an absolute path, got relative/path";
  EXPECT_EQ(refusal(managed("relative/path")), expected);
  // The existing root is valid here, yet the sentence is about the managed one: that root is
  // checked in both modes.
  EXPECT_EQ(refusal(existing("relative/path", "/srv/corpus")), expected);
}

TEST(YorvLibraryConfig, ExistingModeRefusalsInOrder) {
  struct Row {
    const char* what;
    // The port field can hold -1 and 65536, so such numbers reach the range check as they are and
    // are quoted back unchanged.
    YorvLibraryConfig config;
    std::string sentence;
  };
  auto noRoot = existing("/home/u/app", "/srv/corpus");
  noRoot.existingRoot.reset();
  // An empty root is treated like an absent one and gets the same sentence, not the one about
  // relative paths.
  auto emptyRoot = existing("/home/u/app", "");
  auto noPg = existing("/home/u/app", "/srv/corpus");
  noPg.existingPostgres.reset();
  const std::vector<Row> rows = {
      {"absent root", noRoot, "existing-installation mode needs the path of the installation it means"},
      {"empty root", emptyRoot, "existing-installation mode needs the path of the installation it means"},
      {"relative root", existing("/home/u/app", "srv/corpus/"),
       "the existing installation path must be absolute, got srv/corpus/"},
      {"no connection", noPg,
       "existing-installation mode needs the PostgreSQL connection of the installation it means" + dash +
           "host, port, database and user"},
      {"host before user", existing("/home/u/app", "/srv/corpus", {"", 5432, "corpus", ""}),
       "the existing installation's PostgreSQL host is empty" + dash + "refusing to guess it"},
      {"database", existing("/home/u/app", "/srv/corpus", {"h", 5432, "", "u"}),
       "the existing installation's PostgreSQL database is empty" + dash + "refusing to guess it"},
      {"user", existing("/home/u/app", "/srv/corpus", {"h", 5432, "d", ""}),
       "the existing installation's PostgreSQL user is empty" + dash + "refusing to guess it"},
      {"port 0", existing("/home/u/app", "/srv/corpus", {"h", 0, "d", "u"}),
       "the existing installation's PostgreSQL port must be 1-65535, got 0"},
      {"port 65536", existing("/home/u/app", "/srv/corpus", {"h", 65536, "d", "u"}),
       "the existing installation's PostgreSQL port must be 1-65535, got 65536"},
      {"port -1", existing("/home/u/app", "/srv/corpus", {"h", -1, "d", "u"}),
       "the existing installation's PostgreSQL port must be 1-65535, got -1"},
  };
  // In the "host before user" row both values are empty, and the sentence names the host. That row
  // fixes the order in which the fields are checked.
  for (const auto& row : rows) EXPECT_EQ(refusal(row.config), row.sentence) << row.what;
  // Together with the refused 0 and 65536 above, these two pin both ends of the port range as
  // inclusive.
  EXPECT_TRUE(YorvLibrary::resolve(existing("/home/u/app", "/srv/corpus", {"h", 65535, "d", "u"})));
  EXPECT_TRUE(YorvLibrary::resolve(existing("/home/u/app", "/srv/corpus", {"h", 1, "d", "u"})));
}

TEST(YorvLibraryConfig, ExistingResolutionUsesTheReadOnlyRole) {
  auto config = existing("/home/u/app", "/srv/corpus//", {"db.local", 6543, "corpus", "owner"});
  auto plain = YorvLibrary::resolve(config);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->mode, YorvLibraryMode::existing);
  // The data directory is the installation's own root without its trailing slashes; no "/db" is
  // added as it is in managed mode.
  EXPECT_EQ(plain->dataDirectory, "/srv/corpus");
  EXPECT_EQ(plain->corpusRoot, "/srv/corpus");
  EXPECT_FALSE(plain->writable);
  EXPECT_FALSE(plain->postgresOwned);
  EXPECT_FALSE(plain->privilegeProtected);
  EXPECT_EQ(plain->connection->user, "owner");

  // A role made only of white space counts as not set: the owner stays the user and no protection
  // is claimed.
  config.existingReadOnlyRole = " \t\n ";
  auto blank = YorvLibrary::resolve(config);
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->connection->user, "owner");
  EXPECT_FALSE(blank->privilegeProtected);

  config.existingReadOnlyRole = "  viewer \n";
  auto role = YorvLibrary::resolve(config);
  ASSERT_TRUE(role);
  // The role is trimmed and takes the place of the user alone, while host, port and database stay
  // as configured.
  EXPECT_EQ(role->connection, (YorvPostgresConnection{"db.local", 6543, "corpus", "viewer"}));
  EXPECT_TRUE(role->privilegeProtected);
  // The address in the reason names viewer and not owner, so it describes the connection that will
  // really be used.
  EXPECT_EQ(role->reason,
            "existing-installation mode: this app runs its own web process against PostgreSQL at "
            "viewer@db.local:6543/corpus and the corpus at /srv/corpus, and owns neither. It never starts, stops, "
            "signals or migrates that database.");
}

TEST(YorvLibraryConfig, ConnectionValuesThatAClientWouldMisreadAreRefused) {
  const std::string refusing = dash + "refusing to use it";
  struct Row {
    YorvPostgresConnection pg;
    std::string sentence;
  };
  // All three text fields refuse a leading "-" and control characters. The last kind goes beyond
  // ASCII: the bytes c2 85 are U+0085 in UTF-8. The database has two more rules, because
  // PostgreSQL clients read a name with "=" or a postgres scheme as connection settings. The
  // scheme is matched without regard to case, but quoted as it was typed.
  const std::vector<Row> rows = {
      {{"-hevil", 5432, "d", "u"},
       "the existing installation's PostgreSQL host begins with \"-\", which a command would take as an option" +
           refusing},
      {{"h\nx", 5432, "d", "u"}, "the existing installation's PostgreSQL host contains a control character" + refusing},
      {{"h", 5432, "--list", "u"},
       "the existing installation's PostgreSQL database begins with \"-\", which a command would take as an option" +
           refusing},
      {{"h", 5432, "dbname=x host=evil", "u"},
       "the existing installation's PostgreSQL database contains \"=\", which a PostgreSQL client would take as "
       "connection settings" +
           refusing},
      {{"h", 5432, "postgresql://evil/db", "u"},
       "the existing installation's PostgreSQL database begins with \"postgresql://\", which a PostgreSQL client "
       "would take as a connection address" +
           refusing},
      {{"h", 5432, "Postgres://evil", "u"},
       "the existing installation's PostgreSQL database begins with \"Postgres://\", which a PostgreSQL client would "
       "take as a connection address" +
           refusing},
      {{"h", 5432, "d", "u\x1b[2J"},
       "the existing installation's PostgreSQL user contains a control character" + refusing},
      {{"h", 5432, "d", "u\xc2\x85"},
       "the existing installation's PostgreSQL user contains a control character" + refusing},
      {{"h", 5432, "d", "-U"},
       "the existing installation's PostgreSQL user begins with \"-\", which a command would take as an option" +
           refusing},
  };
  // Each row is checked twice, on the connection itself and through resolve, so the two must agree
  // on the sentence.
  for (const auto& row : rows) {
    EXPECT_EQ(row.pg.refusal(), row.sentence) << row.pg.describedForLog();
    EXPECT_EQ(refusal(existing("/home/u/app", "/srv/corpus", row.pg)), row.sentence);
  }
  // Names that merely contain the characters elsewhere are fine; only the
  // database reads "=" as settings.
  YorvPostgresConnection fine{"/var/run/postgresql", 5432, "my-corpus_2", "reader=1"};
  // A host that begins with a slash has to pass, since PostgreSQL clients take it as the directory
  // of a Unix socket.
  EXPECT_EQ(fine.refusal(), std::nullopt);

  auto config = existing("/home/u/app", "/srv/corpus");
  config.existingReadOnlyRole = " -viewer ";
  // Trimming comes before the check, so the leading space does not hide the "-". The sentence
  // speaks of the read-only role, which tells the reader which setting to change.
  EXPECT_EQ(refusal(config), "the existing installation's PostgreSQL read-only role begins with \"-\", which a "
                             "command would take as an option" +
                                 refusing);
}

TEST(YorvLibraryConfig, DescribedForLog) {
  YorvPostgresConnection pg{"localhost", 5432, "corpus", "reader"};
  EXPECT_EQ(pg.describedForLog(), "reader@localhost:5432/corpus");
}

TEST(YorvLibraryConfig, CanonicalResolvesTheExistingPrefixAndWalksTheRest) {
  TempDir tmp;
  fs::create_directory(tmp.path + "/a");
  // Only "a" exists. The rest is worked out as text: "b" is added, ".." takes it away again, and
  // "c" is left.
  EXPECT_EQ(YorvLibrary::canonical(tmp.path + "/a/b/../c"), tmp.path + "/a/c");
  EXPECT_EQ(YorvLibrary::canonical(tmp.path + "//a/./b/"), tmp.path + "/a/b");
  EXPECT_EQ(YorvLibrary::canonical("/"), "/");
  EXPECT_EQ(YorvLibrary::canonical(""), "/");
  EXPECT_EQ(YorvLibrary::canonical("/no-such-yorv-dir/x/../y/./z"), "/no-such-yorv-dir/y/z");
  // Going up from the root stays at the root, so surplus ".." parts are harmless.
  EXPECT_EQ(YorvLibrary::canonical("/no-such-yorv-dir/../../.."), "/");

  fs::create_directory_symlink(tmp.path + "/a", tmp.path + "/link");
  // The link is followed although nothing beneath it exists yet, so a path can be compared before
  // its directory is made.
  EXPECT_EQ(YorvLibrary::canonical(tmp.path + "/link/later/x"), tmp.path + "/a/later/x");
  // A dangling link still counts as existing; realpath fails, so the prefix is kept.
  fs::create_directory_symlink(tmp.path + "/gone", tmp.path + "/dangling");
  EXPECT_EQ(YorvLibrary::canonical(tmp.path + "/dangling/x"), tmp.path + "/dangling/x");
}

// overlap returns the middle part of a sentence, or nothing when the two paths are separate. Both
// sides may be spelt differently or pass through a link and still be recognised.
TEST(YorvLibraryConfig, OverlapAndSameDirectory) {
  TempDir tmp;
  const std::string app = tmp.path + "/App";
  fs::create_directory(app);
  fs::create_directory_symlink(app, tmp.path + "/alias");

  // Letter case is ignored, so "App" and "app" count as one directory even on a file system that
  // would keep them apart.
  EXPECT_EQ(YorvLibrary::overlap(app, tmp.path + "/app"), "are the same directory");
  EXPECT_EQ(YorvLibrary::overlap(app, tmp.path + "/alias/"), "are the same directory");
  EXPECT_EQ(YorvLibrary::overlap(app, app + "/corpus"), "would nest one inside the other");
  EXPECT_EQ(YorvLibrary::overlap(app + "/corpus", app), "would nest one inside the other");
  // The root already ends in a slash, so a test for "parent plus slash" would look for "//" and
  // miss this nesting.
  EXPECT_EQ(YorvLibrary::overlap("/", "/srv/x"), "would nest one inside the other");
  EXPECT_EQ(YorvLibrary::overlap("/", "/"), "are the same directory");
  // "/App" is the beginning of the text "/Apple" but not its parent: a match has to end at a path
  // separator.
  EXPECT_EQ(YorvLibrary::overlap(app, tmp.path + "/Apple"), std::nullopt);
  EXPECT_TRUE(YorvLibrary::sameDirectory(app, tmp.path + "/alias"));
  EXPECT_FALSE(YorvLibrary::sameDirectory(app, app + "/db"));

  // The sentence shows the alias as configured and not the directory it leads to, so the user can
  // find the setting again.
  EXPECT_EQ(refusal(existing(app, tmp.path + "/alias")),
            "the existing installation at " + tmp.path + "/alias and the managed library at " + app +
                " are the same directory" + dash + "refusing to run with two libraries that share a path");
  // The paths are quoted without the trailing slash of the managed root, but "APP" keeps its
  // spelling although it was matched without regard to case.
  EXPECT_EQ(refusal(existing(app + "/", tmp.path + "/APP/inner")),
            "the existing installation at " + tmp.path + "/APP/inner and the managed library at " + app +
                " would nest one inside the other" + dash + "refusing to run with two libraries that share a path");
}

TEST(YorvLibraryConfig, ValidateTransition) {
  TempDir tmp;
  const std::string app = tmp.path + "/app";
  fs::create_directory(app);
  auto good = managed(app);
  auto refused = managed("relative");
  auto other = existing(app, tmp.path + "/corpus");

  // The configuration being left may itself be refused; only the target has to resolve. Otherwise
  // nobody could get away from a broken setting.
  EXPECT_TRUE(YorvLibrary::validateTransition(refused, good));
  auto toRefused = YorvLibrary::validateTransition(good, refused);
  ASSERT_FALSE(toRefused);
  EXPECT_EQ(toRefused.error(), "the managed library root must be an absolute path, got relative");
  EXPECT_TRUE(YorvLibrary::validateTransition(good, other));
  // Moving from one managed root to another is allowed, because the data directories differ.
  EXPECT_TRUE(YorvLibrary::validateTransition(good, managed(tmp.path + "/elsewhere")));

  // An existing installation whose root is the managed data directory.
  auto clash = existing(tmp.path + "/other", app + "/db");
  // Both configurations are valid on their own. The managed root of clash is "/other", so its own
  // overlap check finds nothing; the conflict with "app/db" shows only when the two data
  // directories are compared.
  auto shared = YorvLibrary::validateTransition(good, clash);
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error(), "switching from managed to existing would keep the same data directory (" + app +
                                "/db)" + dash + "the two modes must never share one");
  // The rule holds in both directions, and the sentence names the modes in the order of the
  // switch.
  auto back = YorvLibrary::validateTransition(clash, good);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error(), "switching from existing to managed would keep the same data directory (" + app +
                              "/db)" + dash + "the two modes must never share one");
}

TEST(YorvLibraryConfig, LibraryJsonCoding) {
  auto withState = existing("/home/u/app", "/srv/corpus");
  withState.existingReadOnlyRole = "viewer";
  withState.state = YorvLibraryState::ready(12);
  auto text = YorvCoder::encode(withState);
  // decode returns an optional, and an empty one never equals a value, so a failed decode also
  // fails this line.
  EXPECT_EQ(YorvCoder::decode<YorvLibraryConfig>(text), withState);

  auto bare = managed("/home/u/app");
  EXPECT_EQ(YorvCoder::encode(bare),
            R"({"managedRoot":"/home/u/app","mode":"managed","recordedAt":"2026-01-02T03:04:05Z"})");

  auto decoded = YorvCoder::decode<YorvLibraryConfig>(
      R"({"mode":"managed","managedRoot":"/x","recordedAt":"2026-01-02T03:04:05Z","future":1,"state":null})");
  // The unknown key "future" is ignored and a null state reads as absent.
  ASSERT_TRUE(decoded);
  EXPECT_FALSE(decoded->state);

  // The faults are, in order: no recordedAt, an unknown mode, a state object without its "state"
  // word, and a port given as text. A fault in a nested object fails the whole configuration.
  for (const char* bad : {
           R"({"mode":"managed","managedRoot":"/x"})",
           R"({"mode":"shared","managedRoot":"/x","recordedAt":"t"})",
           R"({"mode":"managed","managedRoot":"/x","recordedAt":"t","state":{"phase":"role"}})",
           R"({"mode":"existing","managedRoot":"/x","recordedAt":"t","existingPostgres":{"host":"h","port":"5432","database":"d","user":"u"}})",
       })
    EXPECT_FALSE(YorvCoder::decode<YorvLibraryConfig>(bad)) << bad;
}

}  // namespace
