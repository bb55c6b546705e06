"""Backups of a managed library: back up into a chosen folder, finish an
interrupted backup, restore a backup beside the live library, switch to the
restored library, and the short commands around them.

    library_backup.py --config-fd 4 backup|restore|finish
    library_backup.py prepare-dest --dest DIR --app-home DIR [--app-folder KIND=DIR ...]
    library_backup.py --config-stdin recovery-key
    library_backup.py clear-lock --dest DIR --confirm TEXT
    library_backup.py sweep-work --work-dir DIR
    library_backup.py --config-stdin abandon-restore|switch|switch-recover
    library_backup.py ensure-identity --app-home DIR

The configuration is one JSON object read to its end from descriptor 4 or
standard input; it may hold the backup key ("key_hex") or a typed recovery
key, so nothing here ever prints or logs it. Every command but recovery-key
ends its standard output with one line "backup-summary: {...}". Exit status 0
means done, 3 that the library job lock or the folder's lock is held, anything
else a failure the summary's "reason" explains.

A backup's artifacts (the database dump, the library's context and its
files) are sealed with the backup key (see "sealing" below), so only that key
or its printed recovery key opens them. The manifest stays readable: it names the artifacts
with their sizes and digests, the row counts a restore checks, and a check
value of the key (an HMAC of a fixed text) that the finish and the restore
compare, so a wrong key is told apart from a damaged file. Backups made
before sealing hold their artifacts as they are and are restored only when
the person confirmed it ("unsealed_confirmed"): anyone could have written them.

A restore runs the dump as the library's owner role, never a superuser,
with no owner or privilege statements and without the dump's extensions
(it makes the app's own first), so no dump reaches the server's programs,
files or settings.
"""

import calendar
import hashlib
import hmac
import io
import json
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tarfile
import time
import uuid

import backup_seal
import payload_pg
from backup_seal import SEAL, DigestMismatch, SealError, SealWriter, create_private, open_plain, open_sealed
from payload_pg import PayloadError, sql_identifier, sql_literal

FORMAT = backup_seal.BACKUP_FORMAT
MARKER = ".vesk-backup-dest"
LOCK = ".vesk-backup.lock"
SWITCH_MARKER = ".library-switch.json"
KINDS = ("pg", "context", "files")
BACKUP_ID = re.compile(r"^[0-9]{8}T[0-9]{6}Z(-[A-Za-z0-9][A-Za-z0-9._-]*)?$")
KEY_CHECK_TEXT = b"vesk-backup-key-check/1"
# App-home files a backup carries besides the database.
CARRIED_FILES = ("library.json", "approved_sources.json", "entities-setting.json", "pr-sync.json")


class Busy(Exception):
    """Another holder has the library job lock or the folder's lock."""


class Stopped(BaseException):
    """SIGTERM or SIGINT: unwinds the command, so every lock it holds is
    released on the way out (a BaseException, so no handler of failures
    takes it for one)."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


def stop_on_signal(signum, frame):
    raise Stopped(signum)


class Done(Exception):
    """Ends a command with a summary and a status."""

    def __init__(self, summary, status):
        Exception.__init__(self, "done")
        self.summary = summary
        self.status = status


def now_utc():
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())


def stamp_utc():
    return time.strftime("%Y%m%dT%H%M%SZ", time.gmtime())


def fail(reason, state="failed", status=1, **extra):
    summary = {"state": state, "reason": reason}
    summary.update(extra)
    raise Done(summary, status)


# ---------------------------------------------------------------- keys

def key_from_hex(text):
    if not isinstance(text, str) or not re.fullmatch(r"[0-9a-f]{64}", text):
        fail("The backup key is not 64 lower-case hexadecimal digits.")
    return bytes.fromhex(text)


def recovery_text(key):
    digits = key.hex()
    groups = [digits[i:i + 8] for i in range(0, 64, 8)]
    check = hashlib.sha256(key).hexdigest()[:4]
    return "VESK1 " + "-".join(groups + [check])


def key_from_recovery(text):
    if not isinstance(text, str):
        fail("The recovery key is not text.")
    cleaned = text.strip()
    if not cleaned.upper().startswith("VESK1"):
        fail("That is not a recovery key: it begins with VESK1.", state="wrong_key")
    digits = re.sub(r"[\s-]", "", cleaned[5:]).lower()
    if not re.fullmatch(r"[0-9a-f]{68}", digits):
        fail("That recovery key is incomplete or mistyped.", state="wrong_key")
    key = bytes.fromhex(digits[:64])
    if hashlib.sha256(key).hexdigest()[:4] != digits[64:]:
        fail("That recovery key is mistyped: its check digits do not match.", state="wrong_key")
    return key


def key_check(key):
    return hmac.new(key, KEY_CHECK_TEXT, hashlib.sha256).hexdigest()


# ---------------------------------------------------------------- files

def read_json(path, limit=1048576):
    """A JSON object from a plain file (links not followed), or None."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError:
        return None
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return None
        data = os.read(fd, limit + 1)
    finally:
        os.close(fd)
    if len(data) > limit:
        return None
    try:
        document = json.loads(data.decode("utf-8"))
    except ValueError:
        return None
    return document if isinstance(document, dict) else None


def write_json(path, document):
    payload_pg.write_json_atomically(path, document)


def remove_tree(path):
    """Removes a folder without following any link in it; a link or file at
    the path itself is only unlinked."""
    try:
        mode = os.lstat(path).st_mode
    except FileNotFoundError:
        return
    if stat.S_ISDIR(mode):
        shutil.rmtree(path)
    else:
        os.unlink(path)


def identity_of(app_home):
    document = read_json(os.path.join(app_home, "init.json"))
    library = document.get("library") if document else None
    if not isinstance(library, dict):
        return None
    ident, generation = library.get("id"), library.get("generation")
    if not (isinstance(ident, str) and isinstance(generation, str)):
        return None
    return {"id": ident, "generation": generation}


# ---------------------------------------------------------------- sealing
#
# How an artifact is sealed and opened is backup_seal's; this script only
# names the backups whose artifacts are sealed.

def sealed(manifest):
    """Whether a backup's artifacts are sealed; backups made before sealing
    carry no "encryption" and hold their artifacts as they are."""
    return manifest.get("encryption") == SEAL


# ---------------------------------------------------------------- locks

class JobLock:
    def __init__(self, app_home, holder):
        self.lock = payload_pg.AppHomeLock(app_home, holder)

    def __enter__(self):
        try:
            taken = self.lock.acquire()
        except OSError as error:
            fail("The library job lock cannot be opened: %s." % error.strerror)
        if not taken:
            raise Busy("Another job holds this library's job lock. Try again when it has finished.")
        return self

    def __exit__(self, *args):
        self.lock.release()


class DestLock:
    """<dest>/.vesk-backup.lock: a folder made atomically, with an owner file."""

    def __init__(self, dest):
        self.path = os.path.join(dest, LOCK)
        self.token = uuid.uuid4().hex
        self.held = False

    def __enter__(self):
        try:
            os.mkdir(self.path, 0o700)
        except FileExistsError:
            owner = read_owner(self.path)
            if not (left_behind(owner) and self.take_over(owner)):
                raise Busy("Another backup holds this folder's lock (%s)." % owner.get("host", "unknown host"))
        except OSError as error:
            fail("The backup folder's lock cannot be taken: %s." % error.strerror)
        self.held = True
        text = "host=%s\npid=%d\ntoken=%s\nstarted=%s\n" % (socket.gethostname(), os.getpid(), self.token, now_utc())
        fd = os.open(os.path.join(self.path, "owner"), os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
        with os.fdopen(fd, "w", encoding="utf-8") as handle:
            handle.write(text)
        return self

    def take_over(self, owner):
        """Removes a lock its own job left behind and takes it afresh; false
        when it holds more than its owner file or another job took it first."""
        try:
            entries = os.listdir(self.path)
            if entries not in ([], ["owner"]):
                return False
            if entries:
                os.unlink(os.path.join(self.path, "owner"))
            os.rmdir(self.path)
            os.mkdir(self.path, 0o700)
        except OSError:
            return False
        sys.stderr.write("took over the backup folder's lock left by pid %s, which no longer runs (taken %s)\n" %
                         (owner.get("pid"), owner.get("started")))
        return True

    def __exit__(self, *args):
        if self.held and read_owner(self.path).get("token") == self.token:
            try:
                os.unlink(os.path.join(self.path, "owner"))
                os.rmdir(self.path)
            except OSError:
                pass


def process_start(pid):
    """When a live process started, in Unix seconds; None when there is no
    such process (or only its zombie)."""
    try:
        with open("/proc/%d/stat" % pid, "r", encoding="utf-8", errors="replace") as handle:
            fields = handle.read().rsplit(")", 1)[1].split()
        with open("/proc/stat", "r", encoding="utf-8") as handle:
            boot = next(int(line.split()[1]) for line in handle if line.startswith("btime "))
    except (OSError, IndexError, ValueError, StopIteration):
        return None
    if fields[0] in ("Z", "X"):
        return None
    return boot + int(fields[19]) / os.sysconf("SC_CLK_TCK")


def left_behind(owner):
    """Whether a lock names this host and a job that no longer runs: its pid
    is gone, or now names a process that started after the lock was taken.
    The minute of slack covers the whole seconds the lock records and a wall
    clock stepped while the job ran; the job lock still keeps a live job of
    this library from being joined."""
    if owner.get("host") != socket.gethostname():
        return False
    try:
        pid = int(owner.get("pid", ""))
        taken = calendar.timegm(time.strptime(owner.get("started", ""), "%Y-%m-%dT%H:%M:%SZ"))
    except ValueError:
        return False
    if pid < 1:
        return False
    started = process_start(pid)
    return started is None or started > taken + 60


def read_owner(lock_path):
    pairs = {}
    try:
        fd = os.open(os.path.join(lock_path, "owner"), os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError:
        return pairs
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return pairs
        text = os.read(fd, 1048576).decode("utf-8", "replace")
    finally:
        os.close(fd)
    for line in text.split("\n"):
        key, sep, value = line.lstrip("=").partition("=")
        if sep and key and value:
            pairs[key] = value
    return pairs


# ---------------------------------------------------------------- a job's work

WORK_PREFIXES = ("vesk-backup-", "vesk-restore-")
# In a restore's work folder while the database it made is not yet handed on.
MADE_DATABASE = "made-database"


class JobWork:
    """A backup or restore job's private work folder,
    <work dir>/vesk-backup-<id> or vesk-restore-<stamp>: the job role's
    password file and what the job's programs say. Made and removed while the
    library job lock is held, so the folders of other jobs found beside it
    belong to jobs that no longer run."""

    def __init__(self, config, home, name):
        self.root = config.get("work_dir") or os.path.join(home, "run")
        self.name = name
        self.path = os.path.join(self.root, name)
        remove_tree(self.path)
        os.mkdir(self.path, 0o700)

    def remove(self):
        """Removes the folder; where a database this job made could not be
        dropped, only its note stays, for the next job to drop it."""
        try:
            if made_database(self.path) is None:
                remove_tree(self.path)
                return
            for name in os.listdir(self.path):
                if name != MADE_DATABASE:
                    remove_tree(os.path.join(self.path, name))
        except OSError:
            pass

    def note_database(self, database):
        with create_private(os.path.join(self.path, MADE_DATABASE)) as handle:
            handle.write(database.encode("utf-8"))

    def database_handed_on(self):
        os.unlink(os.path.join(self.path, MADE_DATABASE))

    def sweep_others(self, server, live_database):
        """Removes the work folders of jobs that died, and drops a database a
        killed restore made (with a server at hand; without one its folder
        waits for a job that has one)."""
        return sweep_work(self.root, server, live_database, keep=self.name)


def made_database(folder):
    try:
        fd = os.open(os.path.join(folder, MADE_DATABASE), os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except FileNotFoundError:
        return None
    try:
        return os.read(fd, 4096).decode("utf-8", "replace")
    finally:
        os.close(fd)


def sweep_work(root, server, live_database, keep=None):
    """Run holding the library job lock: every job work folder in root but
    keep belongs to a job that no longer runs."""
    swept = []
    try:
        names = sorted(os.listdir(root))
    except FileNotFoundError:
        return swept
    for name in names:
        if name == keep or not name.startswith(WORK_PREFIXES):
            continue
        path = os.path.join(root, name)
        database = made_database(path) if os.path.isdir(path) and not os.path.islink(path) else None
        if database is not None:
            if server is None or not isinstance(live_database, str):
                # Only the note waits for a job that can drop its database.
                for entry in os.listdir(path):
                    if entry != MADE_DATABASE:
                        remove_tree(os.path.join(path, entry))
                continue
            if restore_pattern(live_database).match(database) and database_exists(server, database):
                end_connections(server, database)
                server.query("drop database if exists %s;" % sql_identifier(database), "postgres")
        remove_tree(path)
        swept.append(name)
    return swept


PROGRESS = "backup-progress.json"


class Progress:
    """How far a running backup or restore is, for the helper's status:
    <app home>/run/backup-progress.json, {"pid", "kind", "phase", "done",
    "total"}, rewritten at most every quarter second and removed at the end."""

    def __init__(self, home, kind):
        self.path = os.path.join(home, "run", PROGRESS)
        self.kind = kind
        self.name = "database"
        self.done = 0
        self.total = 0
        self.base = 0
        self.written = 0.0

    def phase(self, name, total=None, base=None):
        """Enters a phase; total, when given, is the phase's expected bytes;
        done goes on from base, or from zero."""
        self.name = name
        if total is not None:
            self.total = total
        self.base = self.done if base is None else base
        self.done = self.base
        self.write()

    def reach(self, count):
        """count bytes of the phase done (from its start)."""
        self.done = self.base + count
        if time.monotonic() - self.written >= 0.25:
            self.write()

    def add(self, count):
        self.reach(self.done - self.base + count)

    def full(self):
        """All is done, however far the estimate was: the bar ends full."""
        self.total = self.done
        self.write()

    def write(self):
        self.written = time.monotonic()
        document = {"pid": os.getpid(), "kind": self.kind, "phase": self.name, "done": self.done,
                    "total": max(self.total, self.done)}
        temp = self.path + ".%d" % os.getpid()
        try:
            with create_private_replacing(temp) as handle:
                handle.write(json.dumps(document, sort_keys=True).encode("utf-8"))
            os.replace(temp, self.path)
        except OSError:
            pass

    def clear(self):
        for path in (self.path, self.path + ".%d" % os.getpid()):
            try:
                os.unlink(path)
            except OSError:
                pass


class Steps:
    """How long each step of a job took, said in one line of its output
    (which the backup log keeps), so a slow restore shows where its time
    went."""

    def __init__(self, job):
        self.job = job
        self.started = time.monotonic()
        self.mark = self.started
        self.taken = []

    def done(self, name):
        now = time.monotonic()
        self.taken.append((name, now - self.mark))
        self.mark = now

    def say(self):
        print("%s steps: %s; %.2f s in all" % (self.job, ", ".join("%s %.2f s" % step for step in self.taken),
                                                 time.monotonic() - self.started))


def create_private_replacing(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    return create_private(path)


# ---------------------------------------------------------------- the database

def server_for(config, home, folder=None):
    """The server as the configuration names it; its password file lies in
    folder (a job's work folder) where one is given."""
    for key in ("pg_host", "pg_port", "pg_user"):
        if key not in config:
            fail("The configuration has no %s." % key)
    password = ""
    password_file = os.path.join(home, "run", "pg.pw")
    if os.path.exists(password_file):
        password = payload_pg.read_secret(password_file)
    return payload_pg.Server(config["pg_host"], int(config["pg_port"]), config["pg_user"], password, folder)


def owner_server(config, home, owner, work):
    """The restore's connection as the library's owner role, whose password
    the app keeps in run/role.pw: what a dump holds runs with the owner's
    rights and no more. Its password file lies in a folder of its own inside
    the job's work folder, and goes with it."""
    password = payload_pg.read_secret(os.path.join(home, "run", "role.pw"))
    folder = os.path.join(work, "owner")
    os.mkdir(folder, 0o700)
    return payload_pg.Server(config["pg_host"], int(config["pg_port"]), owner, password, folder)


# The extensions a library of this app uses. A restore makes them itself,
# before the dump, and skips the dump's own: a dump never decides which
# server code is loaded.
EXTENSIONS = ("vector",)
EXTENSION_ENTRY = re.compile(r"^\s*[0-9]+;\s+[0-9]+\s+[0-9]+\s+(EXTENSION|COMMENT - EXTENSION)\s")


def make_database(server, database, owner):
    """Makes the restore's database in one session: owned by the library's
    role, with those of the app's extensions the server offers, then checks
    that the role cannot reach the server's programs, files or settings,
    since the dump is restored as that role. Whether a database of this
    job's was made, and the failure's sentence, or None."""
    extensions = "".join(
        "if exists (select from pg_available_extensions where name = %s) then create extension if not exists %s; "
        "end if; " % (sql_literal(name), sql_identifier(name)) for name in EXTENSIONS)
    status, output = server.run(
        "create database %s owner %s;\n\\connect %s\ndo $$begin %send$$;\n"
        "select count(*) from pg_roles where rolname = %s and (rolsuper or rolcreaterole or rolreplication or "
        "rolbypassrls or pg_has_role(oid, 'pg_execute_server_program', 'member') or "
        "pg_has_role(oid, 'pg_write_server_files', 'member') or pg_has_role(oid, 'pg_read_server_files', 'member'));"
        "\n" % (sql_identifier(database), sql_identifier(owner), sql_identifier(database), extensions,
                sql_literal(owner)), "postgres")
    if status != 0:
        # A name taken since the job began is not this job's to drop.
        if payload_pg.sqlstate(output) == "42P04":
            return False, "A database named %s exists already; nothing was restored." % database
        return True, payload_pg.error_message(output) or "psql exited %d" % status
    if output.strip() != "0":
        return True, ("The library's role %s holds rights beyond its own library, so nothing was restored with it."
                      % owner)
    return True, None


def start_list(server, pg_restore, target):
    """Starts pg_restore -l for restore_list, which hands it the dump: it
    starts while the caller does other work."""
    try:
        return server.start_tool(pg_restore, ["-l", "-f", target + ".all"], subprocess.PIPE, subprocess.PIPE,
                                 subprocess.STDOUT)
    except OSError as error:
        fail("pg_restore could not start: %s" % error.strerror)


def restore_list(child, backup, manifest, key, target):
    """Writes to target the dump's table of contents without its extension
    entries, for pg_restore -L, from child (start_list). pg_restore reads only
    the head of the dump for it, so only the records up to its table of
    contents are opened; the whole dump, digest and all, is checked as it is
    restored."""
    listed = target + ".all"
    try:
        read_artifact(backup, manifest, "pg", key, child.stdin.write)
        child.stdin.close()
    except BrokenPipeError:
        # It has read its table of contents and ended.
        close_quietly(child.stdin)
    except (SealError, DigestMismatch):
        stop_child(child)
        damaged(manifest)
    except BaseException:
        stop_child(child)
        raise
    said = child.stdout.read(65536).decode("utf-8", "replace")
    if child.wait() != 0:
        fail("pg_restore could not list the backup: %s" % payload_pg.last_line(said))
    with open(listed, "r", encoding="utf-8", errors="replace") as entries, create_private(target) as kept:
        for line in entries:
            if not EXTENSION_ENTRY.match(line):
                kept.write(line.encode("utf-8"))
    os.unlink(listed)
    return target


# What pg_restore leaves out of every restore: the dump's owners and grants
# (the owner role owns all it makes), and whatever reaches beyond the
# library's own database.
RESTORE_LIMITS = ["--no-owner", "--no-privileges", "--no-publications", "--no-subscriptions",
                  "--no-security-labels", "--no-tablespaces"]


def database_exists(server, name):
    return server.query("select count(*) from pg_database where datname = %s;" % sql_literal(name),
                        "postgres") == "1"


# Counts the rows of every table of the library's schema in one session, each
# table by a query of its own (which the server may scan in parallel).
COUNT_ROWS = ("select format('select json_build_object(%L, count(*)) from public.%I', tablename, tablename) "
              "from pg_tables where schemaname = 'public' order by 1 \\gexec\n")


def table_counts(server, database):
    """The rows of every table of the library's schema: {table: rows}."""
    return read_counts(server.query(COUNT_ROWS, database))


def read_counts(said):
    counts = {}
    for line in said.splitlines():
        try:
            counted = json.loads(line)
        except ValueError:
            counted = None
        if not isinstance(counted, dict) or not all(isinstance(n, int) for n in counted.values()):
            raise PayloadError("the tables' rows could not be counted")
        counts.update(counted)
    return counts


def schema_version(session):
    exists = session.query("select to_regclass('public.schema_migrations') is not null;")
    if exists != "t":
        return None
    version = session.query("select coalesce(max(version), '') from public.schema_migrations;")
    return version or None


SNAPSHOT_ID = re.compile(r"^[0-9A-F]+(-[0-9A-F]+)+$")


def dump_snapshot(server, config, work, writer, ctl, state):
    """Dumps the library's database into writer, its row counts and schema
    version recorded in state from the very snapshot pg_dump reads: the
    library keeps taking rows while a backup runs, and a restore refuses a
    dump whose rows differ from its manifest's. The snapshot is held by a
    transaction of its own session, open until pg_dump has finished."""
    with server.session(config.get("pg_database", "")) as session:
        snapshot = session.query("begin isolation level repeatable read, read only;\n"
                                 "select pg_export_snapshot();")
        if not SNAPSHOT_ID.match(snapshot):
            raise PayloadError("the database gave no snapshot to back up from")
        state["row_counts"] = read_counts(session.query(COUNT_ROWS))
        state["schema_version"] = schema_version(session)
        dump_database(server, config, work, writer, ctl, snapshot)


def end_connections(server, database):
    server.query("select count(pg_terminate_backend(pid)) from pg_stat_activity where datname = %s "
                 "and pid <> pg_backend_pid();" % sql_literal(database), "postgres")


# ---------------------------------------------------------------- backup

def new_backup_id(dest):
    base = stamp_utc()
    candidate, n = base, 1
    while os.path.lexists(os.path.join(dest, candidate)) or os.path.lexists(os.path.join(dest, ".failed-" + candidate)):
        n += 1
        candidate = "%s-%d" % (base, n)
    return candidate


def kind_file(kind):
    return {"pg": "pg.dump", "context": "context.json", "files": "files.tar"}[kind] + ".enc"


def write_files_artifact(home, writer):
    with tarfile.open(fileobj=writer, mode="w|") as archive:
        for name in CARRIED_FILES:
            source = os.path.join(home, name)
            if os.path.isfile(source) and not os.path.islink(source):
                archive.add(source, arcname=name, recursive=False)


def seal_artifact(folder, kind, key, backup_id, fill, progress=None):
    """Seals what fill writes straight into the artifact of kind in folder;
    its manifest entry, the size and digest taken on the way out."""
    name = kind_file(kind)
    with SealWriter(os.path.join(folder, name), key, backup_id, kind, progress) as writer:
        fill(writer)
    return {"kind": kind, "name": name, "bytes": writer.size, "sha256": writer.sha256(), "written_utc": now_utc()}


def dump_database(server, config, work, writer, ctl, snapshot):
    """pg_dump -Fc of the library's database as the exported snapshot shows
    it, read from its pipe and handed to writer as it comes: no plain dump is
    written anywhere."""
    pg_dump = os.path.join(config.get("pg_bin", ""), "pg_dump")
    errors_path = os.path.join(work, "pg_dump.stderr")
    pace = ctl.get("pace") if isinstance(ctl.get("pace"), (int, float)) else 0
    with open(errors_path, "wb") as errors:
        try:
            child = server.start_tool(pg_dump, ["-Fc", "--snapshot=" + snapshot, "-d", config.get("pg_database", "")],
                                      subprocess.DEVNULL, subprocess.PIPE, errors)
        except OSError as error:
            fail("pg_dump could not start: %s" % error.strerror)
        try:
            for chunk in iter(lambda: child.stdout.read(backup_seal.SEAL_CHUNK), b""):
                writer.write(chunk)
                if pace > 0:
                    time.sleep(pace)
        except BaseException:
            child.kill()
            child.wait()
            raise
        finally:
            child.stdout.close()
        status = child.wait()
    if status != 0:
        with open(errors_path, "rb") as errors:
            fail("pg_dump failed: %s" % payload_pg.last_line(errors.read(65536).decode("utf-8", "replace")))


def amount(count):
    """A size as a person reads it."""
    for unit, size in (("GB", 10 ** 9), ("MB", 10 ** 6), ("kB", 10 ** 3)):
        if count >= size:
            return "%.1f %s" % (count / size, unit)
    return "%d bytes" % count


def newest_backup(dest, library_id):
    """The manifest of the newest complete backup of this library in dest,
    or None."""
    try:
        names = sorted((n for n in os.listdir(dest) if BACKUP_ID.match(n)), reverse=True)
    except OSError:
        return None
    for name in names:
        manifest = read_json(os.path.join(dest, name, "manifest.json"))
        if manifest and manifest.get("complete") is True and manifest.get("library_id") == library_id and \
                isinstance(manifest.get("artifacts"), list):
            return manifest
    return None


def expected_size(dest, library_id, library_bytes):
    """About how much this backup writes, from the newest complete backup of
    this library in dest: its size, grown as the library grew since (never
    beyond the library's own size); None when there is none."""
    last = newest_backup(dest, library_id)
    if last is None:
        return None
    size = sum(a.get("bytes", 0) for a in last["artifacts"] if isinstance(a, dict) and isinstance(a.get("bytes"), int))
    then = last.get("library_bytes")
    if isinstance(then, int) and then > 0 and library_bytes > then:
        size = max(size, min(size * library_bytes // then, library_bytes))
    return size


def room_needed(expected, library_bytes):
    """The room a backup asks of its folder: the size expected from the
    last backup (expected_size); with no earlier backup, the library's
    size."""
    return library_bytes if expected is None else expected


def check_room(dest, need):
    try:
        info = os.statvfs(dest)
    except OSError as error:
        fail("The backup folder %s cannot be read: %s." % (dest, error.strerror))
    free = info.f_bavail * info.f_frsize
    if free < need:
        fail("The backup folder %s has %s free, and this backup needs about %s. Free some room there or choose "
             "another folder." % (dest, amount(free), amount(need)))


def database_sizes(server, database):
    """The database's size, and the size of what pg_dump reads of it: its
    tables' data without their indexes."""
    sizes = server.query(
        "select pg_database_size(current_database()) || '|' || coalesce(sum(pg_table_size(c.oid)), 0) "
        "from pg_class c join pg_namespace n on n.oid = c.relnamespace where c.relkind in ('r', 'm') "
        "and n.nspname not in ('pg_catalog', 'information_schema');", database)
    whole, tables = sizes.split("|")
    return int(whole), int(tables)


def command_backup(config, ctl):
    home, dest = config.get("app_home"), config.get("dest")
    if not (isinstance(home, str) and isinstance(dest, str) and dest.startswith("/")):
        fail("The backup configuration names no app home or backup folder.")
    key = key_from_hex(config.get("key_hex"))
    ident = identity_of(home)
    if ident is None:
        fail("This library has no identity yet; choose its backup folder to give it one.")
    if not os.path.isfile(os.path.join(dest, MARKER)):
        fail("The backup folder %s is not there or is not marked as one. Choose it again." % dest)
    with JobLock(home, "backup"), DestLock(dest):
        pause(ctl)
        backup_id = new_backup_id(dest)
        # The job's own private folder: the password file and pg_dump's
        # messages; never a plain dump.
        work = JobWork(config, home, "vesk-backup-" + backup_id)
        server = None
        progress = Progress(home, "backup")
        try:
            server = None if ctl.get("skip_database") else server_for(config, home, work.path)
            work.sweep_others(server, config.get("pg_database"))
            state = back_up_into(dest, backup_id, config, ctl, key, ident, server, work.path, progress)
        finally:
            progress.clear()
            if server is not None:
                server.close()
            work.remove()

        folder = os.path.join(dest, ".failed-" + backup_id)
        manifest = dict(state)
        manifest["complete"] = True
        write_json(os.path.join(folder, "manifest.json"), manifest)
        final = os.path.join(dest, backup_id)
        os.rename(folder, final)
        os.unlink(os.path.join(final, "run-state.json"))
        total = sum(a["bytes"] for a in state["artifacts"])
        return {"state": "ok", "backup_id": backup_id, "path": final, "bytes": total,
                "created_utc": state["created_utc"]}


def back_up_into(dest, backup_id, config, ctl, key, ident, server, work, progress):
    """Checks the room, then seals each artifact straight into the attempt
    .failed-<id>; the attempt's record, its artifacts written."""
    database = config.get("pg_database", "")
    library_bytes, table_bytes = database_sizes(server, database) if server is not None else (0, 0)
    expected = expected_size(dest, ident["id"], library_bytes)
    check_room(dest, room_needed(expected, library_bytes))
    folder = os.path.join(dest, ".failed-" + backup_id)
    os.mkdir(folder, 0o700)
    state = {"backup_id": backup_id, "format": FORMAT, "pg_profile": "full", "library_id": ident["id"],
             "library_generation": ident["generation"], "source": config["app_home"], "created_utc": now_utc(),
             "key_check": key_check(key), "encryption": SEAL, "artifacts": [], "library_bytes": library_bytes}
    if isinstance(config.get("app_build"), str):
        state["app_build"] = config["app_build"]
    write_json(os.path.join(folder, "run-state.json"), state)
    for kind in KINDS:
        if kind == "pg":
            # The bar's end: what the last backup wrote, grown with the
            # library; for a first backup, the tables' data, which pg_dump
            # reads and compresses.
            progress.phase("database", table_bytes if expected is None else expected)
            if server is None:
                fill = lambda writer: writer.write(b"stand-in: no database was dumped\n")
                state["row_counts"] = {}
            else:
                fill = lambda writer: dump_snapshot(server, config, work, writer, ctl, state)
        elif kind == "context":
            progress.phase("context")
            context = {"library": ident, "created_utc": state["created_utc"],
                       "schema_version": state.get("schema_version")}
            fill = lambda writer: writer.write(json.dumps(context, sort_keys=True).encode("utf-8"))
        else:
            progress.phase("files")
            fill = lambda writer: write_files_artifact(config["app_home"], writer)
        state["artifacts"].append(seal_artifact(folder, kind, key, backup_id, fill, progress.reach))
        write_json(os.path.join(folder, "run-state.json"), state)
        if ctl.get("stop_after") == kind:
            fail("stopped after the %s artifact" % kind, status=ctl.get("stop_status", 1))
    progress.full()
    return state


def made_at(document):
    """A backup named as a person knows it: by when it was made."""
    created = document.get("created_utc")
    try:
        return "made " + time.strftime("%Y-%m-%d %H:%M UTC", time.strptime(created, "%Y-%m-%dT%H:%M:%SZ"))
    except (TypeError, ValueError):
        backup_id = document.get("backup_id")
        return "named %s" % backup_id if isinstance(backup_id, str) and BACKUP_ID.match(backup_id) else "chosen"


def damaged(document):
    fail("This backup is damaged: the backup %s no longer holds what was written when it was made. "
         "Try an earlier backup." % made_at(document), state="damaged")


def unsealed_question(document):
    return ("The backup %s is not encrypted: it was made by an earlier version of the app, and anyone able to write "
            "where it lay could have changed it. Restore it only if you know where it has been." % made_at(document))


def check_artifacts(folder, document, damage=None):
    """The artifacts' names, kinds and sizes against the record; their
    digests are taken as they are read. The artifacts' total size."""
    artifacts = document.get("artifacts")
    if not isinstance(artifacts, list) or sorted(a.get("kind") for a in artifacts if isinstance(a, dict)) != sorted(KINDS):
        fail("The backup in %s does not hold one artifact of each kind." % folder)
    total = 0
    for entry in artifacts:
        name = entry.get("name")
        if not isinstance(name, str) or "/" in name or name in ("", ".", ".."):
            fail("The backup in %s names an artifact this app cannot read." % folder)
        path = os.path.join(folder, name)
        try:
            info = os.lstat(path)
        except OSError:
            if damage:
                damage()
            fail("%s is missing from the backup." % name)
        if not stat.S_ISREG(info.st_mode) or info.st_size != entry.get("bytes") or \
                not isinstance(entry.get("sha256"), str):
            if damage:
                damage()
            fail("%s does not match what the backup recorded." % name)
        total += info.st_size
    return total


def artifact_entry(manifest, kind):
    for entry in manifest.get("artifacts", []):
        if isinstance(entry, dict) and entry.get("kind") == kind:
            return entry
    fail("The backup has no %s artifact." % kind)


def read_artifact(folder, manifest, kind, key, sink, progress=None):
    """Reads one artifact once, handing its plain bytes to sink as they come:
    opened record by record when sealed, its size and digest checked on the
    way. Raises SealError or DigestMismatch."""
    entry = artifact_entry(manifest, kind)
    path = os.path.join(folder, entry["name"])
    if sealed(manifest):
        open_sealed(path, key, manifest.get("backup_id"), kind, sink, entry.get("bytes"), entry.get("sha256"), progress)
    else:
        open_plain(path, sink, entry.get("bytes"), entry.get("sha256"), progress)


def command_finish(config, ctl):
    folder, home = config.get("dir"), config.get("app_home")
    if not (isinstance(folder, str) and isinstance(home, str)):
        fail("The finish configuration names no attempt or app home.")
    folder = folder.rstrip("/")
    dest, name = os.path.dirname(folder), os.path.basename(folder)
    backup_id = name[len(".failed-"):] if name.startswith(".failed-") else ""
    if not BACKUP_ID.match(backup_id) or os.path.islink(folder) or not os.path.isdir(folder):
        fail("%s is not an unfinished backup attempt." % folder)
    key = key_from_hex(config.get("key_hex"))
    ident = identity_of(home)
    with JobLock(home, "finish"), DestLock(dest):
        pause(ctl)
        # Work folders of jobs that died; a database a killed restore made
        # waits for a job with a server at hand.
        sweep_work(config.get("work_dir") or os.path.join(home, "run"), None, None)
        state = read_json(os.path.join(folder, "run-state.json")) or read_json(os.path.join(folder, "manifest.json"))
        if state is None or state.get("format") != FORMAT:
            fail("The attempt's record is not this app's.")
        if ident is None or state.get("library_id") != ident["id"]:
            fail("The attempt belongs to another library.")
        if state.get("key_check") != key_check(key):
            fail("The attempt was made with another backup key.")
        total = check_artifacts(folder, state)
        for kind in KINDS:
            try:
                read_artifact(folder, dict(state, backup_id=backup_id), kind, key, lambda chunk: None)
            except DigestMismatch:
                fail("%s does not match what the backup recorded." % artifact_name(state, kind))
            except SealError as error:
                fail("%s does not open with the backup key: %s." % (artifact_name(state, kind), error))
        final = os.path.join(dest, backup_id)
        if os.path.lexists(final):
            fail("A backup named %s is already in the folder." % backup_id)
        manifest = dict(state)
        manifest["complete"] = True
        manifest["backup_id"] = backup_id
        write_json(os.path.join(folder, "manifest.json"), manifest)
        os.rename(folder, final)
        try:
            os.unlink(os.path.join(final, "run-state.json"))
        except OSError:
            pass
        return {"state": "ok", "backup_id": backup_id, "path": final, "bytes": total,
                "created_utc": state.get("created_utc")}


# ---------------------------------------------------------------- restore

def restore_pattern(live_database):
    return re.compile("^" + re.escape(live_database) + r"_restore_[0-9]{8}t[0-9]{6}z(-[a-z0-9][a-z0-9._-]*)?$")


def command_restore(config, ctl):
    home = config.get("live_home")
    backup, into, database = config.get("backup"), config.get("into"), config.get("new_database")
    owner, live = config.get("owner_role"), config.get("live_database")
    if not all(isinstance(v, str) and v for v in (home, backup, into, database, owner, live)):
        fail("The restore configuration is incomplete.")
    if not restore_pattern(live).match(database):
        fail("%s is not a name this app gives a restored library." % database)
    libraries = os.path.join(home, "libraries")
    if os.path.dirname(into.rstrip("/")) != libraries or not os.path.basename(into).startswith("restore-"):
        fail("%s is not a folder this app restores into." % into)
    if "recovery_key" in config:
        key = key_from_recovery(config["recovery_key"])
    else:
        key = key_from_hex(config.get("key_hex"))

    steps = Steps("restore")
    with JobLock(home, "restore"):
        pause(ctl)
        steps.done("lock")
        manifest = read_json(os.path.join(backup, "manifest.json"))
        if manifest is None or manifest.get("format") != FORMAT or manifest.get("complete") is not True:
            fail("%s holds no complete backup of this app." % backup)
        backup_id = manifest.get("backup_id")
        if "encryption" in manifest and not sealed(manifest):
            fail("This backup is encrypted in a way this app does not know. Update the app, then restore again.")
        # The key check value tells a wrong key from a damaged file; it
        # proves nothing about where a backup came from, since anyone may
        # copy it from a manifest.
        steps.done("manifest")
        if manifest.get("key_check") != key_check(key):
            fail(WRONG_KEY, state="wrong_key")
        if not sealed(manifest) and config.get("unsealed_confirmed") is not True:
            fail(unsealed_question(manifest), state="unsealed")
        total = check_artifacts(backup, manifest, damage=lambda: damaged(manifest))
        context = open_context(backup, manifest, key) if sealed(manifest) else None
        steps.done("key check")
        version, supported = manifest.get("schema_version"), config.get("max_schema_version")
        if isinstance(version, str) and isinstance(supported, str) and version > supported:
            fail("This backup was made by a newer app (schema %s; this app knows up to %s). Update the app, "
                 "then restore again." % (version, supported), state="too_new")
        if os.path.lexists(into):
            fail("%s exists already; nothing was restored." % into)

        # The job's own private folder: the password file, pg_restore's
        # messages, a note of the database it made, and library/, which
        # becomes the restored library's folder once all is restored.
        work = JobWork(config, home, "vesk-restore-" + os.path.basename(into)[len("restore-"):])
        server = None
        progress = Progress(home, "restore")
        owned = None
        made_database = False
        try:
            server = None if ctl.get("skip_database") else server_for(config, home, work.path)
            work.sweep_others(server, live)
            if server is not None:
                owned = owner_server(config, home, owner, work.path)
            steps.done("connections")
            os.makedirs(libraries, 0o700, exist_ok=True)
            staged = os.path.join(work.path, "library")
            os.mkdir(staged, 0o700)
            progress.phase("files", total)
            restore_files(backup, manifest, key, staged, context, progress)
            steps.done("files")
            rows = 0
            if server is not None:
                # The list pass needs no database: its pg_restore starts
                # while the database is made.
                pg_restore = os.path.join(config.get("pg_bin", ""), "pg_restore")
                listed = os.path.join(work.path, "pg.list")
                lister = start_list(owned, pg_restore, listed)
                try:
                    work.note_database(database)
                    made_database, failure = make_database(server, database, owner)
                    if not made_database:
                        # A name taken by another is not this job's: no
                        # later job may drop it by this job's note.
                        work.database_handed_on()
                    if failure is not None:
                        fail(failure)
                    steps.done("database")
                    restore_list(lister, backup, manifest, key, listed)
                except BaseException:
                    stop_child(lister)
                    raise
                steps.done("list")
                progress.phase("database")
                restore_database(owned, pg_restore, listed, database, backup, manifest, key, work.path, progress,
                                 ctl)
                steps.done("pg_restore")
                progress.phase("checking")
                rows = check_rows(owned, database, manifest)
                steps.done("rows")
            # From here the helper's record of this job names the database:
            # a job killed now has it dropped as an abandoned restore.
            if made_database:
                work.database_handed_on()
            os.rename(staged, into)
            write_json(os.path.join(into, ".restore-report.json"),
                       {"backup_id": manifest.get("backup_id"), "database": database})
            steps.done("switch")
            steps.say()
            return {"state": "ok", "backup_id": manifest.get("backup_id"), "into": into, "database": database,
                    "rows_checked": rows}
        except BaseException:
            # Nothing a failed restore made stays behind.
            if os.path.isdir(into) and not os.path.exists(os.path.join(into, ".restore-report.json")):
                try:
                    remove_tree(into)
                except OSError:
                    pass
            if made_database:
                try:
                    end_connections(server, database)
                    server.query("drop database if exists %s;" % sql_identifier(database), "postgres")
                    work.database_handed_on()
                except (PayloadError, OSError):
                    pass
            raise
        finally:
            progress.clear()
            if owned is not None:
                owned.close()
            if server is not None:
                server.close()
            work.remove()


def open_context(backup, manifest, key):
    """The context's plain bytes. It is the smallest artifact, so it is
    opened before anything is made; the key was checked against the
    manifest already, so what does not open or match is damage."""
    buffer = bytearray()
    try:
        read_artifact(backup, manifest, "context", key, bounded_sink(buffer, 1048576))
    except (SealError, DigestMismatch):
        damaged(manifest)
    return bytes(buffer)


def artifact_failure(manifest, kind, error):
    """Ends the restore for an artifact that did not open or match: the key
    was checked against the manifest already, so it is damage."""
    damaged(manifest)


# The carried files are a few small settings files; their archive is opened
# in memory, never written out plain.
FILES_LIMIT = 64 << 20


def restore_files(backup, manifest, key, staged, context, progress):
    """Unpacks the files artifact into staged/files and writes the context
    beside it, each artifact read once."""
    archive = bytearray()
    try:
        read_artifact(backup, manifest, "files", key, bounded_sink(archive, FILES_LIMIT), progress.add)
    except (SealError, DigestMismatch) as error:
        artifact_failure(manifest, "files", error)
    if context is None:
        buffer = bytearray()
        try:
            read_artifact(backup, manifest, "context", key, bounded_sink(buffer, 1048576), progress.add)
        except (SealError, DigestMismatch) as error:
            artifact_failure(manifest, "context", error)
        context = bytes(buffer)
    else:
        progress.add(artifact_entry(manifest, "context").get("bytes", 0))
    unpack_files(bytes(archive), os.path.join(staged, "files"))
    with create_private(os.path.join(staged, "context.json")) as handle:
        handle.write(context)


def restore_database(server, pg_restore, listed, database, backup, manifest, key, work, progress, ctl):
    """Opens the dump straight into pg_restore's standard input, restoring
    the entries listed; a record that does not open or a digest that does
    not match at the end stops it. pg_restore runs one job: it cannot run
    several from a pipe, which it cannot seek."""
    output_path = os.path.join(work, "pg_restore.out")
    pace = ctl.get("pace") if isinstance(ctl.get("pace"), (int, float)) else 0
    with open(output_path, "wb") as output:
        try:
            child = server.start_tool(pg_restore, ["--exit-on-error"] + RESTORE_LIMITS +
                                      ["-L", listed, "-d", database], subprocess.PIPE, output, subprocess.STDOUT)
        except OSError as error:
            fail("pg_restore could not start: %s" % error.strerror)

        def feed(chunk):
            child.stdin.write(chunk)
            if pace > 0:
                time.sleep(pace)

        whole = False
        try:
            read_artifact(backup, manifest, "pg", key, feed, progress.add)
            whole = True
            child.stdin.close()
        except BrokenPipeError:
            # pg_restore stopped reading: its status and words say why.
            close_quietly(child.stdin)
        except (SealError, DigestMismatch) as error:
            stop_child(child)
            artifact_failure(manifest, "pg", error)
        except BaseException:
            stop_child(child)
            raise
        status = child.wait()
    if status != 0 or not whole:
        with open(output_path, "rb") as text:
            text.seek(max(0, os.fstat(text.fileno()).st_size - 65536))
            said = payload_pg.error_message(text.read().decode("utf-8", "replace"))
        fail("pg_restore failed: %s" % (said or "it stopped before the end of the dump"))


def stop_child(child):
    child.kill()
    child.wait()
    close_quietly(child.stdin)


def close_quietly(handle):
    try:
        handle.close()
    except OSError:
        pass


def check_rows(server, database, manifest):
    expected = manifest.get("row_counts") or {}
    found = table_counts(server, database)
    rows = 0
    for table, count in expected.items():
        if found.get(table) != count:
            fail("The restored table %s holds %s rows; the backup recorded %s." %
                 (table, found.get(table), count), state="mismatch")
        rows += count
    return rows


WRONG_KEY = ("The key does not open this backup. Type the recovery key printed when this backup's folder "
             "was chosen.")


def bounded_sink(buffer, limit):
    def sink(chunk):
        if len(buffer) + len(chunk) > limit:
            raise SealError("it holds more than %d bytes" % limit)
        buffer.extend(chunk)
    return sink


def artifact_name(manifest, kind):
    for entry in manifest.get("artifacts", []):
        if isinstance(entry, dict) and entry.get("kind") == kind:
            return entry["name"]
    fail("The backup has no %s artifact." % kind)


def unpack_files(data, target):
    """Unpacks plain files with plain names only; anything else is refused."""
    os.mkdir(target, 0o700)
    with tarfile.open(fileobj=io.BytesIO(data), mode="r") as archive:
        for member in archive.getmembers():
            name = member.name
            if not member.isfile() or "/" in name or name in ("", ".", ".."):
                fail("The backup's files archive holds %s, which this app does not unpack." % name)
            source = archive.extractfile(member)
            fd = os.open(os.path.join(target, name), os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
            with os.fdopen(fd, "wb") as handle:
                shutil.copyfileobj(source, handle)


def command_abandon_restore(config, ctl):
    home, into, database, live = (config.get("live_home"), config.get("into"), config.get("new_database"),
                                  config.get("live_database"))
    if not all(isinstance(v, str) and v for v in (home, live)):
        fail("The configuration is incomplete.")
    dropped = removed = False
    with JobLock(home, "abandon restore"):
        if isinstance(database, str) and restore_pattern(live).match(database) and not ctl.get("skip_database"):
            server = server_for(config, home)
            try:
                if database_exists(server, database):
                    end_connections(server, database)
                    server.query("drop database %s;" % sql_identifier(database), "postgres")
                    dropped = True
            finally:
                server.close()
        if isinstance(into, str):
            libraries = os.path.join(home, "libraries")
            if os.path.dirname(into.rstrip("/")) == libraries and os.path.basename(into).startswith("restore-"):
                if os.path.lexists(into):
                    remove_tree(into)
                    removed = True
    return {"state": "ok", "dropped": dropped, "removed": removed}


# ---------------------------------------------------------------- switch

def command_switch(config, ctl):
    home, live = config.get("app_home"), config.get("live_database")
    staged, new_database, stamp = config.get("staged"), config.get("new_database"), config.get("stamp")
    if not all(isinstance(v, str) and v for v in (home, live, staged, new_database, stamp)):
        fail("The switch configuration is incomplete.")
    if not restore_pattern(live).match(new_database):
        fail("%s is not a restored library of this app." % new_database)
    report = read_json(os.path.join(staged, ".restore-report.json"))
    if report is None or report.get("database") != new_database:
        fail("The restored library in %s was not finished; nothing was switched." % staged)
    marker = os.path.join(home, SWITCH_MARKER)
    with JobLock(home, "switch"):
        server = None if ctl.get("skip_database") else server_for(config, home)
        try:
            if server is not None and not database_exists(server, new_database):
                fail("The restored database %s is not there; nothing was switched." % new_database)
            aside = "%s_before_%s" % (live, stamp.lower())
            write_json(marker, {"live_database": live, "new_database": new_database, "aside": aside,
                                "staged": staged, "stamp": stamp})
            pause(ctl)
            if server is not None:
                for database in (live, new_database):
                    end_connections(server, database)
                server.query("alter database %s rename to %s;" % (sql_identifier(live), sql_identifier(aside)),
                             "postgres")
                server.query("alter database %s rename to %s;" % (sql_identifier(new_database),
                                                                  sql_identifier(live)), "postgres")
            new_generation(home)
            os.unlink(marker)
        finally:
            if server is not None:
                server.close()
    return {"state": "ok", "database": live, "aside": aside}


def new_generation(home):
    path = os.path.join(home, "init.json")
    document = read_json(path) or {}
    library = document.get("library") if isinstance(document.get("library"), dict) else {}
    library = dict(library)
    library.setdefault("id", str(uuid.uuid4()))
    library["generation"] = str(uuid.uuid4())
    document["library"] = library
    write_json(path, document)


def command_switch_recover(config, ctl):
    home = config.get("app_home")
    if not isinstance(home, str):
        fail("The configuration names no app home.")
    marker_path = os.path.join(home, SWITCH_MARKER)
    with JobLock(home, "switch"):
        if not os.path.lexists(marker_path):
            return {"state": "ok", "reason": "no switch was in progress"}
        marker = read_json(marker_path)
        if marker is None or not all(isinstance(marker.get(k), str) for k in ("live_database", "new_database", "aside")):
            fail("The switch marker %s cannot be read." % marker_path)
        live, new_database, aside = marker["live_database"], marker["new_database"], marker["aside"]
        if ctl.get("skip_database"):
            # Steered: the renames are taken as done.
            new_generation(home)
            os.unlink(marker_path)
            return {"state": "ok", "reason": "the switch had finished its renames"}
        server = server_for(config, home)
        try:
            have = {name: database_exists(server, name) for name in (live, new_database, aside)}
            if have[live] and have[aside]:
                result = {"state": "ok", "reason": "the switch had finished its renames"}
            elif not have[live] and have[new_database] and have[aside]:
                end_connections(server, new_database)
                server.query("alter database %s rename to %s;" % (sql_identifier(new_database),
                                                                  sql_identifier(live)), "postgres")
                result = {"state": "ok", "reason": "finished the interrupted switch"}
            elif not have[live] and have[aside]:
                server.query("alter database %s rename to %s;" % (sql_identifier(aside), sql_identifier(live)),
                             "postgres")
                os.unlink(marker_path)
                fail("the restored database was gone, so the switch was undone")
            elif have[live] and not have[aside]:
                os.unlink(marker_path)
                fail("the switch had not begun; the current library stays")
            else:
                fail("neither the live nor the earlier database is there")
        finally:
            server.close()
        new_generation(home)
        os.unlink(marker_path)
        return result


def keep_switch_marker(home):
    """Steered: a switch command that leaves its marker behind, as one that
    could neither finish nor undo a switch does."""
    path = os.path.join(home, SWITCH_MARKER)
    if not os.path.lexists(path):
        write_json(path, {"live_database": "kept", "new_database": "kept", "aside": "kept"})


# ---------------------------------------------------------------- short commands

def ensure_identity(home):
    path = os.path.join(home, "init.json")
    if identity_of(home) is not None:
        return
    if os.path.lexists(path) and read_json(path) is None:
        fail("%s cannot be read, so no identity was given." % path)
    document = read_json(path) or {}
    document["library"] = {"id": str(uuid.uuid4()), "generation": str(uuid.uuid4())}
    write_json(path, document)


def command_ensure_identity(home, ctl):
    with JobLock(home, "library identity"):
        ensure_identity(home)
    return {"state": "ok"}


def inside(path, folder):
    return path == folder or path.startswith(folder.rstrip("/") + "/")


# The app's own folders, by the kind prepare-dest is told them with.
APP_FOLDERS = {
    "home": "the app's own folder",
    "config": "the app's settings folder",
    "cache": "the app's cache folder",
    "engine": "the app's web page data folder",
    "bundle": "the app's installed files",
}


def refuse_app_folder(resolved, folders):
    """Refuses a resolved backup folder that lies in one of the app's own
    folders (each resolved the same way, links followed)."""
    for kind, folder in folders:
        if inside(resolved, os.path.realpath(folder)):
            fail("The backup folder cannot be inside %s (%s): backups kept with the app's own files go with "
                 "them. Choose a folder elsewhere, ideally on another disk." % (APP_FOLDERS[kind], folder))


def command_prepare_dest(dest, home, app_folders, ctl):
    if not dest.startswith("/"):
        fail("Choose a folder by its full path.")
    folders = [("home", home)]
    for option in app_folders:
        kind, _, folder = option.partition("=")
        if kind not in APP_FOLDERS or not folder.startswith("/"):
            fail("The app named one of its folders in a way this script does not know: %s." % option)
        folders.append((kind, folder))
    refuse_app_folder(os.path.realpath(dest), folders)
    try:
        os.makedirs(dest, 0o700, exist_ok=True)
    except OSError as error:
        fail("The folder %s cannot be made: %s." % (dest, error.strerror))
    canonical = os.path.realpath(dest)
    if not os.path.isdir(canonical):
        fail("%s is not a folder." % dest)
    refuse_app_folder(canonical, folders)
    marker = os.path.join(canonical, MARKER)
    try:
        if not os.path.lexists(marker):
            fd = os.open(marker, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
            os.close(fd)
        elif not stat.S_ISREG(os.lstat(marker).st_mode):
            fail("%s in that folder is not this app's marker." % MARKER)
        probe = os.path.join(canonical, ".vesk-write-check-%d" % os.getpid())
        fd = os.open(probe, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
        os.close(fd)
        os.unlink(probe)
    except OSError as error:
        fail("The folder %s cannot be written: %s." % (canonical, error.strerror))
    with JobLock(home, "library identity"):
        ensure_identity(home)
    return {"state": "ok", "dest": canonical}


def command_clear_lock(dest, confirm):
    if not dest.startswith("/"):
        fail("Name the backup folder by its full path.")
    try:
        if os.path.islink(dest) or not stat.S_ISREG(os.lstat(os.path.join(dest, MARKER)).st_mode):
            raise OSError(0, "not marked")
    except OSError:
        fail("%s is not a backup folder of this app, so its lock is left alone." % dest)
    lock = os.path.join(dest, LOCK)
    try:
        mode = os.lstat(lock).st_mode
    except FileNotFoundError:
        return {"state": "ok", "reason": "there was no lock"}
    if stat.S_ISLNK(mode):
        fail("The lock in %s is a link, so it is left alone." % dest)
    owner = read_owner(lock) if stat.S_ISDIR(mode) else {}
    readable = all(owner.get(k) for k in ("host", "pid", "token", "started")) and \
        re.fullmatch(r"[+-]?[0-9]+", owner["pid"] if owner.get("pid") else "") is not None
    expected = owner["host"] if readable else "CLEAR"
    if confirm != expected:
        fail("That does not match. Type %s to clear the lock." % expected)
    if stat.S_ISDIR(mode):
        for name in os.listdir(lock):
            entry = os.path.join(lock, name)
            if stat.S_ISDIR(os.lstat(entry).st_mode):
                fail("The lock in %s holds a folder, so it is left alone." % dest)
            os.unlink(entry)
        os.rmdir(lock)
    else:
        os.unlink(lock)
    return {"state": "ok"}


def command_sweep_work(work_dir, ctl):
    if not work_dir.startswith("/"):
        fail("Name the work folder by its full path.")
    home = os.path.dirname(work_dir.rstrip("/"))
    with JobLock(home, "sweep"):
        # No server here: a folder noting a database a killed restore made
        # waits for the next backup or restore, which drops it.
        swept = sweep_work(work_dir, None, None)
    return {"state": "ok", "swept": swept}


def command_recovery_key(config):
    key = key_from_hex(config.get("key_hex"))
    return recovery_text(key)


# ---------------------------------------------------------------- the frame

def pause(ctl):
    seconds = ctl.get("sleep")
    if isinstance(seconds, (int, float)) and seconds > 0:
        time.sleep(seconds)


def read_config(fd):
    chunks = []
    try:
        while True:
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            chunks.append(chunk)
    except OSError as error:
        fail("The configuration could not be read: %s." % error.strerror)
    data = bytearray(b"".join(chunks))
    chunks.clear()
    try:
        config = json.loads(data.decode("utf-8"))
    except ValueError:
        config = None
    finally:
        data[:] = b"\0" * len(data)
    if not isinstance(config, dict):
        fail("The configuration is not one JSON object.")
    return config


def parse(argv):
    """(config source, verb, options); an option's value is taken verbatim,
    even when it begins with "-"."""
    source, verb, options = None, None, {}
    i = 0
    while i < len(argv):
        word = argv[i]
        if word == "--config-fd" and i + 1 < len(argv):
            source, i = ("fd", int(argv[i + 1])), i + 2
        elif word == "--config-stdin":
            source, i = ("fd", 0), i + 1
        elif word in ("--dest", "--app-home", "--confirm", "--work-dir") and i + 1 < len(argv):
            options[word[2:]], i = argv[i + 1], i + 2
        elif word == "--app-folder" and i + 1 < len(argv):
            options.setdefault("app-folders", []).append(argv[i + 1])
            i += 2
        elif verb is None and not word.startswith("--"):
            verb, i = word, i + 1
        else:
            raise ValueError(word)
    return source, verb, options


def control_home(verb, config, options):
    if verb in ("backup", "finish", "switch", "switch-recover"):
        return config.get("app_home")
    if verb in ("restore", "abandon-restore"):
        return config.get("live_home")
    if verb in ("prepare-dest", "ensure-identity"):
        return options.get("app-home")
    if verb == "sweep-work":
        return os.path.dirname(options.get("work-dir", "").rstrip("/"))
    return None


def steering(verb, home):
    if not isinstance(home, str) or not home:
        return {}
    ctl = payload_pg.control(home, "library_backup")
    verbs = ctl.get("verbs")
    if isinstance(verbs, list) and verb not in verbs:
        return {}
    return ctl


def main(argv):
    try:
        source, verb, options = parse(argv)
    except ValueError:
        sys.stderr.write("library_backup.py: unknown arguments\n")
        return 2
    config, ctl, summary, status = {}, {}, None, 0
    try:
        if source is not None:
            config = read_config(source[1])
        ctl = steering(verb, control_home(verb, config, options))
        signal.signal(signal.SIGTERM, stop_on_signal)
        signal.signal(signal.SIGINT, stop_on_signal)
        if ctl.get("ignore_sigterm"):
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
        if verb == "recovery-key":
            print(command_recovery_key(config))
            return 0
        if verb == "backup":
            summary = command_backup(config, ctl)
        elif verb == "finish":
            summary = command_finish(config, ctl)
        elif verb == "restore":
            summary = command_restore(config, ctl)
        elif verb == "abandon-restore":
            summary = command_abandon_restore(config, ctl)
        elif verb == "switch":
            summary = command_switch(config, ctl)
        elif verb == "switch-recover":
            summary = command_switch_recover(config, ctl)
        elif verb == "prepare-dest" and "dest" in options and "app-home" in options:
            summary = command_prepare_dest(options["dest"], options["app-home"], options.get("app-folders", []), ctl)
        elif verb == "clear-lock" and "dest" in options and "confirm" in options:
            summary = command_clear_lock(options["dest"], options["confirm"])
        elif verb == "sweep-work" and "work-dir" in options:
            summary = command_sweep_work(options["work-dir"], ctl)
        elif verb == "ensure-identity" and "app-home" in options:
            summary = command_ensure_identity(options["app-home"], ctl)
        else:
            sys.stderr.write("library_backup.py: unknown command\n")
            return 2
    except Done as done:
        summary, status = done.summary, done.status
    except Stopped as stopped:
        summary, status = {"state": "failed", "reason": "stopped by signal %d" % stopped.signum}, 128 + stopped.signum
    except Busy as busy:
        summary, status = {"state": "busy", "reason": str(busy)}, 3
    except PayloadError as error:
        summary, status = {"state": "failed", "reason": str(error)}, 1
    except OSError as error:
        summary, status = {"state": "failed", "reason": "%s: %s" % (error.filename or "a file", error.strerror)}, 1
    if ctl.get("keep_switch_marker") and verb in ("switch", "switch-recover") and isinstance(config.get("app_home"), str):
        keep_switch_marker(config["app_home"])
    config.clear()
    if "summary" in ctl:
        summary = ctl["summary"]
    if isinstance(ctl.get("status"), int):
        status = ctl["status"]
    if summary is not None:
        print("backup-summary: " + json.dumps(summary, sort_keys=True))
    sys.stdout.flush()
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
