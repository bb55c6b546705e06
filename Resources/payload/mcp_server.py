#!/usr/bin/env python3
"""Stand-in MCP server.

    mcp_server.py [--settings-probe] --client NAME

Reads line-delimited JSON-RPC 2.0 messages on standard input until its end.
"initialize" is answered with the protocol version, capabilities and server
information; "ping" with an empty result; "tools/list" with the one tool,
"viraro_search", its description and the JSON Schema of its arguments;
"tools/call" of "viraro_search" with one text item and the search summary of
an empty library. A call of another tool, or with arguments the schema does
not allow, gets error -32602; a method this server does not have gets
-32601; a line that is not JSON gets -32700. Notifications (messages
without an id) are ignored. Nothing else is written. Exits 0 at end of
input.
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


SEARCH_TOOL = {
    "name": "viraro_search",
    "description": "Searches the saved coding sessions in this library and answers the best matches, "
                   "with a summary of how many there are.",
    "inputSchema": {
        "type": "object",
        "properties": {
            "query": {"type": "string", "minLength": 1, "description": "What to look for."},
            "limit": {"type": "integer", "minimum": 1, "maximum": 100,
                      "description": "At most this many results (10 when left out)."},
        },
        "required": ["query"],
        "additionalProperties": False,
    },
}


def invalid(message):
    return {"code": -32602, "message": "Invalid params: " + message}


def search_arguments_problem(arguments):
    """What is wrong with a viraro_search call's arguments, or None."""
    if not isinstance(arguments, dict):
        return "the arguments must be an object"
    extra = sorted(set(arguments) - set(SEARCH_TOOL["inputSchema"]["properties"]))
    if extra:
        return "unknown argument " + extra[0]
    query = arguments.get("query")
    if not isinstance(query, str) or not query:
        return "query must be a non-empty string"
    limit = arguments.get("limit", 10)
    if isinstance(limit, bool) or not isinstance(limit, int) or not 1 <= limit <= 100:
        return "limit must be a whole number from 1 to 100"
    return None


def answer(message, client):
    """The result or the error for one request."""
    method = message.get("method")
    params = message.get("params")
    if not isinstance(params, dict):
        params = {}
    if method == "initialize":
        version = params.get("protocolVersion")
        return {
            "protocolVersion": version if isinstance(version, str) else PROTOCOL_VERSION,
            "capabilities": {"tools": {}},
            "serverInfo": {"name": "vesk-mcp-" + client, "version": "1"},
        }, None
    if method == "ping":
        return {}, None
    if method == "tools/list":
        return {"tools": [SEARCH_TOOL]}, None
    if method == "tools/call":
        if params.get("name") != SEARCH_TOOL["name"]:
            return None, invalid("no tool named %s" % json.dumps(params.get("name")))
        problem = search_arguments_problem(params.get("arguments", {}))
        if problem:
            return None, invalid(problem)
        return {
            "content": [{"type": "text", "text": "No memories matched."}],
            "structuredContent": {"search": EMPTY_SEARCH},
        }, None
    return None, {"code": -32601, "message": "Method not found"}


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
            reply(None, error={"code": -32700, "message": "Parse error"})
            continue
        if not isinstance(message, dict) or "id" not in message:
            continue
        result, error = answer(message, args.client)
        reply(message["id"], result, error)
    return 0


if __name__ == "__main__":
    sys.exit(main())
