"""Stand-in for the library's ingest worker, run by the helper as
"ingest_worker.py --config-fd 4 --ready-fd 5".

It reads its configuration, one JSON line, on the config descriptor, writes
"ready" and a line end on the ready descriptor, and leaves at end of file on
the config descriptor (the helper closed its lifeline or died) or on SIGTERM.

A test steers it through the "ingest_worker.py" member of
run/payload-control.json:
  "delay": s              wait s seconds before "ready"
  "never": true           never write "ready"
  "stray": [lines]        write these lines on the ready pipe first
  "no_line_end": true     write "ready" without a line end
  "exit_after_ready": n   write the ready line, then exit with status n at once
  "exit_before_ready": l  write l as the last standard error line, exit 1
  "after_ready": text     write text in the same write as the ready line
  "crash_after": s        once ready, exit with status 1 after s seconds
  "crash_line": l         the last standard error line of that crash
"""

import argparse
import os
import signal
import sys
import threading
import time

import payload_pg


def parse_arguments(argv):
    parser = argparse.ArgumentParser(prog="ingest_worker.py")
    parser.add_argument("--config-fd", type=int, required=True)
    parser.add_argument("--ready-fd", type=int, required=True)
    return parser.parse_args(argv)


def write_all(fd, data):
    while data:
        data = data[os.write(fd, data):]


def main(argv):
    args = parse_arguments(argv)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    config = payload_pg.read_config_line(args.config_fd)
    steer = payload_pg.control(config.get("app_home", "."), "ingest_worker.py")

    def lifeline():
        while True:
            try:
                if not os.read(args.config_fd, 4096):
                    break
            except InterruptedError:
                continue
            except OSError:
                break
        os._exit(0)

    threading.Thread(target=lifeline, daemon=True).start()
    if "exit_before_ready" in steer:
        sys.stderr.write(str(steer["exit_before_ready"]) + "\n")
        sys.stderr.flush()
        os._exit(1)
    for line in steer.get("stray", []):
        write_all(args.ready_fd, (line + "\n").encode("utf-8"))
    time.sleep(float(steer.get("delay", 0)))
    if steer.get("never"):
        while True:
            time.sleep(3600)
    ready = b"ready" if steer.get("no_line_end") else b"ready\n"
    write_all(args.ready_fd, ready + str(steer.get("after_ready", "")).encode("utf-8"))
    if "exit_after_ready" in steer:
        os._exit(int(steer["exit_after_ready"]))
    sys.stderr.write("ingest: ready\n")
    sys.stderr.flush()
    if "crash_after" in steer:
        time.sleep(float(steer["crash_after"]))
        sys.stderr.write(str(steer.get("crash_line", "ingest: crashing as steered")) + "\n")
        sys.stderr.flush()
        os._exit(1)
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main(sys.argv[1:])
