"""The sealed format of backup artifacts: what is sealed opens with its key,
and every change to a sealed file (a record dropped, cut, swapped, moved
between files, backups or kinds, a flipped byte, a final flag changed) keeps
it from opening, with nothing of a record that did not open handed on.

    python3 backup_seal_test.py PAYLOAD_DIR
"""

import hashlib
import os
import sys
import tempfile
import unittest

sys.path.insert(0, sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..",
                                                                             "Resources", "payload"))
import backup_seal  # noqa: E402
from backup_seal import DigestMismatch, SealError, SealWriter, open_plain, open_sealed  # noqa: E402

KEY = bytes(range(32))
HEADER = len(backup_seal.SEAL_MAGIC) + backup_seal.SEAL_SALT
CHUNK = backup_seal.SEAL_CHUNK


def plain_of(size, seed=b"a"):
    out = bytearray()
    block = seed
    while len(out) < size:
        block = hashlib.sha256(block).digest()
        out += block
    return bytes(out[:size])


def records(data):
    """The header and the records of a sealed file, as bytes."""
    parts, at = [], HEADER
    while at < len(data):
        length = int.from_bytes(data[at:at + 4], "big")
        parts.append(data[at:at + 5 + length])
        at += 5 + length
    return data[:HEADER], parts


class Sealed(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.count = 0

    def tearDown(self):
        self.folder.cleanup()

    def path(self):
        self.count += 1
        return os.path.join(self.folder.name, "artifact-%d" % self.count)

    def seal(self, plain, backup_id="20260101T000000Z", kind="pg", pieces=7919):
        path = self.path()
        with SealWriter(path, KEY, backup_id, kind) as writer:
            for at in range(0, len(plain), pieces):
                writer.write(plain[at:at + pieces])
        with open(path, "rb") as handle:
            data = handle.read()
        self.assertEqual(writer.size, len(data))
        self.assertEqual(writer.sha256(), hashlib.sha256(data).hexdigest())
        return path, data

    def write(self, data):
        path = self.path()
        with open(path, "wb") as handle:
            handle.write(data)
        return path

    def opened(self, path, key=KEY, backup_id="20260101T000000Z", kind="pg", **expected):
        chunks = []
        open_sealed(path, key, backup_id, kind, chunks.append, **expected)
        return b"".join(chunks)

    def test_what_is_sealed_opens_whole_with_its_size_and_digest(self):
        for size in (0, 1, CHUNK - 1, CHUNK, CHUNK + 1, 3 * CHUNK + 5):
            with self.subTest(size=size):
                plain = plain_of(size)
                path, data = self.seal(plain)
                if size >= 64:
                    self.assertNotIn(plain[:64], data[HEADER:])
                self.assertEqual(self.opened(path, expected_size=len(data),
                                             expected_sha256=hashlib.sha256(data).hexdigest()), plain)
                # The final record is the only one flagged, and never an
                # empty one after a full one.
                _, parts = records(data)
                self.assertEqual([p[4] for p in parts], [0] * (len(parts) - 1) + [1])
                self.assertEqual(len(parts), max(1, -(-size // CHUNK)))

    def test_every_change_to_a_sealed_file_keeps_it_from_opening(self):
        plain = plain_of(3 * CHUNK + 100)
        path, data = self.seal(plain)
        header, parts = records(data)
        _, same_kind = self.seal(plain)
        _, other_backup = self.seal(plain, backup_id="20260101T000001Z")
        _, other_kind = self.seal(plain, kind="files")

        def flip(at):
            changed = bytearray(data)
            changed[at] ^= 0x01
            return bytes(changed)

        def flagged(index, flag):
            part = bytearray(parts[index])
            part[4] = flag
            return header + b"".join(parts[:index] + [bytes(part)] + parts[index + 1:])

        changed = {
            "the last record dropped": header + b"".join(parts[:-1]),
            "a middle record dropped": header + b"".join(parts[:1] + parts[2:]),
            "cut inside a record": data[:HEADER + 5 + 1000],
            "cut between records": header + b"".join(parts[:2]),
            "two records swapped": header + b"".join([parts[1], parts[0]] + parts[2:]),
            "a record from another file of the same backup and kind":
                header + b"".join(parts[:1] + [records(same_kind)[1][1]] + parts[2:]),
            "the header of another backup": records(other_backup)[0] + b"".join(parts),
            "a record of another kind": header + b"".join(parts[:2] + [records(other_kind)[1][2]] + parts[3:]),
            "a flipped byte in the salt": flip(len(backup_seal.SEAL_MAGIC) + 3),
            "a flipped byte in the magic": flip(2),
            "a flipped byte in a length": flip(HEADER + 2),
            "a flipped byte in a sealed body": flip(HEADER + 5 + CHUNK // 2),
            "a flipped byte in the last tag": flip(len(data) - 1),
            "a middle record flagged final": flagged(1, 1),
            "the last record not flagged final": flagged(len(parts) - 1, 0),
            "a flag that is neither": flagged(0, 2),
            "bytes after the last record": data + b"\0",
            "empty": b"",
        }
        for name, damaged in changed.items():
            with self.subTest(name=name):
                chunks = []
                with self.assertRaises(SealError):
                    open_sealed(self.write(damaged), KEY, "20260101T000000Z", "pg", chunks.append)
                # What was handed on is a true beginning of the plain bytes.
                handed = b"".join(chunks)
                self.assertEqual(handed, plain[:len(handed)])

        for name, backup_id, kind in (("another backup's id", "20260101T000001Z", "pg"),
                                      ("another kind", "20260101T000000Z", "context")):
            with self.subTest(name=name):
                with self.assertRaises(SealError) as raised:
                    self.opened(path, backup_id=backup_id, kind=kind)
                self.assertTrue(raised.exception.first_record)

    def test_a_wrong_key_fails_on_the_first_record_and_damage_further_in_does_not(self):
        path, data = self.seal(plain_of(2 * CHUNK + 1))
        with self.assertRaises(SealError) as wrong:
            self.opened(path, key=bytes(32))
        self.assertTrue(wrong.exception.first_record)
        damaged = bytearray(data)
        damaged[-20] ^= 0x80
        with self.assertRaises(SealError) as late:
            self.opened(self.write(bytes(damaged)))
        self.assertFalse(late.exception.first_record)

    def test_a_file_that_is_not_the_recorded_one_is_a_mismatch(self):
        plain = plain_of(CHUNK + 10)
        path, data = self.seal(plain)
        right = hashlib.sha256(data).hexdigest()
        for name, expected in (("another digest", {"expected_size": len(data), "expected_sha256": "0" * 64}),
                               ("a smaller size", {"expected_size": len(data) - 1, "expected_sha256": right}),
                               ("a larger size", {"expected_size": len(data) + 1, "expected_sha256": right})):
            with self.subTest(name=name):
                with self.assertRaises(DigestMismatch):
                    self.opened(path, **expected)
        plain_path = self.write(plain)
        with self.assertRaises(DigestMismatch):
            open_plain(plain_path, lambda chunk: None, len(plain), "0" * 64)
        chunks = []
        open_plain(plain_path, chunks.append, len(plain), hashlib.sha256(plain).hexdigest())
        self.assertEqual(b"".join(chunks), plain)

    def test_the_file_is_read_once_and_its_progress_counts_every_byte(self):
        path, data = self.seal(plain_of(2 * CHUNK + 3))
        seen = []
        self.opened(path, progress=seen.append)
        self.assertEqual(sum(seen), len(data))
        taken = []
        with SealWriter(self.path(), KEY, "20260101T000000Z", "pg", taken.append) as writer:
            writer.write(plain_of(2 * CHUNK + 3))
        self.assertEqual(taken[-1], 2 * CHUNK + 3)
        self.assertEqual(taken, sorted(taken))


if __name__ == "__main__":
    unittest.main()
