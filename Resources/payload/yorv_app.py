"""Stand-in for the library's web process, run by the helper as
"yorv_app.py --listen-fd 3 --config-fd 4 [--browser-fd 5]".

It reads its configuration, one JSON line, on the config descriptor and keeps
that descriptor open: end of file there means the helper is gone, and it
leaves. It serves HTTP on the inherited listeners and never binds one itself.
GET /healthz answers 200 when the "X-Vesk-Yorv-Token" header carries the
configuration's "session_token", 401 otherwise; every other path is 404.
SIGTERM ends it at once.

A test steers it through the "yorv_app.py" member of run/payload-control.json:
  "unusable": text     answer /healthz with 503 {"detail": text} ...
  "unusable_for": s    ... for the first s seconds only (always when absent)
  "silent": true       accept connections and never answer
  "exit_on_request": n exit with status n on the first request, unanswered
  "ignore_sigterm": true
  "record_keys": true  write the names (never the values) of the
                       configuration's keys, and those of its "ledger_head",
                       to run/yorv_app.keys.json
"""

import argparse
import http.server
import json
import os
import signal
import socket
import sys
import threading
import time

import payload_pg


def parse_arguments(argv):
    parser = argparse.ArgumentParser(prog="yorv_app.py")
    parser.add_argument("--listen-fd", type=int, required=True)
    parser.add_argument("--config-fd", type=int, required=True)
    parser.add_argument("--browser-fd", type=int)
    return parser.parse_args(argv)


def leave_at_end_of_file(fd):
    while True:
        try:
            chunk = os.read(fd, 4096)
        except InterruptedError:
            continue
        except OSError:
            break
        if not chunk:
            break
    os._exit(0)


def make_handler(config, steer, started):
    token = config.get("session_token", "")

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, format, *args):
            sys.stderr.write("web: " + (format % args) + "\n")

        def answer(self, status, document):
            body = json.dumps(document).encode("utf-8")
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            if "exit_on_request" in steer:
                sys.stderr.flush()
                os._exit(int(steer["exit_on_request"]))
            if steer.get("silent"):
                while True:
                    time.sleep(3600)
            if self.path.split("?", 1)[0] != "/healthz":
                self.answer(404, {"detail": "not found"})
                return
            if self.headers.get("X-Vesk-Yorv-Token", "") != token or not token:
                self.answer(401, {"detail": "wrong or missing token"})
                return
            detail = steer.get("unusable")
            window = steer.get("unusable_for")
            if detail is not None and (window is None or time.monotonic() - started < float(window)):
                self.answer(503, {"detail": detail})
                return
            self.answer(200, {"status": "ok"})

    return Handler


def serve(fd, handler):
    listener = socket.socket(fileno=fd)
    server = http.server.ThreadingHTTPServer(listener.getsockname(), handler, bind_and_activate=False)
    server.socket.close()
    server.socket = listener
    server.daemon_threads = True
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    return thread


def main(argv):
    args = parse_arguments(argv)
    config = payload_pg.read_config_line(args.config_fd)
    steer = payload_pg.control(config.get("app_home", "."), "yorv_app.py")
    if steer.get("record_keys"):
        head = config.get("ledger_head")
        payload_pg.write_json_atomically(
            os.path.join(config.get("app_home", "."), "run", "yorv_app.keys.json"),
            {"keys": sorted(config), "ledger_head": sorted(head) if isinstance(head, dict) else None})
    if steer.get("ignore_sigterm"):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    else:
        signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    started = time.monotonic()
    handler = make_handler(config, steer, started)
    serve(args.listen_fd, handler)
    if args.browser_fd is not None:
        serve(args.browser_fd, handler)
    sys.stderr.write("web: serving (library %s)\n" % config.get("library_mode", "?"))
    sys.stderr.flush()
    leave_at_end_of_file(args.config_fd)


if __name__ == "__main__":
    main(sys.argv[1:])
