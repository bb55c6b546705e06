"""Stand-in for the payload's ChatGPT API pass: runs until the helper goes
away, which it sees as the end of its lifeline descriptor.

  chatgpt_api.py --app-home <path> --lifeline-fd 4

A test makes it end at once through the "chatgpt_api.py" member of
run/payload-control.json ("exit", with an optional "line")."""

import argparse
import os
import sys

import payload_pg


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app-home", required=True)
    parser.add_argument("--lifeline-fd", required=True, type=int)
    args = parser.parse_args()
    steer = payload_pg.control(args.app_home, "chatgpt_api.py")
    if "exit" in steer:
        if steer.get("line"):
            sys.stderr.write(str(steer["line"]) + "\n")
        return int(steer["exit"])
    while os.read(args.lifeline_fd, 4096):
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
