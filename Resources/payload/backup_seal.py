"""How a backup's artifacts are encrypted: the sealed format, its writer and
its opener.

A sealed artifact is a header (a magic line and 32 random bytes of salt) and
then records of at most SEAL_CHUNK plain bytes, each one AES-256-GCM under a
key derived from the backup key and the salt. A record is its sealed length
(4 bytes, big-endian), a final flag (one byte) and the sealed bytes; its
nonce is its index, and its associated data the header, the backup id and
artifact kind, the index and the flag, so a record cannot be moved, dropped,
cut short or taken from another artifact or backup without the artifact
failing to open. The file's key is new with every salt, so counting nonces
never repeat under one key.

The writer and the opener both stream: the writer seals what it is given
straight into its file and takes the file's size and SHA-256 on the way out;
the opener hands on each record's plain bytes as soon as the record opened
and takes the size and SHA-256 of what it read on the way in, so an artifact
is read once.
"""

import hashlib
import json
import os

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

# The backups' format, part of every record's associated data.
BACKUP_FORMAT = "vesk-app-backup/1"
SEAL = "aes-256-gcm-chunked/1"
SEAL_MAGIC = b"vesk-sealed/1\n"
SEAL_SALT = 32
SEAL_CHUNK = 1 << 20
SEAL_TAG = 16
READ_CHUNK = 1 << 20


class SealError(Exception):
    """An artifact that does not open with the key it was given: a record
    that does not open, or a file that is not whole. first_record tells a key
    that opens nothing from damage further in."""

    def __init__(self, message, first_record=False):
        Exception.__init__(self, message)
        self.first_record = first_record


class DigestMismatch(Exception):
    """An artifact whose size or SHA-256 is not the one its backup recorded."""


def _aead(key, salt):
    derived = HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=b"vesk-backup-artifact/1").derive(key)
    return AESGCM(derived)


def _context(backup_id, kind):
    return json.dumps([BACKUP_FORMAT, backup_id, kind]).encode("utf-8")


def _record_data(header, context, index, final):
    return header + context + index.to_bytes(8, "big") + (b"\1" if final else b"\0")


def _nonce(index):
    return index.to_bytes(12, "big")


def create_private(path):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    return os.fdopen(fd, "wb")


class DigestingFile:
    """A file written once, front to back, whose size and SHA-256 are taken
    as it is written; close() makes it durable."""

    def __init__(self, path):
        self.handle = create_private(path)
        self.digest = hashlib.sha256()
        self.size = 0

    def write(self, data):
        self.handle.write(data)
        self.digest.update(data)
        self.size += len(data)
        return len(data)

    def sha256(self):
        return self.digest.hexdigest()

    def close(self):
        if self.handle is None:
            return
        self.handle.flush()
        os.fsync(self.handle.fileno())
        self.handle.close()
        self.handle = None

    def discard(self):
        if self.handle is not None:
            self.handle.close()
            self.handle = None

    def __enter__(self):
        return self

    def __exit__(self, kind, value, trace):
        if kind is None:
            self.close()
        else:
            self.discard()


class SealWriter(DigestingFile):
    """A write-only file that seals what it is given into a new file at path;
    close() writes the final record and makes the file durable. After close,
    size and sha256() describe the sealed file; progress, when given, is
    called with the plain bytes sealed so far after every record."""

    def __init__(self, path, key, backup_id, kind, progress=None):
        DigestingFile.__init__(self, path)
        salt = os.urandom(SEAL_SALT)
        self.header = SEAL_MAGIC + salt
        self.aead = _aead(key, salt)
        self.context = _context(backup_id, kind)
        self.index = 0
        self.pending = bytearray()
        self.sealed_plain = 0
        self.progress = progress
        DigestingFile.write(self, self.header)

    def write(self, data):
        self.pending += data
        # A full chunk is held back until more follows, so the final record
        # is never an empty one after a full one.
        while len(self.pending) > SEAL_CHUNK:
            self._record(bytes(self.pending[:SEAL_CHUNK]), False)
            del self.pending[:SEAL_CHUNK]
        return len(data)

    def _record(self, plain, final):
        aad = _record_data(self.header, self.context, self.index, final)
        sealed = self.aead.encrypt(_nonce(self.index), plain, aad)
        DigestingFile.write(self, len(sealed).to_bytes(4, "big") + (b"\1" if final else b"\0") + sealed)
        self.index += 1
        self.sealed_plain += len(plain)
        if self.progress is not None:
            self.progress(self.sealed_plain)

    def close(self):
        if self.handle is None:
            return
        last, self.pending = bytes(self.pending), bytearray()
        self._record(last, True)
        DigestingFile.close(self)


class _DigestingReader:
    """Reads a file once, taking its SHA-256 on the way; refuses to read past
    the size the backup recorded."""

    def __init__(self, handle, expected_size, progress):
        self.handle = handle
        self.digest = hashlib.sha256()
        self.size = 0
        self.expected_size = expected_size
        self.progress = progress

    def read(self, count):
        data = self.handle.read(count)
        self.digest.update(data)
        self.size += len(data)
        if self.expected_size is not None and self.size > self.expected_size:
            raise DigestMismatch("it is longer than the backup recorded")
        if self.progress is not None and data:
            self.progress(len(data))
        return data

    def finish(self, expected_sha256):
        """Raises DigestMismatch unless what was read is what was recorded."""
        if self.handle.read(1):
            raise DigestMismatch("it is longer than the backup recorded")
        if self.expected_size is not None and self.size != self.expected_size:
            raise DigestMismatch("its size is not the one the backup recorded")
        if expected_sha256 is not None and self.digest.hexdigest() != expected_sha256:
            raise DigestMismatch("its digest is not the one the backup recorded")


def _open_file(path):
    fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    return os.fdopen(fd, "rb")


def open_sealed(path, key, backup_id, kind, sink, expected_size=None, expected_sha256=None, progress=None):
    """Reads a sealed artifact once and hands every plain chunk to sink, in
    order, as soon as its record opened; raises SealError when a record does
    not open or the file is not whole, and DigestMismatch when the file is not
    the size and SHA-256 given (checked as it is read and at its end). Nothing
    is handed on from a record that did not open. progress, when given, is
    called with the count of every stretch of the file read."""
    with _open_file(path) as handle:
        reader = _DigestingReader(handle, expected_size, progress)
        header = reader.read(len(SEAL_MAGIC) + SEAL_SALT)
        if len(header) != len(SEAL_MAGIC) + SEAL_SALT or not header.startswith(SEAL_MAGIC):
            raise SealError("it is not a sealed artifact")
        aead = _aead(key, header[len(SEAL_MAGIC):])
        context = _context(backup_id, kind)
        index = 0
        while True:
            head = reader.read(5)
            if len(head) != 5:
                raise SealError("it ends before its last record")
            length, flag = int.from_bytes(head[:4], "big"), head[4]
            if flag not in (0, 1) or not SEAL_TAG <= length <= SEAL_CHUNK + SEAL_TAG:
                raise SealError("record %d is malformed" % index, first_record=index == 0)
            sealed = reader.read(length)
            if len(sealed) != length:
                raise SealError("it ends inside record %d" % index)
            try:
                plain = aead.decrypt(_nonce(index), sealed, _record_data(header, context, index, flag == 1))
            except InvalidTag:
                raise SealError("record %d does not open" % index, first_record=index == 0) from None
            sink(plain)
            index += 1
            if flag == 1:
                if handle.read(1):
                    raise SealError("it goes on after its last record")
                reader.finish(expected_sha256)
                return


def open_plain(path, sink, expected_size=None, expected_sha256=None, progress=None):
    """The same for an artifact of a backup made before sealing, held as it
    is: read once, handed on, its size and SHA-256 checked on the way."""
    with _open_file(path) as handle:
        reader = _DigestingReader(handle, expected_size, progress)
        for chunk in iter(lambda: reader.read(READ_CHUNK), b""):
            sink(chunk)
        reader.finish(expected_sha256)
