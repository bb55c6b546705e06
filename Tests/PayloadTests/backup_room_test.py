"""The backup's room check: how much room a backup asks of its folder, and
the sentence that refuses a folder without it; and how far a running backup
says it is.

    python3 backup_room_test.py PAYLOAD_DIR
"""

import json
import os
import sys
import tempfile
import unittest

sys.path.insert(0, sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..",
                                                                             "Resources", "payload"))
import library_backup  # noqa: E402


class Room(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.dest = self.folder.name

    def tearDown(self):
        self.folder.cleanup()

    def backup(self, name, sizes, library_bytes=None, library_id="lib", complete=True):
        os.mkdir(os.path.join(self.dest, name))
        manifest = {"complete": complete, "library_id": library_id,
                    "artifacts": [{"kind": str(i), "bytes": b} for i, b in enumerate(sizes)]}
        if library_bytes is not None:
            manifest["library_bytes"] = library_bytes
        with open(os.path.join(self.dest, name, "manifest.json"), "w") as handle:
            json.dump(manifest, handle)

    def room(self, library_bytes):
        return library_backup.room_needed(library_backup.expected_size(self.dest, "lib", library_bytes), library_bytes)

    def test_the_room_asked_is_the_last_backups_size_grown_with_the_library(self):
        self.assertEqual(self.room(5000), 5000)
        self.backup("20260101T000000Z", [100, 20, 3], library_bytes=1000)
        # Newer, but another library's, or unfinished: not this one's last.
        self.backup("20260102T000000Z", [9999], library_bytes=1000, library_id="other")
        self.backup("20260103T000000Z", [9999], library_bytes=1000, complete=False)
        for library_bytes, need in ((1000, 123), (500, 123), (2000, 246), (10 ** 9, 123000000)):
            with self.subTest(library_bytes=library_bytes):
                self.assertEqual(self.room(library_bytes), need)
        # Grown never beyond the library's own size.
        self.backup("20260104T000000Z", [700], library_bytes=1)
        self.assertEqual(self.room(5000), 5000)

    def test_a_folder_without_the_room_is_refused_by_name_and_size(self):
        library_backup.check_room(self.dest, 1)
        with self.assertRaises(library_backup.Done) as refused:
            library_backup.check_room(self.dest, 10 ** 18)
        reason = refused.exception.summary["reason"]
        self.assertIn("The backup folder %s has " % self.dest, reason)
        self.assertIn("this backup needs about 1000000000.0 GB", reason)
        self.assertEqual(refused.exception.summary["state"], "failed")


class Progress(unittest.TestCase):
    """What a backup's progress says as it goes: its end is the last
    backup's size (grown with the library), it never goes past it, and it
    ends full."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.home = os.path.join(self.folder.name, "home")
        self.dest = os.path.join(self.folder.name, "dest")
        for folder in (self.home, os.path.join(self.home, "run"), self.dest):
            os.mkdir(folder, 0o700)
        with open(os.path.join(self.home, "init.json"), "w") as handle:
            json.dump({"library": {"id": "lib", "generation": "1"}}, handle)
        with open(os.path.join(self.home, "library.json"), "w") as handle:
            handle.write("x" * 300000)
        open(os.path.join(self.dest, library_backup.MARKER), "w").close()
        self.written = []
        original = library_backup.Progress.write

        def write(progress):
            original(progress)
            self.written.append({"phase": progress.name, "done": progress.done,
                                 "total": max(progress.total, progress.done)})
        library_backup.Progress.write = write
        self.addCleanup(setattr, library_backup.Progress, "write", original)

    def tearDown(self):
        self.folder.cleanup()

    def back_up(self):
        self.written.clear()
        config = {"app_home": self.home, "dest": self.dest, "key_hex": "ab" * 32}
        return library_backup.command_backup(config, {"skip_database": True})

    def test_the_bar_ends_full_and_never_past_its_end(self):
        first = self.back_up()
        self.assertEqual(first["state"], "ok")
        self.assertGreater(len(self.written), 2)
        for document in self.written:
            self.assertLessEqual(document["done"], document["total"])
        self.assertEqual(self.written[-1]["done"], self.written[-1]["total"])
        self.assertGreater(self.written[-1]["done"], 300000)
        self.assertFalse(os.path.exists(os.path.join(self.home, "run", library_backup.PROGRESS)))

        # The next backup's end is what the first one wrote.
        with open(os.path.join(self.home, "library.json"), "w") as handle:
            handle.write("x" * 100000)
        self.back_up()
        self.assertEqual(self.written[0]["total"], first["bytes"])
        self.assertEqual(self.written[-1]["done"], self.written[-1]["total"])
        self.assertLess(self.written[-1]["total"], first["bytes"])


if __name__ == "__main__":
    unittest.main()
