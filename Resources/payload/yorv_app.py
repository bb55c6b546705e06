"""Stand-in for the library's web process, run by the helper as
"yorv_app.py --listen-fd 3 --config-fd 4 [--browser-fd 5]".

It reads its configuration, one JSON line, on the config descriptor and keeps
that descriptor open: end of file there means the helper is gone, and it
leaves. It serves HTTP on the inherited listeners and never binds one itself.
GET /healthz answers 200 when the "X-Vesk-Yorv-Token" header carries the
configuration's "session_token", 401 otherwise.

The shell's two endpoints, with "Authorization: Bearer <session_token>"
(401 {"success": false, "error": ...} without it):
  GET /api/v1/health[?fresh=1]   the health report; its "agent_connections"
                                 check carries the "scan_gen" and
                                 "scanned_at" of the connection scan the
                                 shell last published, read afresh each time,
                                 and what that scan, with the registrations
                                 the helper publishes (run/mcp-status.json),
                                 says of Claude Code's and Codex's connection
  POST /api/v1/browser/link      {"next": path}: a one-time sign-in address on
                                 the browser listener, or 409 with the
                                 configuration's "browser_unavailable"
  POST /api/v1/browser/link/state  {"code": code}: {"used": true} once the
                                 code has signed in (or for a code never
                                 issued, which cannot), {"used": false} before
On the browser listener, GET /login?code=<code> answers 200 for an issued code
once, then 403. SIGTERM ends it at once.

Pages, on the web listener: "/app.css" and "/library.js" answer the page
style and the library page's script when the session cookie (the
configuration's "cookie_name") carries the session token; "/library" answers
the library page (library_page.py), which offers the actions the app's
window answers for it, and any other GET a small HTML page, each linking
"/app.css", when either the "X-Vesk-Yorv-Token" header or that cookie
carries it; all answer 401 otherwise. Both pages are sent with a content
security policy that allows only the page's own script and style. Every
other request is 404.

Each answer writes one line on standard output:
  access <method> <path> <status> bearer=<b> header=<h> cookie=<c>
where the path has no query (but "?fresh=1" when that was it) and each of
b, h, c is ok (the session token), bad or none, for the bearer, the
"X-Vesk-Yorv-Token" header and the session cookie. No token or code is ever
written.

A test steers it through the "yorv_app.py" member of run/payload-control.json:
  "unusable": text     answer /healthz with 503 {"detail": text} ...
  "unusable_for": s    ... for the first s seconds only (always when absent)
  "silent": true       accept connections and never answer
  "exit_on_request": n exit with status n on the first request, unanswered
  "ignore_sigterm": true
  "keep_alive": true   answer in HTTP/1.1 and keep each connection open for
                       the next request (HTTP/1.0, one request a connection,
                       otherwise)
  "record_keys": true  write the names (never the values) of the
                       configuration's keys, and those of its "ledger_head",
                       to run/yorv_app.keys.json
These are read once at start. These are read at every request:
  "health_body": value the health report's body instead: a text is sent as
                       its bytes, anything else as JSON
  "page_status": {path: status}  the status a page answers with (its page
                       is still sent)
  "page_html": text    the HTML every page sends instead of its own, with no
                       content security policy
"""

import argparse
import datetime
import hmac
import http.cookies
import http.server
import json
import os
import secrets
import signal
import socket
import sys
import threading
import time
import urllib.parse

import library_page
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


SCAN_SNAPSHOT_CAP = 262144


def run_record(app_home, name):
    """A JSON object the helper or the shell published under run/, read
    without following a link and only up to the cap; None when it is
    missing, too large or not an object."""
    path = os.path.join(app_home, "run", name)
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    except OSError:
        return None
    try:
        with os.fdopen(fd, "rb") as handle:
            data = handle.read(SCAN_SNAPSHOT_CAP + 1)
    except OSError:
        return None
    if len(data) > SCAN_SNAPSHOT_CAP:
        return None
    try:
        document = json.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return None
    return document if isinstance(document, dict) else None


def published_registrations(app_home):
    """Each client's entry in the registration status the helper publishes
    (run/mcp-status.json), by client name; empty when there is none."""
    document = run_record(app_home, "mcp-status.json")
    clients = document.get("clients") if document is not None else None
    if not isinstance(clients, dict):
        return {}
    return {name: entry for name, entry in clients.items() if isinstance(entry, dict)}


def published_scan(app_home):
    """The generation and time of the connection scan the shell last
    published (run/mcp-config-scan.json), each only when the file has it in
    the right type: the connection check is computed from that scan."""
    document = run_record(app_home, "mcp-config-scan.json")
    if document is None:
        return {}
    scan = {}
    gen = document.get("scan_gen")
    if isinstance(gen, int) and not isinstance(gen, bool):
        scan["scan_gen"] = gen
    if isinstance(document.get("scanned_at"), str):
        scan["scanned_at"] = document["scanned_at"]
    clients = document.get("clients")
    if "scan_gen" in scan and isinstance(clients, dict):
        registrations = published_registrations(app_home)
        connects = run_record(app_home, "mcp-connects.json") or {}
        scan["clients"] = {name: client_verdict(record, registrations.get(name), connects.get(name))
                           for name, record in clients.items()
                           if name in CONNECTION_CLIENTS and isinstance(record, dict)}
    return scan


def parsed_time(text):
    """An ISO 8601 time the helper wrote, or None."""
    if not isinstance(text, str):
        return None
    try:
        when = datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))
    except ValueError:
        return None
    return when if when.tzinfo is not None else None


CONNECTION_CLIENTS = ("claude-code", "codex")


def client_verdict(record, registration, connected_at=None):
    """What the scan and the helper's registration status say of one
    client's connection. This stand-in sees no sessions: an entry of ours is
    connected while the helper holds a credential for the client, in use
    once the client's launcher reached the library since its registration
    (the helper's connection record, run/mcp-connects.json, as the real
    library hears each connection), and waiting for its first use before;
    when the helper says it holds none, the entry starts a launcher that
    will be refused, a fault; when the helper could not read it, the
    credential is not known. No entry is not connected, and a scan that
    could not read the client's configuration is said as such."""
    if record.get("status") != "ok":
        return {"state": "scan_unknown", "severity": "unknown"}
    ours = 0
    facts = record.get("facts")
    kinds = facts.get("kinds") if isinstance(facts, dict) else None
    if isinstance(kinds, dict) and kinds:
        for per_scope in kinds.values():
            if isinstance(per_scope, dict):
                count = per_scope.get("ours")
                if isinstance(count, int) and not isinstance(count, bool):
                    ours += count
    else:
        for key in ("user_entries", "project_entries", "repo_entries"):
            entries = record.get(key)
            if isinstance(entries, list):
                ours += sum(1 for e in entries if isinstance(e, dict) and e.get("kind") == "ours")
    if ours == 0:
        return {"state": "not_connected_idle", "severity": "green"}
    if isinstance(registration, dict):
        if isinstance(registration.get("unknown_reason_code"), str):
            return {"state": "credential_unknown", "severity": "unknown"}
        if registration.get("registered") is False:
            return {"state": "fault_unregistered_entry", "severity": "fault"}
    reached = parsed_time(connected_at)
    since = parsed_time(registration.get("registered_at")) if isinstance(registration, dict) else None
    if reached is not None and (since is None or reached >= since):
        used = datetime.datetime.now(datetime.timezone.utc) - reached < datetime.timedelta(days=7)
        return {"state": "connected_active" if used else "connected_idle", "severity": "green",
                "last_reached_at": connected_at}
    return {"state": "waiting_first_use", "severity": "green"}


def health_report(app_home):
    try:
        stat = os.statvfs(app_home)
        free_pct = 100.0 * stat.f_bavail / stat.f_blocks if stat.f_blocks else 0.0
    except OSError:
        free_pct = 0.0
    connections = {"status": "green", "label": "Agent connections", "fault_count": 0, "clients": {}}
    connections.update(published_scan(app_home))
    faults = sum(1 for verdict in connections.get("clients", {}).values() if verdict["severity"] == "fault")
    if faults:
        connections["status"] = "red"
        connections["fault_count"] = faults
    return {
        "success": True,
        "data": {
            "checks": {
                "database": {"status": "green", "label": "Database"},
                "disk": {"status": "green", "label": "Disk space", "free_pct": round(free_pct, 1)},
                "agent_connections": connections,
            },
            "rollup": {"headline": "All good"},
        },
    }


class SignInCodes:
    """One-time codes for the browser listener: each signs in once."""

    def __init__(self):
        self.lock = threading.Lock()
        self.issued = {}

    def issue(self):
        code = secrets.token_urlsafe(32)
        with self.lock:
            self.issued[code] = False
        return code

    def used(self, code):
        with self.lock:
            return self.issued.get(code, True)

    def redeem(self, code):
        with self.lock:
            if code not in self.issued or self.issued[code]:
                return False
            self.issued[code] = True
            return True


def page_html(path):
    if path == "/library":
        return library_page.html()
    title = path.strip("/").split("/")[0].capitalize() or "Today"
    escaped = title.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
    return ("<!doctype html><html><head><meta charset=\"utf-8\"><title>%s</title>"
            "<link rel=\"stylesheet\" href=\"/app.css\"></head>"
            "<body><h1>%s</h1><p>The library's stand-in page.</p>"
            "<p><a href=\"/library\">Library</a></p></body></html>" % (escaped, escaped))


# What the session cookie alone opens: the pages' style and script.
PAGE_FILES = {
    "/app.css": (library_page.STYLE, "text/css; charset=utf-8"),
    "/library.js": (library_page.SCRIPT, "text/javascript; charset=utf-8"),
}


def make_handler(config, steer, started, surface, codes, access_lock):
    token = config.get("session_token", "")
    app_home = config.get("app_home", ".")
    cookie_name = config.get("cookie_name", "")

    def judged(value):
        if value is None:
            return "none"
        return "ok" if token and hmac.compare_digest(value.encode("utf-8"), token.encode("utf-8")) else "bad"

    class Handler(http.server.BaseHTTPRequestHandler):
        if steer.get("keep_alive") is True:
            protocol_version = "HTTP/1.1"

        # The standard lines carry the raw request line, query included.
        def log_message(self, format, *args):
            pass

        def log_request(self, code="-", size="-"):
            path, _, query = (getattr(self, "path", None) or "-").partition("?")
            if query == "fresh=1":
                path += "?fresh=1"
            headers = getattr(self, "headers", None)
            try:
                code = int(code)
            except (TypeError, ValueError):
                pass
            line = "access %s %s %s bearer=%s header=%s cookie=%s\n" % (
                getattr(self, "command", None) or "-", path, code,
                judged(self.bearer()) if headers else "none",
                judged(headers.get("X-Vesk-Yorv-Token")) if headers else "none",
                judged(self.cookie()) if headers else "none")
            with access_lock:
                sys.stdout.write(line)
                sys.stdout.flush()

        def bearer(self):
            value = self.headers.get("Authorization")
            if value is None:
                return None
            scheme, _, rest = value.partition(" ")
            return rest if scheme == "Bearer" else ""

        def cookie(self):
            if not cookie_name or "Cookie" not in self.headers:
                return None
            jar = http.cookies.SimpleCookie()
            try:
                jar.load(self.headers.get("Cookie", ""))
            except http.cookies.CookieError:
                return ""
            morsel = jar.get(cookie_name)
            return morsel.value if morsel is not None else None

        def answer(self, status, document, content_type="application/json", policy=None):
            body = document if isinstance(document, bytes) else json.dumps(document).encode("utf-8")
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            if policy is not None:
                self.send_header("Content-Security-Policy", policy)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            self.wfile.write(body)

        def steered(self):
            if "exit_on_request" in steer:
                sys.stderr.flush()
                os._exit(int(steer["exit_on_request"]))
            if steer.get("silent"):
                while True:
                    time.sleep(3600)

        def do_GET(self):
            self.steered()
            path, _, query = self.path.partition("?")
            if path == "/healthz":
                self.healthz()
            elif path == "/api/v1/health" and surface == "web":
                self.health()
            elif path == "/login" and surface == "browser":
                self.login(query)
            elif surface == "web":
                self.page(path)
            else:
                self.answer(404, {"detail": "not found"})

        def do_POST(self):
            self.steered()
            if self.path == "/api/v1/browser/link" and surface == "web":
                self.browser_link()
            elif self.path == "/api/v1/browser/link/state" and surface == "web":
                self.browser_link_state()
            else:
                self.answer(404, {"detail": "not found"})

        def healthz(self):
            if self.headers.get("X-Vesk-Yorv-Token", "") != token or not token:
                self.answer(401, {"detail": "wrong or missing token"})
                return
            detail = steer.get("unusable")
            window = steer.get("unusable_for")
            if detail is not None and (window is None or time.monotonic() - started < float(window)):
                self.answer(503, {"detail": detail})
                return
            self.answer(200, {"status": "ok"})

        def page(self, path):
            cookie_ok = judged(self.cookie()) == "ok"
            if path in PAGE_FILES:
                if not cookie_ok:
                    self.answer(401, {"detail": "wrong or missing session cookie"})
                    return
                self.answer(200, *PAGE_FILES[path])
                return
            if not cookie_ok and judged(self.headers.get("X-Vesk-Yorv-Token")) != "ok":
                self.answer(401, {"detail": "wrong or missing session token"})
                return
            steered = payload_pg.control(app_home, "yorv_app.py")
            statuses = steered.get("page_status")
            status = 200
            if isinstance(statuses, dict) and isinstance(statuses.get(path), int):
                status = statuses[path]
            html = steered.get("page_html")
            if isinstance(html, str):
                self.answer(status, html.encode("utf-8"), "text/html; charset=utf-8")
                return
            self.answer(status, page_html(path).encode("utf-8"), "text/html; charset=utf-8", library_page.POLICY)

        def authorised(self):
            if judged(self.bearer()) == "ok":
                return True
            self.answer(401, {"success": False, "error": "Sign in again: the session token was missing or wrong."})
            return False

        def health(self):
            if not self.authorised():
                return
            steered = payload_pg.control(app_home, "yorv_app.py")
            if "health_body" in steered:
                body = steered["health_body"]
                self.answer(200, body.encode("utf-8") if isinstance(body, str) else json.dumps(body).encode("utf-8"))
                return
            self.answer(200, health_report(app_home))

        def authorised_request(self, member, refusal):
            """The request's JSON object, read whole, once the bearer is
            the session token and it names `member` as text; else the
            refusal is answered and the result is None."""
            length = int(self.headers.get("Content-Length") or 0)
            raw = self.rfile.read(length) if length > 0 else b""
            if not self.authorised():
                return None
            try:
                request = json.loads(raw.decode("utf-8"))
            except (UnicodeDecodeError, ValueError):
                request = None
            if not isinstance(request, dict) or not isinstance(request.get(member), str):
                self.answer(400, {"error": refusal})
                return None
            return request

        def browser_link(self):
            if self.authorised_request("next", "The request must name the page to open.") is None:
                return
            port = config.get("browser_port")
            if not isinstance(port, int):
                self.answer(409, {"error": config.get("browser_unavailable") or "Open in browser is off."})
                return
            url = "http://127.0.0.1:%d/login?code=%s" % (port, codes.issue())
            self.answer(200, {"url": url, "port": port})

        def browser_link_state(self):
            request = self.authorised_request("code", "The request must name the code.")
            if request is not None:
                self.answer(200, {"used": codes.used(request["code"])})

        def login(self, query):
            name, _, code = query.partition("=")
            if name == "code" and codes.redeem(code):
                self.answer(200, {"status": "signed in"})
            else:
                self.answer(403, {"error": "This sign-in link was used already or is not valid."})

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
    codes = SignInCodes()
    access_lock = threading.Lock()
    serve(args.listen_fd, make_handler(config, steer, started, "web", codes, access_lock))
    if args.browser_fd is not None:
        serve(args.browser_fd, make_handler(config, steer, started, "browser", codes, access_lock))
    sys.stderr.write("web: serving (library %s)\n" % config.get("library_mode", "?"))
    sys.stderr.flush()
    leave_at_end_of_file(args.config_fd)


if __name__ == "__main__":
    main(sys.argv[1:])
