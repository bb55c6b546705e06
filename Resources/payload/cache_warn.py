"""Stand-in for the payload's cache warner pass, run by the helper as
"cache_warn.py --deliver app". It touches nothing: a test steers its run time,
its last error line and its exit status through the "cache_warn.py" member of
run/payload-control.json."""

import sys

import payload_pg

if __name__ == "__main__":
    sys.exit(payload_pg.steered_run("cache_warn.py"))
