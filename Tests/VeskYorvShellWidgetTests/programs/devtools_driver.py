#!/usr/bin/python3
"""Drives a page of a Qt WebEngine program through its DevTools endpoint.

The program under test is started with QTWEBENGINE_REMOTE_DEBUGGING set to
127.0.0.1:<port>. This script attaches to the first page target whose address
starts with --url-prefix and runs the steps of a JSON list, read from the file
named by --steps (or standard input), one after the other:

  {"waitFor": "<expression>", "timeout": 30}   until the expression is truthy
                                                (one that throws is not yet)
  {"evaluate": "<expression>"}                  prints {"value": ...}
  {"click": "<CSS selector>"}                   a trusted mouse click at the
                                                element's centre
  {"type": "<text>"}                            trusted text input at the focus
  {"key": "Enter"}                              a trusted key press
  {"screenshot": "<path>"}                      a PNG of the page; its line
                                                says how many of its pixel rows
                                                differ ("rows": 1 or 2 for one
                                                flat colour)
  {"expect": "<expression>", "equals": <value>} fails unless equal

Each step prints one JSON line on standard output. The exit status is 0 when
every step passed, 1 when one failed (its line says why), 2 when the endpoint
could not be reached.
"""

import argparse
import base64
import json
import struct
import sys
import time
import urllib.request
import zlib

import websocket


class Driver:
    def __init__(self, port, url_prefix, timeout):
        deadline = time.monotonic() + timeout
        target = None
        while target is None:
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=5) as answer:
                    pages = json.load(answer)
                target = next((p for p in pages if p.get("type") == "page"
                               and p.get("url", "").startswith(url_prefix)), None)
            except OSError:
                pass
            if target is None:
                if time.monotonic() > deadline:
                    raise ConnectionError(f"no page at 127.0.0.1:{port} whose address starts with {url_prefix!r}")
                time.sleep(0.2)
        self.socket = websocket.create_connection(target["webSocketDebuggerUrl"], timeout=timeout)
        self.next_id = 0

    def call(self, method, **params):
        self.next_id += 1
        self.socket.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            message = json.loads(self.socket.recv())
            if message.get("id") == self.next_id:
                if "error" in message:
                    raise RuntimeError(f"{method}: {message['error'].get('message')}")
                return message.get("result", {})

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=True)
        if "exceptionDetails" in result:
            raise RuntimeError(result["exceptionDetails"].get("exception", {}).get("description", "script error"))
        return result.get("result", {}).get("value")

    def wait_for(self, expression, timeout):
        # The page the program names in its log may still be on its way: until
        # it is shown, an expression on its elements throws (a null element) or
        # meets a document being replaced. Either counts as "not yet"; the last
        # one is told if the wait runs out.
        deadline = time.monotonic() + timeout
        last = None
        while True:
            try:
                if self.evaluate(expression):
                    return
            except RuntimeError as error:
                last = error
            if time.monotonic() > deadline:
                why = f" (last: {last})" if last else ""
                raise TimeoutError(f"still false after {timeout}s: {expression}{why}")
            time.sleep(0.1)

    def click(self, selector):
        box = self.evaluate(
            "(function(){var e=document.querySelector(%s);if(!e)return null;e.scrollIntoView({block:'center'});"
            "var r=e.getBoundingClientRect();return [r.left+r.width/2,r.top+r.height/2];})()" % json.dumps(selector))
        if not box:
            raise LookupError(f"nothing matches {selector}")
        x, y = box
        for kind in ("mouseMoved", "mousePressed", "mouseReleased"):
            self.call("Input.dispatchMouseEvent", type=kind, x=x, y=y, button="left", clickCount=1)

    def type(self, text):
        self.call("Input.insertText", text=text)

    def key(self, name):
        codes = {"Enter": 13, "Tab": 9, "Escape": 27}
        text = "\r" if name == "Enter" else ""
        for kind in ("keyDown", "keyUp"):
            self.call("Input.dispatchKeyEvent", type=kind, key=name, code=name,
                      windowsVirtualKeyCode=codes.get(name, 0), text=text if kind == "keyDown" else "")

    def screenshot(self, path):
        data = base64.b64decode(self.call("Page.captureScreenshot", format="png")["data"])
        with open(path, "wb") as out:
            out.write(data)
        return distinct_rows(data)


def distinct_rows(png):
    """How many different rows the image's filtered scan lines hold: one
    flat colour leaves at most one per filter type, a drawn page many."""
    width, height, depth, colour = struct.unpack(">IIBB", png[16:26])
    chunks, at = [], 8
    while at < len(png):
        length, kind = struct.unpack(">I4s", png[at:at + 8])
        if kind == b"IDAT":
            chunks.append(png[at + 8:at + 8 + length])
        at += 12 + length
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}.get(colour, 4)
    stride = 1 + (width * channels * depth + 7) // 8
    pixels = zlib.decompress(b"".join(chunks))
    return len({pixels[row * stride + 1:(row + 1) * stride] for row in range(height)})


def run(driver, steps):
    for step in steps:
        if "waitFor" in step:
            driver.wait_for(step["waitFor"], step.get("timeout", 30))
            print(json.dumps({"waitFor": step["waitFor"], "ok": True}), flush=True)
        elif "evaluate" in step:
            print(json.dumps({"value": driver.evaluate(step["evaluate"])}), flush=True)
        elif "click" in step:
            driver.click(step["click"])
            print(json.dumps({"click": step["click"], "ok": True}), flush=True)
        elif "type" in step:
            driver.type(step["type"])
            print(json.dumps({"type": True, "ok": True}), flush=True)
        elif "key" in step:
            driver.key(step["key"])
            print(json.dumps({"key": step["key"], "ok": True}), flush=True)
        elif "screenshot" in step:
            rows = driver.screenshot(step["screenshot"])
            print(json.dumps({"screenshot": step["screenshot"], "ok": True, "rows": rows}), flush=True)
        elif "expect" in step:
            value = driver.evaluate(step["expect"])
            if value != step.get("equals"):
                raise AssertionError(f"{step['expect']} is {value!r}, not {step.get('equals')!r}")
            print(json.dumps({"expect": step["expect"], "ok": True}), flush=True)
        else:
            raise ValueError(f"unknown step {step!r}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--url-prefix", default="")
    parser.add_argument("--steps")
    parser.add_argument("--timeout", type=float, default=60)
    args = parser.parse_args()
    steps = json.load(open(args.steps) if args.steps else sys.stdin)
    try:
        driver = Driver(args.port, args.url_prefix, args.timeout)
    except (ConnectionError, OSError, websocket.WebSocketException) as error:
        print(json.dumps({"error": str(error)}), flush=True)
        return 2
    try:
        run(driver, steps)
    except Exception as error:  # one line for the test to read, then fail
        print(json.dumps({"error": f"{type(error).__name__}: {error}"}), flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
