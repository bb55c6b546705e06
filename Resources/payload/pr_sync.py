"""Stand-in for the payload's pull-request sync pass, run by the helper as
"pr_sync.py app-pass --deadline 600". It touches nothing: a test steers its run time,
its last error line and its exit status through the "pr_sync.py" member of
run/payload-control.json."""

import sys

import payload_pg

if __name__ == "__main__":
    sys.exit(payload_pg.steered_run("pr_sync.py"))
