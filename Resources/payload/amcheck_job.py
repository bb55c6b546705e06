"""Stand-in for the payload's index check, run by the helper as

  amcheck_job.py

with no argument, in the workers' environment (DB_HOST, DB_PORT, DB_NAME,
DB_USER, DB_PASSWORD_FILE). It checks no index. It takes the library job lock
(.library-job.lock in the app home) as "index check" and exits 3 without a
report when another job holds it; otherwise it runs one read-only query as
the library's role through the bundle's psql (a failure exits 2), then, for
the statuses 0 and 1, writes .amcheck.json in the app home with a
"finished_at" (seconds since 1970) later than the one it replaces, and exits
4 when it cannot.

A test steers it through the "amcheck_job" member of run/payload-control.json:
  "skip_database": true    run no query
  "exit": n                the exit status (default 0)
  "no_report": true        write no report
  "stderr": text           written to standard error as it is
  "sleep": s               wait s seconds before the report
  "ignore_term": true      ignore SIGTERM
"""

import json
import os
import signal
import sys
import time

import payload_pg

QUERY = "begin transaction read only;\nselect count(*) from pg_catalog.pg_index;\ncommit;\n"


def previous_finish(path):
    try:
        with open(path, "r", encoding="utf-8") as handle:
            value = json.load(handle).get("finished_at")
    except (OSError, ValueError, AttributeError):
        return 0
    return value if isinstance(value, (int, float)) else 0


def query():
    """An error line, or None when the query ran."""
    try:
        password = payload_pg.read_secret(os.environ.get("DB_PASSWORD_FILE", ""))
        server = payload_pg.Server(os.environ.get("DB_HOST", "127.0.0.1"), os.environ.get("DB_PORT", "0"),
                                   os.environ.get("DB_USER", ""), password)
    except payload_pg.PayloadError as error:
        return str(error)
    try:
        status, output = server.run(QUERY, os.environ.get("DB_NAME", ""), timeout=600)
    except payload_pg.PayloadError as error:
        return str(error)
    finally:
        server.close()
    return None if status == 0 else (payload_pg.last_line(output) or "psql exited %d" % status)


def main(argv):
    if argv:
        sys.stderr.write("usage: amcheck_job.py\n")
        return 2
    home = payload_pg.app_home()
    steer = payload_pg.control(home, "amcheck_job")
    if steer.get("ignore_term"):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    lock = payload_pg.AppHomeLock(home, "index check")
    if not lock.acquire():
        sys.stderr.write("another library job holds the lock\n")
        return 3
    try:
        if not steer.get("skip_database"):
            failure = query()
            if failure:
                sys.stderr.write(failure + "\n")
                return 2
        if steer.get("stderr"):
            sys.stderr.write(str(steer["stderr"]))
            sys.stderr.flush()
        if steer.get("sleep"):
            time.sleep(float(steer["sleep"]))
        status = int(steer.get("exit", 0))
        if status in (0, 1) and not steer.get("no_report"):
            path = os.path.join(home, ".amcheck.json")
            finished = max(int(time.time()), int(previous_finish(path)) + 1)
            try:
                payload_pg.write_json_atomically(path, {"finished_at": finished, "indexes": []})
            except OSError as error:
                sys.stderr.write("could not write the report: %s\n" % error.strerror)
                return 4
        return status
    finally:
        lock.release()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
