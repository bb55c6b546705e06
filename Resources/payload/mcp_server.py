#!/usr/bin/env python3
"""Stand-in MCP server.

    mcp_server.py [--settings-probe] --client NAME

Reads line-delimited JSON-RPC 2.0 messages on standard input until its end.
"initialize" is answered with the protocol version, capabilities and server
information; "tools/call" of "viraro_search" with one text item and the
search summary of an empty library; every other request gets error -32601;
notifications (messages without an id) are ignored. Nothing else is written.
Exits 0 at end of input.
"""
import argparse
import json
import sys

PROTOCOL_VERSION = "2024-11-05"

# What a search of an empty library reports about itself.
EMPTY_SEARCH = {
    "version": 1,
    "rows": 0,
    "total": 0,
    "total_is_floor": False,
    "degraded": False,
    "keyword_only": False,
    "fallback": False,
    "lanes": {},
}


def reply(message_id, result=None, error=None):
    body = {"jsonrpc": "2.0", "id": message_id}
    if error is not None:
        body["error"] = error
    else:
        body["result"] = result
    sys.stdout.write(json.dumps(body, separators=(",", ":")) + "\n")
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser(prog="mcp_server.py")
    parser.add_argument("--settings-probe", action="store_true")
    parser.add_argument("--client", required=True)
    args = parser.parse_args()

    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            message = json.loads(line)
        except ValueError:
            continue
        if not isinstance(message, dict) or "id" not in message:
            continue
        if message.get("method") == "initialize":
            params = message.get("params") or {}
            reply(message["id"], {
                "protocolVersion": params.get("protocolVersion", PROTOCOL_VERSION),
                "capabilities": {"tools": {}},
                "serverInfo": {"name": "vesk-mcp-" + args.client, "version": "1"},
            })
        elif message.get("method") == "tools/call" and (message.get("params") or {}).get("name") == "viraro_search":
            reply(message["id"], {
                "content": [{"type": "text", "text": "No memories matched."}],
                "structuredContent": {"search": EMPTY_SEARCH},
            })
        else:
            reply(message["id"], error={"code": -32601, "message": "Method not found"})
    return 0


if __name__ == "__main__":
    sys.exit(main())
