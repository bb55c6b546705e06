"""Stand-in for the payload's board drain pass, run by the helper as
"board_drain.py drain --limit 200 --deadline-s 240". It touches nothing: a test steers its run time,
its last error line and its exit status through the "board_drain.py" member of
run/payload-control.json."""

import sys

import payload_pg

if __name__ == "__main__":
    sys.exit(payload_pg.steered_run("board_drain.py"))
