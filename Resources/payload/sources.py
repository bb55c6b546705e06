"""Stand-in for the payload's sources script: lists the agent-session folders
under the home folder and says what state approved_sources.json is in.

  sources.py discover --alert-log <path>   one JSON object: the listing
  sources.py status --alert-log <path>     one JSON object: {"state": ...}

Each run appends one line to the alert log. Standard output and standard
error reach the helper merged, so nothing else is printed on success. A test
steers it through the "sources.py" member of run/payload-control.json:
  "exit": a status to exit with (after "line" on standard error),
  "print": text to print instead of the answer.
"""

import argparse
import json
import os
import sys
import time

import payload_pg

# The fixed folders, relative to the home folder, by source kind.
ROOTS = [
    ("claude", ".claude/projects"),
    ("codex", ".codex/sessions"),
    ("claude_desktop", ".config/Claude"),
    ("droid", ".factory/sessions"),
    ("agy", ".gemini/antigravity"),
]
APPROVAL = "approved_sources.json"


def approval_path():
    library = os.environ.get("VESK_VIRARO_DIR") or os.environ.get("VESK_YORV_APP_HOME") or "."
    return os.path.join(library, APPROVAL)


def read_approval():
    """(state, document or None)."""
    path = approval_path()
    try:
        with open(path, "r", encoding="utf-8") as handle:
            document = json.load(handle)
    except FileNotFoundError:
        return "absent", None
    except (OSError, ValueError):
        return "invalid", None
    if not isinstance(document, dict) or document.get("version") != 1:
        return "invalid", None
    roots = list(document.get("roots") or []) + list(document.get("added_roots") or [])
    for root in roots:
        if not isinstance(root, dict):
            return "invalid", None
        if root.get("enabled") and root.get("real") and os.path.realpath(root.get("path", "")) != root["real"]:
            return "moved", document
    return "ok", document


def enabled_pairs(document):
    pairs = set()
    if document:
        for root in list(document.get("roots") or []) + list(document.get("added_roots") or []):
            if isinstance(root, dict) and root.get("enabled"):
                pairs.add((root.get("kind"), root.get("real") or root.get("path")))
    return pairs


def projects(folder):
    found = []
    try:
        names = sorted(os.listdir(folder))
    except OSError:
        return found
    for name in names:
        path = os.path.join(folder, name)
        if not os.path.isdir(path):
            continue
        sessions, size = 0, 0
        for entry in os.listdir(path):
            if entry.endswith(".jsonl"):
                sessions += 1
                size += os.path.getsize(os.path.join(path, entry))
        found.append({"dir": path, "display_name": name, "sessions": sessions, "bytes": size,
                      "readable": os.access(path, os.R_OK)})
    return found


# How many entries a count of session files looks at before it stops: a
# folder of millions of files is counted in part, never walked for long.
COUNT_LIMIT = 200000


def session_files(folder):
    """The session files (.jsonl) anywhere below folder, as the projects'
    counts and the folders' listing name them; links are not followed."""
    count, seen = 0, 0
    for _, dirs, files in os.walk(folder, onerror=lambda error: None):
        seen += len(dirs) + len(files)
        count += sum(1 for name in files if name.endswith(".jsonl"))
        if seen >= COUNT_LIMIT:
            break
    return count


def discover():
    state, document = read_approval()
    enabled = enabled_pairs(document)
    home = os.path.expanduser("~")
    roots = []
    for kind, relative in ROOTS:
        path = os.path.join(home, relative)
        real = os.path.realpath(path)
        exists = os.path.isdir(real)
        entry = {"kind": kind, "path": path, "real": real, "exists": exists,
                 "readable": exists and os.access(real, os.R_OK),
                 "file_count": session_files(real) if exists else 0,
                 "enabled": (kind, real) in enabled or (kind, path) in enabled}
        if kind == "claude" and exists:
            entry["projects"] = projects(real)
        roots.append(entry)
    approval = {"state": state, "path": approval_path()}
    if document and isinstance(document.get("excluded_projects"), list):
        approval["excluded_projects"] = document["excluded_projects"]
    return {"version": 1, "approval": approval, "roots": roots}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["discover", "status"])
    parser.add_argument("--alert-log", required=True)
    args = parser.parse_args()

    app_home = os.environ.get("VESK_YORV_APP_HOME", ".")
    steer = payload_pg.control(app_home, "sources.py")
    answer = discover() if args.mode == "discover" else {"state": read_approval()[0]}
    try:
        with open(args.alert_log, "a", encoding="utf-8") as log:
            log.write("%s sources.py %s approval=%s\n" % (
                time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()), args.mode,
                answer.get("state") or answer["approval"]["state"]))
    except OSError:
        pass
    if "exit" in steer:
        if steer.get("line"):
            sys.stderr.write(steer["line"] + "\n")
        return int(steer["exit"])
    if "print" in steer:
        sys.stdout.write(steer["print"])
        return 0
    sys.stdout.write(json.dumps(answer, sort_keys=True))
    return 0


if __name__ == "__main__":
    sys.exit(main())
