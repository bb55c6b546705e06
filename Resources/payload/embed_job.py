"""Stand-in for the payload's embedding job. It reaches no provider and no
network, and never prints its configuration, a key or a password.

  embed_job.py --config-fd 4 --report-fd 6 run
  embed_job.py --secrets-stdin [--monthly-cap-usd N] COMMAND

The pass ("run") reads its configuration, the first line on descriptor 4,
and exits 3 when another pass holds its lock (.embed-job.lock in the app
home). It writes its ledger heads ("head {...}") and a summary line
("summary {...}") on descriptor 6, then reads the helper's messages on
descriptor 4: each "ack" is printed (consent id and seq) to standard output,
and a "region" line or the end of the descriptor ends it. The heads carry
the consent of the configuration's "ledger_head", their seq counting on from
its mark.

The short commands read one JSON line of secrets on standard input ("confirm"
reads the estimate text after it): "status", "estimate", "confirm" (writes
embed-consent.json and prints its consent id), "revoke" (removes it),
"requeue" and "check-again". "status" and "estimate" count the library's
records (public.entries, in the workers' environment: DB_HOST, DB_PORT,
DB_NAME, DB_USER, DB_PASSWORD_FILE); a record without an embedding is
eligible, and all of them are ready. A library that cannot be counted ends
the command with exit 2 and the reason, as the real job does. The status of a
confirmed consent carries its monthly limit as the real job reports one: the
limit's dollars and tokens at the stand-in's price, what the ledger mark has
spent and when it renews.

A test steers it through the "embed_job" member of run/payload-control.json:
  "heads": n or [seq or {head}, ...]   heads to report (default none)
  "partial": text      written on descriptor 6 after the heads, no line end
  "summary": {...} or null   the summary (default {"state": "idle"}: a pass
                       word of the real job's, this stand-in sending nothing)
  "exit": n            the pass's exit status (default 0)
  "stay": true         wait for the end of descriptor 4 or a region line
  "linger": s          otherwise read messages for s seconds (default 0)
  "ignore_term": true  ignore SIGTERM
  "grandchild": true   start a process in the job's group and record its
                       pid in run/embed-grandchild.pid
  "manifests": {name: record}   batch records to write before reporting
  "commands": {COMMAND: {"exit": n, "line": text, "sleep": s,
                         "stdout": text}}   steers a short command
  "records": n         the library's records, for a test that runs without
                       a database (none of them embedded)
"""

import argparse
import hashlib
import hmac
import json
import os
import select
import signal
import subprocess
import sys
import time

import payload_pg

CONSENT_FILE = "embed-consent.json"


def steer_of(home):
    return payload_pg.control(home, "embed_job")


def write_all(fd, data):
    while data:
        data = data[os.write(fd, data):]


def read_first_line(fd):
    """The first line on fd, read a byte at a time so that the messages
    after it stay in the pipe."""
    data = b""
    while True:
        byte = os.read(fd, 1)
        if not byte or byte == b"\n":
            return data
        data += byte


def heads_of(steer, mark):
    consent = (mark or {}).get("consent_id", "none")
    base = (mark or {}).get("seq", 0)
    wanted = steer.get("heads", 0)
    if isinstance(wanted, int):
        wanted = [base + i + 1 for i in range(wanted)]
    heads = []
    for item in wanted:
        if isinstance(item, dict):
            heads.append(item)
        else:
            heads.append({"consent_id": consent, "seq": int(item), "mac": "mac-%d" % int(item)})
    return heads


def run(args):
    config = json.loads(read_first_line(args.config_fd).decode("utf-8"))
    home = config.get("app_home", payload_pg.app_home())
    steer = steer_of(home)
    if steer.get("ignore_term"):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    lock = payload_pg.job_lock(home, ".embed-job.lock")
    if lock is None:
        sys.stderr.write("another embedding pass holds the lock\n")
        return 3
    if steer.get("grandchild"):
        child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(300)"])
        payload_pg.write_json_atomically(os.path.join(home, "run", "embed-grandchild.pid"), {"pid": child.pid})
    manifests = steer.get("manifests") or {}
    if manifests:
        folder = os.path.join(home, "data", "batch", "manifests")
        os.makedirs(folder, mode=0o700, exist_ok=True)
        for name, record in manifests.items():
            payload_pg.write_json_atomically(os.path.join(folder, name), record)

    report = args.report_fd
    for head in heads_of(steer, config.get("ledger_head")):
        write_all(report, ("head " + json.dumps(head, sort_keys=True) + "\n").encode("utf-8"))
    if steer.get("partial"):
        write_all(report, str(steer["partial"]).encode("utf-8"))

    stay = bool(steer.get("stay"))
    until = time.monotonic() + float(steer.get("linger", 0))
    pending = b""
    while True:
        wait = None if stay else max(0.0, until - time.monotonic())
        if not stay and wait <= 0:
            break
        ready, _, _ = select.select([args.config_fd], [], [], wait)
        if not ready:
            continue
        chunk = os.read(args.config_fd, 4096)
        if not chunk:
            break
        pending += chunk
        ended = False
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            word, _, body = line.decode("utf-8", "replace").partition(" ")
            message = json.loads(body) if body else {}
            if word == "ack":
                sys.stdout.write("ack consent_id=%s seq=%s\n" % (message.get("consent_id"), message.get("seq")))
                sys.stdout.flush()
            elif word == "region":
                sys.stdout.write("region %s\n" % message.get("region"))
                sys.stdout.flush()
                ended = True
        if ended:
            break

    summary = steer.get("summary", {"state": "idle"})
    if summary is not None:
        write_all(report, ("summary " + json.dumps(summary, sort_keys=True) + "\n").encode("utf-8"))
    return int(steer.get("exit", 0))


# ---------------------------------------------------------------- short commands

# The stand-in's price and size of a record: 0.34 dollars for 52,000 tokens,
# 400 to 433 tokens a record.
PRICE_TOKENS = 52000
PRICE_USD = 0.34
TOKENS_LOW = 400
TOKENS_HIGH = 433

COUNT_SQL = "select count(*) from public.entries;"
HAS_EMBEDDING_SQL = ("select count(*) from information_schema.columns where table_schema = 'public' "
                     "and table_name = 'entries' and column_name = 'embedding';")
EMBEDDED_SQL = "select count(*) from public.entries where embedding is not null;"


def dollars_of(tokens):
    return round(tokens * PRICE_USD / PRICE_TOKENS, 6)


def library_records(steer):
    """(records, embedded) of the library the workers' environment names;
    raises PayloadError when it cannot be counted."""
    if "records" in steer:
        return int(steer["records"]), 0
    password = payload_pg.read_secret(os.environ.get("DB_PASSWORD_FILE", ""))
    server = payload_pg.Server(os.environ.get("DB_HOST", "127.0.0.1"), os.environ.get("DB_PORT", "0"),
                               os.environ.get("DB_USER", ""), password)
    database = os.environ.get("DB_NAME", "")
    try:
        records = int(server.query(COUNT_SQL, database))
        embedded = 0
        if server.query(HAS_EMBEDDING_SQL, database) != "0":
            embedded = int(server.query(EMBEDDED_SQL, database))
    except ValueError:
        raise payload_pg.PayloadError("the library's records could not be counted")
    finally:
        server.close()
    return records, embedded


def estimate_document(eligible):
    return {
        "model": "text-embedding-3-large",
        "dimensions": 3072,
        "eligible_rows": eligible,
        "ready_rows": eligible,
        "tokens_low": TOKENS_LOW * eligible,
        "tokens_high": TOKENS_HIGH * eligible,
        "cost_low_usd": dollars_of(TOKENS_LOW * eligible),
        "cost_high_usd": dollars_of(TOKENS_HIGH * eligible),
        "price_as_of": "2026-01-01",
        "estimated_at": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
        "data_boundary": "The text of your library's records is sent to OpenAI.",
        "digest": hashlib.sha256(("stand-in library of %d records" % eligible).encode("utf-8")).hexdigest(),
    }


def in_flight(home):
    folder = os.path.join(home, "data", "batch", "manifests")
    count = 0
    try:
        names = sorted(os.listdir(folder))
    except OSError:
        return 0
    for name in names:
        if name.startswith(".") or not name.endswith(".json"):
            continue
        try:
            with open(os.path.join(folder, name), "r", encoding="utf-8") as handle:
                record = json.load(handle)
        except (OSError, ValueError):
            continue
        if isinstance(record, dict) and record.get("status") not in ("done", "failed"):
            count += 1
    return count


def read_consent(path):
    try:
        with open(path, "r", encoding="utf-8") as handle:
            record = json.load(handle)
    except FileNotFoundError:
        return None
    except (OSError, ValueError):
        return {}
    return record if isinstance(record, dict) else {}


def monthly_budget(record, mark, eligible):
    """The confirmed consent's members of the status: a monthly limit of the
    consent's whole dollars, its tokens at the stand-in's price, and what the
    ledger mark's seq has spent (100 tokens a head) this month."""
    cap = record.get("monthly_cap_usd")
    consent = {"state": "confirmed", "kind": "monthly", "period": "month",
               "cost_high_usd": dollars_of(TOKENS_HIGH * eligible), "renews_at": first_of_next_month()}
    if not isinstance(cap, int) or isinstance(cap, bool):
        return consent
    budget = int(cap * PRICE_TOKENS / PRICE_USD)
    spent = 100 * int((mark or {}).get("seq", 0))
    consent.update({"monthly_cap_usd": cap, "budget_usd": float(cap), "budget_tokens": budget,
                    "spent_tokens": spent, "spent_usd": dollars_of(spent)})
    if mark is not None:
        consent["remaining_tokens"] = max(0, budget - spent)
    return consent


def first_of_next_month():
    now = time.gmtime()
    year, month = (now.tm_year + 1, 1) if now.tm_mon == 12 else (now.tm_year, now.tm_mon + 1)
    return "%04d-%02d-01T00:00:00Z" % (year, month)


def short_command(args, command):
    home = payload_pg.app_home()
    steered = steer_of(home)
    steer = (steered.get("commands") or {}).get(command, {})
    stdin = sys.stdin.buffer.read()
    first, _, rest = stdin.partition(b"\n")
    secrets = json.loads(first.decode("utf-8") or "{}")
    if steer.get("sleep"):
        time.sleep(float(steer["sleep"]))
    if steer.get("line"):
        sys.stderr.write(str(steer["line"]) + "\n")
    if "exit" in steer and int(steer["exit"]) != 0:
        return int(steer["exit"])
    if "stdout" in steer:
        sys.stdout.write(str(steer["stdout"]))
        return 0

    consent_path = os.path.join(home, CONSENT_FILE)
    region = secrets.get("provider_region", "global")
    counted = None
    if command in ("status", "estimate"):
        try:
            counted = library_records(steered)
        except payload_pg.PayloadError as error:
            sys.stderr.write("%s\n" % error)
            return 2
    if command == "status":
        records, embedded = counted
        eligible = records - embedded
        consent = {"state": "awaiting_confirmation", "region": region, "eligible_rows": eligible}
        record = read_consent(consent_path)
        if record is not None:
            consent.update(monthly_budget(record, secrets.get("ledger_head"), eligible))
        live = in_flight(home)
        document = {
            "consent": consent,
            "profile": {"state": "recorded", "check_pending": False},
            "provider": {"region": region, "host": "api.openai.com" if region == "global" else region + ".api.openai.com"},
            "rows": {"embedded": embedded, "unembedded": eligible, "ready": eligible, "final": 0, "max_attempts": 3},
            "batches": {"live": live, "uploading": 0, "at_provider": live, "applying": 0, "rows": 0, "tokens": 0},
            "in_flight": live,
        }
        print(json.dumps(document, sort_keys=True))
    elif command == "estimate":
        records, embedded = counted
        print(json.dumps(estimate_document(records - embedded), sort_keys=True))
    elif command == "confirm":
        text = rest.decode("utf-8")
        try:
            shown = json.loads(text)
        except ValueError:
            sys.stderr.write("the estimate could not be read\n")
            return 65
        key = bytes.fromhex(secrets.get("consent_mac_key", ""))
        if len(key) != 32 or not isinstance(shown, dict) or "digest" not in shown:
            sys.stderr.write("the consent key or the estimate is missing\n")
            return 65
        consent_id = steer.get("consent_id") or os.urandom(16).hex()
        record = {"consent_id": consent_id, "region": region, "monthly_cap_usd": args.monthly_cap_usd,
                  "digest": shown["digest"],
                  "mac": hmac.new(key, consent_id.encode("utf-8"), hashlib.sha256).hexdigest()}
        payload_pg.write_json_atomically(consent_path, record)
        print(json.dumps({"consent_id": consent_id}))
    elif command == "revoke":
        try:
            os.unlink(consent_path)
        except FileNotFoundError:
            pass
        print(json.dumps({"state": "revoked"}))
    elif command == "requeue":
        print(json.dumps({"requeued": 0}))
    elif command == "check-again":
        print(json.dumps({"state": "pending"}))
    else:
        sys.stderr.write("unknown command\n")
        return 64
    return 0


def main(argv):
    parser = argparse.ArgumentParser(prog="embed_job.py")
    parser.add_argument("--config-fd", type=int)
    parser.add_argument("--report-fd", type=int)
    parser.add_argument("--secrets-stdin", action="store_true")
    parser.add_argument("--monthly-cap-usd", type=int)
    parser.add_argument("command")
    args = parser.parse_args(argv)
    if args.command == "run":
        if args.config_fd is None or args.report_fd is None:
            parser.error("run needs --config-fd and --report-fd")
        return run(args)
    if not args.secrets_stdin:
        parser.error("the short commands read their secrets on standard input")
    return short_command(args, args.command)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
