"""Stand-in for the payload's topics job:

  entities_job.py --deadline-s 10800 --max-rows 100000

It holds the topics lock (.entities-job.lock in the app home) for its whole
run, records its model state in .entities.json and exits with the status a
test asks for through the "entities_job.py" member of
run/payload-control.json ("exit", "line", "sleep", "model"). It never
downloads anything.

A real job that fetches the language model takes it only from a pinned
source and revision, checks every file's SHA-256 against the manifest in the
bundle before loading it, moves it into models/ atomically from a temporary
folder, loads no pickled or remote code, and otherwise exits 6 with the
reason as its last error line."""

import argparse
import fcntl
import os
import sys

import payload_pg


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--deadline-s", required=True, type=int)
    parser.add_argument("--max-rows", required=True, type=int)
    parser.parse_args()

    home = payload_pg.app_home()
    fd = os.open(os.path.join(home, ".entities-job.lock"), os.O_RDWR | os.O_CREAT, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        sys.stderr.write("another entities pass holds the lock\n")
        return 3
    steer = payload_pg.control(home, "entities_job.py")
    payload_pg.write_json_atomically(os.path.join(home, ".entities.json"),
                                     {"model": steer.get("model", {"state": "ready"})})
    return payload_pg.steered_run("entities_job.py")


if __name__ == "__main__":
    sys.exit(main())
