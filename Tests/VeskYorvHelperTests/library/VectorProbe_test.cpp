/*
 * Feeds fixed psql results and journal records to functions that need no running database. An exit
 * status and its output become a verdict: usable with the cluster's identity, broken, or
 * unmeasured when nothing can be concluded. The proof then compares a usable verdict with the
 * recorded cluster, and the recovery text explains a failure to the user.
 */
#include "library/VectorProbe.hpp"

#include "support/Scratch.hpp"

#include <filesystem>
#include <gtest/gtest.h>

using helper::ClusterProof;
using helper::LibraryInit;
using helper::VectorProbe;
using ProbeVerdict = helper::VectorProbe::Verdict;

TEST(VectorProbeParse, Table) {
  struct Row {
    std::int32_t status;
    std::string output;
    ProbeVerdict expected;
  };
  // A good answer has four lines: version, literal, system identifier and data directory. Blank
  // lines are dropped and the rest trimmed, so the seven lines of the second row come down to the
  // same four. Negative statuses stand for runs without an exit code of psql, and only -3 among
  // them counts as broken.
  const std::vector<Row> rows = {
      {0, "0.8.0\n[1]\n7300000000000000001\n/var/lib/pg/data\n",
       ProbeVerdict::usable({"0.8.0", "7300000000000000001", "/var/lib/pg/data"})},
      {0, "\n0.8.0\n   \n[1]\n\t\n7300000000000000001\n /data \n",
       ProbeVerdict::usable({"0.8.0", "7300000000000000001", "/data"})},
      {0, "0.8.0\n[1]\n73\n", ProbeVerdict::unmeasured("the vector probe answered in a shape this build cannot read (3 line(s))")},
      {0, "", ProbeVerdict::unmeasured("the vector probe answered in a shape this build cannot read (0 line(s))")},
      {0, "0.8.0\n[1]\n73\nrelative/dir\n", ProbeVerdict::unmeasured("the vector probe did not return the cluster identity")},
      {0, "0.8.0\n[2]\n73\n/data\n",
       ProbeVerdict::broken("the vector type did not parse a literal back (psql said \"[2]\")")},
      {1, "0.8.0\nERROR:  type \"vector\" does not exist\nLINE 1: SELECT ('[1]'::vector)::text\n",
       ProbeVerdict::broken("ERROR:  type \"vector\" does not exist")},
      {2, "psql: error: connection to server on socket failed: No such file or directory\n",
       ProbeVerdict::unmeasured("could not connect to the database: psql: error: connection to server on socket failed: No "
                           "such file or directory")},
      // Lower-case "error:" alone is a connection problem, not a broken extension.
      {2, "psql: error: something\nlast words\n", ProbeVerdict::unmeasured("could not connect to the database: psql: error: something")},
      {2, "FATAL:  database \"vesk_viraro\" does not exist\n", ProbeVerdict::broken("FATAL:  database \"vesk_viraro\" does not exist")},
      {-1, "", ProbeVerdict::unmeasured("the vector probe could not be started: psql said nothing")},
      {-2, "still waiting\n", ProbeVerdict::unmeasured("the vector probe did not finish in time: still waiting")},
      {-3, "the app's own psql is no longer at /x/psql", ProbeVerdict::broken("the app's own psql is no longer at /x/psql")},
      {-4, "", ProbeVerdict::unmeasured("the vector probe did not answer: psql said nothing")},
  };
  // Printing the output tells which row failed.
  for (const auto& row : rows) EXPECT_EQ(VectorProbe::parse(row.status, row.output), row.expected) << row.output;
}

TEST(VectorProbeRecovery, MovedAppWinsThenMissingFileThenGeneric) {
  // The last field is where the old root leads now; nullopt means nowhere, which is what makes
  // this a move.
  VectorProbe::MoveEvidence moved{"/old/psql", "/old/Resources", false, std::nullopt};
  EXPECT_TRUE(VectorProbe::recovery("could not access file", moved).starts_with("The application was moved"));
  moved.rootResolvesNow = "/old/Resources";  // the root is still there: not a move
  // With the root back in place the same evidence no longer counts, and the text of the error
  // decides.
  EXPECT_TRUE(VectorProbe::recovery("could not access file \"$libdir/vector\"", moved)
                  .starts_with("The database could not load the pgvector extension"));
  // An error that matches neither case is quoted in the general advice.
  EXPECT_EQ(VectorProbe::recovery("boom", std::nullopt),
            "Semantic search needs the pgvector extension, and this database could not use it: boom. Quit and reopen "
            "the app; if it persists, reinstall it.");
}

TEST(ClusterProof, Refusals) {
  testsupport::ScratchDir dir;
  const std::string data = dir.path() + "/data";
  std::filesystem::create_directories(data);
  // The folder and the link must really exist, so that different spellings of the path can be
  // resolved to one place.
  std::filesystem::create_directory_symlink(data, dir.path() + "/link");
  const LibraryInit::RecordedSchema recorded{5, "111", data};
  const std::string journal = "/home/a/init.json";

  // The same folder through a link or a ".." is the same cluster.
  EXPECT_EQ(ClusterProof::refusal(recorded, ProbeVerdict::usable({"0.8", "111", dir.path() + "/link"}), true, journal), std::nullopt);
  EXPECT_EQ(ClusterProof::refusal(recorded, ProbeVerdict::usable({"0.8", "111", data + "/../data"}), true, journal), std::nullopt);
  // The directory is the same but the identifier is not, as when a new cluster was made in the old
  // place. The message names both sides.
  EXPECT_EQ(ClusterProof::refusal(recorded, ProbeVerdict::usable({"0.8", "222", data}), false, journal),
            "the initialization journal names a different PostgreSQL cluster: it recorded system identifier 111 at " +
                data + ", and the database that just answered is 222 at " + data);
  // A matching identifier is not enough either, since a file copy of a cluster keeps it; the
  // directory must match too.
  EXPECT_TRUE(ClusterProof::refusal(recorded, ProbeVerdict::usable({"0.8", "111", dir.path()}), false, journal));
  // Nothing to compare with.
  EXPECT_EQ(ClusterProof::refusal(recorded, ProbeVerdict::broken("x"), true, journal), std::nullopt);
  EXPECT_EQ(ClusterProof::refusal(std::nullopt, ProbeVerdict::usable({"0.8", "1", "/d"}), false, journal), std::nullopt);
  // With no record and no usable answer, the flag being true turns the lack of a journal into a
  // refusal. The case above, usable and with the flag false, passes.
  EXPECT_EQ(ClusterProof::refusal(std::nullopt, ProbeVerdict::broken("x"), true, journal), ClusterProof::noJournalRefusal(journal));
  EXPECT_TRUE(ClusterProof::noJournalRefusal(journal).starts_with(
      "this app cannot tell which library this database is: /home/a/init.json could not be read"));
}
