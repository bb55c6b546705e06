"""Plans and applies the schema updates of a managed library.

    library_migrate.py plan  COMMON [--reconcile]
    library_migrate.py apply COMMON --version V --checksum C
                             --statement-timeout MS [--confirmed]

COMMON is --app-home DIR --pg-host HOST --pg-port PORT --pg-superuser NAME
--pg-superuser-password-file FILE --db-name NAME --db-user NAME
--db-password-file FILE --migrations-dir DIR.

The last line of the output is one JSON object: the plan, or the outcome of
the step. Exit 0 when the plan was read or the step applied, 1 when it failed,
3 when another setup or migration holds the app home (busy).
"""

import argparse
import hashlib
import json
import sys

import payload_pg
from payload_pg import PayloadError


def parse_arguments(argv):
    parser = argparse.ArgumentParser(prog="library_migrate.py")
    parser.add_argument("command", choices=["plan", "apply"])
    payload_pg.add_library_arguments(parser)
    parser.add_argument("--reconcile", action="store_true")
    parser.add_argument("--version")
    parser.add_argument("--checksum")
    parser.add_argument("--statement-timeout", type=int)
    parser.add_argument("--confirmed", action="store_true")
    return parser.parse_args(argv)


def answer(document, status):
    print(json.dumps(document, sort_keys=True), flush=True)
    return status


def blocked_plan(code, detail):
    return {"pending": [], "auto": [], "after": [], "populated": False, "blocked": code, "detail": detail}


# Everything the plan reads, in one psql run (one login): the ledger's rows,
# whether entries holds a row, and the sizes. Each answer line is tagged.
PLAN_FACTS = """\
select to_regclass('public.schema_migrations') is not null as has_ledger,
       to_regclass('public.entries') is not null as has_entries \\gset
\\if :has_ledger
select 'has_ledger|t';
select 'ledger|' || version || '|' || checksum from public.schema_migrations order by version;
\\endif
\\if :has_entries
select 'populated|' || exists (select 1 from public.entries);
\\endif
select 'database_bytes|' || pg_database_size(current_database());
select 'wal_bytes|' || coalesce(sum(size), 0) from pg_ls_waldir();
"""


def plan_facts(server, database):
    """(applied {version: checksum} or None without a ledger, populated, database bytes, WAL bytes)."""
    applied, populated, sizes = None, False, {}
    for row in server.query(PLAN_FACTS, database).splitlines():
        tag, _, value = row.strip().partition("|")
        if tag == "has_ledger":
            applied = {} if applied is None else applied
        elif tag == "ledger" and applied is not None:
            if "|" in value:
                version, checksum = value.split("|", 1)
                applied[version] = checksum
        elif tag == "populated":
            populated = value == "t"
        elif tag in ("database_bytes", "wal_bytes"):
            sizes[tag] = int(value)
    return applied, populated, sizes.get("database_bytes", 0), sizes.get("wal_bytes", 0)


def plan(args, server):
    files = payload_pg.migrations(args.migrations_dir)
    applied, populated, database_bytes, wal_bytes = plan_facts(server, args.db_name)
    if applied is None:
        return answer(blocked_plan("no_ledger", "the library has no schema_migrations ledger"), 0)
    by_version = {m.version: m for m in files}
    for version, checksum in sorted(applied.items()):
        known = by_version.get(version)
        if known is None:
            newest = max(by_version) if by_version else "none"
            if version > newest:
                return answer(blocked_plan("newer", "the library is at %s, newer than this build's %s"
                                           % (version, newest)), 0)
            return answer(blocked_plan("missing", "migration %s is recorded but its file is missing" % version), 0)
        if known.checksum != checksum and not args.reconcile:
            return answer(blocked_plan("drift", "%s has changed since it was applied" % known.filename), 0)

    pending = [m for m in files if m.version not in applied]
    steps = [m.step() for m in pending]
    auto, confirm, after = [], None, []
    for step in steps:
        if confirm is None and not step["needs_confirmation"]:
            auto.append(step)
        elif confirm is None:
            confirm = step
        else:
            after.append(step)

    digest = hashlib.sha256("".join("%s:%s\n" % (s["version"], s["checksum"]) for s in steps).encode()).hexdigest()
    document = {
        "pending": steps,
        "auto": auto,
        "after": after,
        "populated": populated,
        "database_bytes": database_bytes,
        "wal_bytes": wal_bytes,
        "schema_version": max(applied) if applied else None,
        "top": files[-1].version if files else None,
        "digest": digest,
        "detail": "%d update(s) waiting" % len(steps) if steps else "the library is current",
    }
    if confirm is not None:
        document["confirm"] = confirm
    return answer({k: v for k, v in document.items() if v is not None}, 0)


def apply(args, server):
    base = {"version": args.version, "exit": 1}
    if not args.version or not args.checksum:
        return answer(dict(base, ok=False, detail="apply needs --version and --checksum"), 1)
    files = {m.version: m for m in payload_pg.migrations(args.migrations_dir)}
    migration = files.get(args.version)
    if migration is None:
        return answer(dict(base, ok=False, blocked="missing", persistent=True,
                           detail="no migration file has version %s" % args.version), 1)
    base.update(filename=migration.filename, transaction=migration.transaction)
    if migration.checksum != args.checksum:
        return answer(dict(base, ok=False, blocked="drift", persistent=True,
                           detail="%s is not the file that was reviewed" % migration.filename), 1)
    applied = payload_pg.ledger(server, args.db_name)
    if applied is None:
        return answer(dict(base, ok=False, blocked="no_ledger", persistent=True,
                           detail="the library has no schema_migrations ledger"), 1)
    if migration.version in applied:
        return answer(dict(base, ok=True, exit=0, recorded=False, may_be_partial=False,
                           schema_version=max(applied), detail="%s was already applied" % migration.filename), 0)
    if migration.confirm and not args.confirmed:
        return answer(dict(base, ok=False, blocked="unconfirmed",
                           detail="%s waits for a person to confirm it" % migration.filename), 1)

    ok, output = payload_pg.apply_migration(server, args.db_name, args.db_user, migration, args.statement_timeout)
    if not ok:
        return answer(dict(base, ok=False, recorded=False, may_be_partial=not migration.transaction,
                           sqlstate=payload_pg.sqlstate(output), detail=payload_pg.error_message(output),
                           tail=output[-2000:]), 1)
    version = server.query("select max(version) from public.schema_migrations;", args.db_name)
    return answer(dict(base, ok=True, exit=0, recorded=True, may_be_partial=False, schema_version=version), 0)


def main():
    args = parse_arguments(sys.argv[1:])
    steer = payload_pg.control(args.app_home, "library_migrate")
    if args.command == "plan" and isinstance(steer.get("plan"), dict):
        print(json.dumps(steer["plan"], sort_keys=True), flush=True)
        return int(steer.get("exit", 0))

    lock = payload_pg.AppHomeLock(args.app_home, "library update")
    if not lock.acquire():
        detail = "another library setup or migration holds %s" % lock.path
        if args.command == "plan":
            return answer(blocked_plan("busy", detail), 3)
        return answer({"ok": False, "version": args.version, "exit": 3, "blocked": "busy", "detail": detail}, 3)
    server = None
    try:
        server = payload_pg.Server(args.pg_host, args.pg_port, args.pg_superuser,
                                   payload_pg.read_secret(args.pg_superuser_password_file))
        return plan(args, server) if args.command == "plan" else apply(args, server)
    except PayloadError as error:
        if args.command == "plan":
            print(str(error), flush=True)
            return 1
        return answer({"ok": False, "version": args.version, "exit": 1, "detail": str(error)}, 1)
    finally:
        if server is not None:
            server.close()
        lock.release()


if __name__ == "__main__":
    sys.exit(main())
