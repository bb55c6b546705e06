"""Shared pieces of the library payload scripts: talking to PostgreSQL through
the bundle's own psql, the app home's lock, the steering file used by tests,
small file helpers and the migration files.

Every script runs with no inherited environment, so nothing here reads one.
"""

import ctypes
import fcntl
import hashlib
import json
import os
import re
import signal
import subprocess
import tempfile

PAYLOAD_DIR = os.path.dirname(os.path.abspath(__file__))
RESOURCES_DIR = os.path.dirname(PAYLOAD_DIR)
PSQL = os.path.join(RESOURCES_DIR, "pgsql", "bin", "psql")

MIGRATION_NAME = re.compile(r"^(\d{3})_([A-Za-z0-9_]+)\.sql$")


class PayloadError(Exception):
    """A failure with one sentence for the user."""


def add_library_arguments(parser):
    """The app home, server and database arguments every library script takes."""
    parser.add_argument("--app-home", required=True)
    parser.add_argument("--pg-host", required=True)
    parser.add_argument("--pg-port", required=True, type=int)
    parser.add_argument("--pg-superuser", required=True)
    parser.add_argument("--pg-superuser-password-file", required=True)
    parser.add_argument("--db-name", required=True)
    parser.add_argument("--db-user", required=True)
    parser.add_argument("--db-password-file", required=True)
    parser.add_argument("--migrations-dir", required=True)


def read_secret(path):
    """The password in a file, trimmed of white space."""
    try:
        with open(path, "r", encoding="utf-8") as handle:
            return handle.read().strip()
    except OSError as error:
        raise PayloadError("cannot read the password file %s: %s" % (path, error.strerror))


def sql_literal(text):
    """A standard SQL string literal."""
    return "'" + text.replace("'", "''") + "'"


def sql_identifier(text):
    return '"' + text.replace('"', '""') + '"'


def _pgpass_field(text):
    return text.replace("\\", "\\\\").replace(":", "\\:")


_PR_SET_PDEATHSIG = 1


def parent_death_signal():
    """What a child runs between fork and exec so that it is killed when the
    process that started it ends, and ends at once if that already happened
    (the parent died before the signal was asked for). The C library is
    loaded here, in the parent, never in the forked child."""
    prctl = ctypes.CDLL(None, use_errno=True).prctl
    parent = os.getpid()

    def in_child():
        if prctl(_PR_SET_PDEATHSIG, int(signal.SIGKILL), 0, 0, 0) != 0 or os.getppid() != parent:
            os._exit(127)
    return in_child


class Server:
    """One PostgreSQL server reached through the bundle's psql as one user.

    The password travels in a private password file, never in an argument or
    the environment of psql. It lies in folder, a private folder of the
    caller's that goes with it (a job's work folder), or else in a new
    private temporary folder.
    """

    def __init__(self, host, port, user, password, folder=None):
        self.host = host
        self.port = str(port)
        self.user = user
        self._own_folder = folder is None
        self._folder = tempfile.mkdtemp(prefix="vesk-payload-") if folder is None else folder
        self._pgpass = os.path.join(self._folder, "pgpass")
        fd = os.open(self._pgpass, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
        with os.fdopen(fd, "w", encoding="utf-8") as handle:
            handle.write("*:*:*:%s:%s\n" % (_pgpass_field(user), _pgpass_field(password)))

    def close(self):
        try:
            os.unlink(self._pgpass)
        except OSError:
            pass
        if self._own_folder:
            try:
                os.rmdir(self._folder)
            except OSError:
                pass

    def _psql(self, database):
        """The app's own psql reading SQL from standard input, stopping at
        the first error."""
        if not os.access(PSQL, os.X_OK):
            raise PayloadError("the app's own psql is not at %s" % PSQL)
        return [PSQL, "-X", "-q", "-w", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-v", "VERBOSITY=verbose",
                "-h", self.host, "-p", self.port, "-U", self.user, "-d", database, "-f", "-"]

    def _environment(self):
        return {"PGPASSFILE": self._pgpass, "PGCONNECT_TIMEOUT": "10", "LC_ALL": "C"}

    def run(self, sql, database, single_transaction=False, timeout=None):
        """Runs SQL given on standard input; (exit status, output)."""
        args = self._psql(database)
        if single_transaction:
            args.insert(1, "-1")
        try:
            done = subprocess.run(args, input=sql.encode("utf-8"), stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, env=self._environment(), timeout=timeout)
        except subprocess.TimeoutExpired:
            return -2, "psql did not finish within %s seconds" % timeout
        return done.returncode, done.stdout.decode("utf-8", "replace")

    def tool(self, program, arguments, timeout=None):
        """Runs one of the server's client programs (pg_dump, pg_restore) as
        this user; (exit status, output)."""
        args = [program, "-h", self.host, "-p", self.port, "-U", self.user, "-w"] + list(arguments)
        env = self._environment()
        try:
            done = subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, env=env, timeout=timeout)
        except subprocess.TimeoutExpired:
            return -2, "%s did not finish within %s seconds" % (os.path.basename(program), timeout)
        except OSError as error:
            return -1, "%s could not start: %s" % (os.path.basename(program), error.strerror)
        return done.returncode, done.stdout.decode("utf-8", "replace")

    def start_tool(self, program, arguments, stdin, stdout, stderr):
        """Starts one of the server's client programs as this user, its
        standard streams as given; it ends with this process. The started
        subprocess.Popen, or an OSError when it could not start."""
        args = [program, "-h", self.host, "-p", self.port, "-U", self.user, "-w"] + list(arguments)
        env = self._environment()
        return subprocess.Popen(args, stdin=stdin, stdout=stdout, stderr=stderr, env=env,
                                preexec_fn=parent_death_signal())

    def query(self, sql, database):
        """The output of a statement that must succeed, trimmed."""
        status, output = self.run(sql, database)
        if status != 0:
            raise PayloadError(last_line(output) or "psql exited %d" % status)
        return output.strip()

    def session(self, database):
        """A psql session on database that stays open between statements
        (Session), so one transaction spans several steps of the caller."""
        try:
            child = subprocess.Popen(self._psql(database), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, env=self._environment(),
                                     preexec_fn=parent_death_signal())
        except OSError as error:
            raise PayloadError("psql could not start: %s" % error.strerror)
        return Session(child)


class Session:
    """One psql session kept open: each statement is handed to it in turn and
    its output read back up to a line of this session's own, while the
    session and its transaction stay open. It ends when closed, on every way
    out of a with block, and with this process."""

    def __init__(self, child):
        self._child = child
        self._end = "vesk-session-end-%s" % os.urandom(16).hex()

    def query(self, sql):
        """The output of statements that must succeed, trimmed."""
        lines = []
        try:
            self._child.stdin.write(("%s\n\\echo %s\n" % (sql, self._end)).encode("utf-8"))
            self._child.stdin.flush()
        except BrokenPipeError:
            pass
        for raw in iter(self._child.stdout.readline, b""):
            line = raw.decode("utf-8", "replace").rstrip("\n")
            if line == self._end:
                return "\n".join(lines).strip()
            lines.append(line)
        # psql ended: a statement failed, or the connection did.
        self.close()
        raise PayloadError(last_line("\n".join(lines)) or "psql exited %d" % self._child.returncode)

    def close(self):
        """Ends the session: psql reads the end of its input and leaves,
        which ends an open transaction with it; one that does not leave
        within a minute is killed."""
        try:
            self._child.stdin.close()
        except OSError:
            pass
        try:
            self._child.wait(timeout=60)
        except subprocess.TimeoutExpired:
            pass
        self.kill()

    def kill(self):
        """Ends the session at once (psql may be in the middle of a
        statement)."""
        if self._child.poll() is None:
            self._child.kill()
            self._child.wait()
        for stream in (self._child.stdin, self._child.stdout):
            try:
                stream.close()
            except OSError:
                pass

    def __enter__(self):
        return self

    def __exit__(self, kind, value, trace):
        if kind is None:
            self.close()
        else:
            self.kill()


def last_line(text):
    lines = [line.strip() for line in text.splitlines() if line.strip()]
    return lines[-1] if lines else ""


def sqlstate(text):
    match = re.search(r"ERROR:\s+([0-9A-Z]{5}):", text)
    return match.group(1) if match else None


def error_message(text):
    for line in text.splitlines():
        match = re.search(r"ERROR:\s+(?:[0-9A-Z]{5}:\s+)?(.*)$", line)
        if match:
            return match.group(1).strip()
    return last_line(text)


def job_lock(app_home, name):
    """A pass's own lock, <app home>/<name>, taken without waiting: its open
    descriptor, held until the process ends, or None while another holds it."""
    fd = os.open(os.path.join(app_home, name), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return None
    return fd


class AppHomeLock:
    """The library job lock: <app home>/.library-job.lock, shared with the
    helper's own library jobs. One setup, migration, backup, restore or switch
    at a time; while held, the file says who holds it as
    {"holder":"...","pid":N} and a line feed."""

    def __init__(self, app_home, holder="library job"):
        self.path = os.path.join(app_home, ".library-job.lock")
        self.holder = holder
        self._fd = None

    def acquire(self):
        fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            return False
        record = json.dumps({"holder": self.holder, "pid": os.getpid()}, sort_keys=True, separators=(",", ":"))
        try:
            os.ftruncate(fd, 0)
            os.pwrite(fd, (record + "\n").encode("utf-8"), 0)
        except OSError:
            pass
        self._fd = fd
        return True

    def release(self):
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None


def control(app_home, script):
    """How a test steers this script: the member named after the script in
    <app home>/run/payload-control.json, or nothing."""
    path = os.path.join(app_home, "run", "payload-control.json")
    try:
        with open(path, "r", encoding="utf-8") as handle:
            document = json.load(handle)
    except (OSError, ValueError):
        return {}
    member = document.get(script) if isinstance(document, dict) else None
    return member if isinstance(member, dict) else {}


def read_config_line(fd):
    """The one JSON line the helper writes on a service's configuration
    descriptor, read up to its line feed or the end of the file; the
    descriptor stays open."""
    data = b""
    while not data.endswith(b"\n"):
        chunk = os.read(fd, 65536)
        if not chunk:
            break
        data += chunk
    return json.loads(data.decode("utf-8"))


def app_home():
    """The app home the helper handed over in the child environment."""
    return os.environ.get("VESK_YORV_APP_HOME", ".")


def steered_run(script):
    """The run of a stand-in pass as a test steers it: writes "line" to
    standard error, waits "sleep" seconds and answers "exit" (0 when not
    given)."""
    import sys
    import time

    steer = control(app_home(), script)
    if steer.get("line"):
        sys.stderr.write(str(steer["line"]) + "\n")
        sys.stderr.flush()
    if steer.get("sleep"):
        time.sleep(float(steer["sleep"]))
    return int(steer.get("exit", 0))


def write_text_atomically(path, text):
    """Replaces a text file crash-safely, owner-only."""
    folder = os.path.dirname(path)
    fd, temp = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", dir=folder)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as handle:
            handle.write(text)
            handle.flush()
            os.fsync(handle.fileno())
        os.chmod(temp, 0o600)
        os.replace(temp, path)
    except BaseException:
        try:
            os.unlink(temp)
        except OSError:
            pass
        raise


def write_json_atomically(path, document):
    """Replaces a JSON file crash-safely, owner-only."""
    write_text_atomically(path, json.dumps(document, indent=2, sort_keys=True) + "\n")


class Migration:
    """One migration file with what its header comments say about it.

    Header lines of the form "-- vesk: <word> [text]" describe it:
      confirm          a person confirms it before it applies
      no-transaction   it does not run as one transaction
      concurrent       it is one index build outside a transaction
      listed           it is on the list of reviewed updates
      destructive <t>  it changes rows: <t> is shown to the person
      workspace <n>    bytes of disk room it needs while it runs
    """

    def __init__(self, folder, filename):
        match = MIGRATION_NAME.match(filename)
        self.version = match.group(1)
        self.name = match.group(2)
        self.filename = filename
        self.path = os.path.join(folder, filename)
        with open(self.path, "rb") as handle:
            data = handle.read()
        self.checksum = hashlib.sha256(data).hexdigest()
        self.sql = data.decode("utf-8")
        self.confirm = False
        self.transaction = True
        self.concurrent = False
        self.listed = False
        self.destructive = []
        self.workspace = None
        for line in self.sql.splitlines():
            match = re.match(r"^--\s*vesk:\s*([a-z-]+)\s*(.*)$", line.strip())
            if not match:
                continue
            word, rest = match.group(1), match.group(2).strip()
            if word == "confirm":
                self.confirm = True
            elif word == "no-transaction":
                self.transaction = False
            elif word == "concurrent":
                self.concurrent = True
                self.transaction = False
            elif word == "listed":
                self.listed = True
            elif word == "destructive" and rest:
                self.destructive.append(rest)
            elif word == "workspace" and rest.isdigit():
                self.workspace = int(rest)

    def step(self):
        step = {
            "version": self.version,
            "name": self.name,
            "filename": self.filename,
            "checksum": self.checksum,
            "transaction": self.transaction,
            "destructive": self.destructive,
            "listed": self.listed,
            "reasons": [],
            "concurrent": self.concurrent,
            "needs_confirmation": self.confirm,
        }
        if self.workspace is not None:
            step["workspace_bytes"] = self.workspace
        return step


def migrations(folder):
    """The migration files of a folder, in version order."""
    try:
        names = os.listdir(folder)
    except OSError as error:
        raise PayloadError("cannot list the migrations in %s: %s" % (folder, error.strerror))
    found = [Migration(folder, name) for name in names if MIGRATION_NAME.match(name)]
    return sorted(found, key=lambda m: m.version)


LEDGER = """
create table if not exists public.schema_migrations (
  version text primary key,
  filename text not null,
  checksum text not null,
  applied_at timestamptz not null default now()
);
"""


def ledger(server, database):
    """{version: checksum} of the applied migrations, or None without a ledger."""
    exists = server.query("select to_regclass('public.schema_migrations') is not null;", database)
    if exists != "t":
        return None
    rows = server.query("select version || '|' || checksum from public.schema_migrations order by version;",
                        database)
    result = {}
    for row in rows.splitlines():
        if "|" in row:
            version, checksum = row.split("|", 1)
            result[version] = checksum
    return result


def apply_migration(server, database, role, migration, statement_timeout=None):
    """Runs one migration as the library's role and records it in the ledger,
    which the role owns; (ok, output)."""
    as_role = "set role %s;\n" % sql_identifier(role)
    limit = "set statement_timeout = %d;\n" % int(statement_timeout) if statement_timeout else ""
    record = ("insert into public.schema_migrations (version, filename, checksum) values (%s, %s, %s);\n"
              % (sql_literal(migration.version), sql_literal(migration.filename), sql_literal(migration.checksum)))
    if migration.transaction:
        status, output = server.run(as_role + limit + LEDGER + migration.sql + "\n" + record, database,
                                    single_transaction=True)
        return status == 0, output
    status, output = server.run(as_role + limit + migration.sql, database)
    if status != 0:
        return False, output
    status, more = server.run(as_role + LEDGER + record, database)
    return status == 0, output + more
