"""Stand-in for the payload's derive pass, run by the helper as

  derive.py run

with no other argument or descriptor. It derives nothing. It holds the
derive lock (.derive-job.lock in the app home) for its whole run and exits 3
when another pass holds it; otherwise it prints one "derive-summary:" line on
standard output and exits 0.

A test steers it through the "derive" member of run/payload-control.json:
  "summary": text or null  what follows "derive-summary: " (default
                           "completed=- skipped=-"); null prints no summary
  "stderr": text           written to standard error as it is
  "sleep": s               wait s seconds before ending
  "exit": n                the exit status (default 0)
  "ignore_term": true      ignore SIGTERM
  "show_database": true    print the database variables it was given (never
                           a password) on standard output first
"""

import os
import signal
import sys
import time

import payload_pg


def main(argv):
    if argv != ["run"]:
        sys.stderr.write("usage: derive.py run\n")
        return 2
    home = payload_pg.app_home()
    steer = payload_pg.control(home, "derive")
    if steer.get("ignore_term"):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    lock = payload_pg.job_lock(home, ".derive-job.lock")
    if lock is None:
        sys.stderr.write("another derive pass holds the lock\n")
        return 3
    if steer.get("show_database"):
        for name in ("DB_HOST", "DB_PORT", "DB_NAME", "DB_USER", "DB_PASSWORD_FILE"):
            sys.stdout.write("%s=%s\n" % (name, os.environ.get(name, "")))
        sys.stdout.write("DB_PASSWORD %s\n" % ("set" if "DB_PASSWORD" in os.environ else "unset"))
    summary = steer.get("summary", "completed=- skipped=-")
    if summary is not None:
        sys.stdout.write("derive-summary: %s\n" % summary)
        sys.stdout.flush()
    if steer.get("stderr"):
        sys.stderr.write(str(steer["stderr"]))
        sys.stderr.flush()
    if steer.get("sleep"):
        time.sleep(float(steer["sleep"]))
    return int(steer.get("exit", 0))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
