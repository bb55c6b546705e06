"""Sets up or completes a managed library on the app's own PostgreSQL: the
library's role and database, the vector extension when the server has it,
the migrations, this machine's identity (.machine_key in the app home, when
there is none), and the journal init.json that records each phase.

    library_init.py run --app-home DIR --pg-host HOST --pg-port PORT
        --pg-superuser NAME --pg-superuser-password-file FILE
        --db-name NAME --db-user NAME --db-password-file FILE
        --migrations-dir DIR [--ephemeral-port] --pg-socket-dir DIR
        --app-postmaster-pid PID

On success it prints "schema_version=NNN" and exits 0; on failure the journal
names the failed phase and the script exits 1; exit 3 means another setup or
migration holds the app home.
"""

import argparse
import json
import os
import sys
import time
import uuid

import payload_pg
from payload_pg import PayloadError, sql_identifier, sql_literal

PHASES = ["role", "database", "extensions", "migrations", "machine", "files", "verify"]


def parse_arguments(argv):
    parser = argparse.ArgumentParser(prog="library_init.py")
    parser.add_argument("command", choices=["run"])
    payload_pg.add_library_arguments(parser)
    parser.add_argument("--ephemeral-port", action="store_true")
    parser.add_argument("--pg-socket-dir")
    parser.add_argument("--app-postmaster-pid", type=int)
    return parser.parse_args(argv)


class Journal:
    """init.json: the phases as they go, the cluster they were run against,
    the schema reached and the library's identity."""

    def __init__(self, app_home):
        self.path = os.path.join(app_home, "init.json")
        identity = None
        try:
            with open(self.path, "r", encoding="utf-8") as handle:
                earlier = json.load(handle)
            if isinstance(earlier, dict) and isinstance(earlier.get("library"), dict):
                identity = earlier["library"]
        except (OSError, ValueError):
            pass
        if not (identity and isinstance(identity.get("id"), str) and isinstance(identity.get("generation"), str)):
            identity = {"id": str(uuid.uuid4()), "generation": str(uuid.uuid4())}
        self.document = {
            "version": 1,
            "library": identity,
            "phases": {phase: {"state": "pending"} for phase in PHASES},
        }
        self.save()

    def save(self):
        payload_pg.write_json_atomically(self.path, self.document)

    def phase(self, name, state, detail=None):
        entry = {"state": state}
        if detail is not None:
            entry["detail"] = detail
        self.document["phases"][name] = entry
        self.save()


def name_this_machine(app_home):
    """Gives this machine its identity, a UUID in .machine_key in the app
    home, once: a key already there, whatever it holds, is left as it is."""
    path = os.path.join(app_home, ".machine_key")
    if os.path.lexists(path):
        return
    payload_pg.write_text_atomically(path, str(uuid.uuid4()) + "\n")


def wait_forever():
    while True:
        time.sleep(3600)


def run(args):
    steer = payload_pg.control(args.app_home, "library_init")
    lock = payload_pg.AppHomeLock(args.app_home, "library setup")
    if not lock.acquire():
        print("another library setup or migration holds %s" % lock.path, flush=True)
        return 3

    journal = Journal(args.app_home)
    host = args.pg_socket_dir or args.pg_host
    server = payload_pg.Server(host, args.pg_port, args.pg_superuser,
                               payload_pg.read_secret(args.pg_superuser_password_file))
    database, role = args.db_name, args.db_user
    current = None
    try:
        def begin(phase):
            nonlocal current
            current = phase
            journal.phase(phase, "running")
            print("phase %s" % phase, flush=True)
            if steer.get("hang_at") == phase:
                wait_forever()
            if steer.get("fail_at") == phase:
                raise PayloadError("stopped at %s as the control file asks" % phase)

        begin("role")
        identifier = server.query("select system_identifier from pg_control_system();", "postgres")
        data_directory = server.query("show data_directory;", "postgres")
        journal.document["target"] = {
            "host": args.pg_host,
            "port": "ephemeral" if args.ephemeral_port else args.pg_port,
            "db_name": database,
            "db_user": role,
            "system_identifier": identifier,
            "data_directory": data_directory,
        }
        password = payload_pg.read_secret(args.db_password_file)
        exists = server.query("select count(*) from pg_roles where rolname = %s;" % sql_literal(role), "postgres")
        verb = "alter" if exists == "1" else "create"
        server.query("%s role %s login password %s;" % (verb, sql_identifier(role), sql_literal(password)),
                     "postgres")
        journal.phase("role", "done")

        begin("database")
        exists = server.query("select count(*) from pg_database where datname = %s;" % sql_literal(database),
                              "postgres")
        if exists != "1":
            server.query("create database %s owner %s encoding 'UTF8';" % (sql_identifier(database),
                                                                           sql_identifier(role)), "postgres")
        journal.phase("database", "done")

        begin("extensions")
        available = server.query("select count(*) from pg_available_extensions where name = 'vector';", database)
        if available == "1":
            server.query("create extension if not exists vector;", database)
        else:
            print("the server has no vector extension; continuing without it", flush=True)
        journal.phase("extensions", "done")

        begin("migrations")
        applied = payload_pg.ledger(server, database) or {}
        for migration in payload_pg.migrations(args.migrations_dir):
            if migration.version in applied:
                if applied[migration.version] != migration.checksum:
                    raise PayloadError("%s has changed since it was applied" % migration.filename)
                continue
            ok, output = payload_pg.apply_migration(server, database, role, migration)
            if not ok:
                raise PayloadError("%s failed: %s" % (migration.filename, payload_pg.error_message(output)))
            print("applied %s" % migration.filename, flush=True)
        journal.phase("migrations", "done")

        begin("machine")
        name_this_machine(args.app_home)
        journal.phase("machine", "done")

        begin("files")
        journal.phase("files", "done")

        begin("verify")
        version = server.query("select coalesce(max(version), '') from public.schema_migrations;", database)
        if len(version) != 3 or not version.isdigit():
            raise PayloadError("the ledger records no three-digit schema version (%r)" % version)
        if server.query("select to_regclass('public.entries') is not null;", database) != "t":
            raise PayloadError("the entries table is missing after the migrations")
        journal.document["schema_version"] = version
        journal.phase("verify", "done")
        print("schema_version=%s" % version, flush=True)
        return 0
    except PayloadError as error:
        if current is not None:
            journal.phase(current, "failed", str(error))
        print(str(error), flush=True)
        return 1
    finally:
        server.close()
        lock.release()


def main():
    args = parse_arguments(sys.argv[1:])
    try:
        return run(args)
    except PayloadError as error:
        print(str(error), flush=True)
        return 1


if __name__ == "__main__":
    sys.exit(main())
