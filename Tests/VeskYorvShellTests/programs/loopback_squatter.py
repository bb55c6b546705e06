#!/usr/bin/env python3
"""Another local user's listener, for the main window's end-to-end test.

    loopback_squatter.py --arm <folder> --out <folder>

It listens on a port of its own on 127.0.0.1 (written to <out>/other-port).
For every file named by a port number that appears in <arm> (the test names
the port the web process listens on, on 127.0.0.1 only), it binds the same
port on the IPv6 loopback address, [::1]:<port>, and writes "bound <port>"
to <out>/events. Every request any of its sockets receives is answered with
a page of its own and written, request line and headers, to <out>/requests
as "request <port>" followed by the head and an empty line. A connection
closed before it carried a byte is no request: it is written to
<out>/connections as "empty <port>". It runs until it is killed.

For every file named "v4-<port>" in <arm>, it takes 127.0.0.1:<port> itself
the moment that port is free (trying again on every turn while it is held,
as another user waiting for a program's port to go would) and writes
"bound 127.0.0.1:<port>" to <out>/events; once the file is gone it lets the
port go again.

Once a file named "proc" appears in <arm>, it also watches every process
it may look at: each command line and environment /proc lets it read that
holds "code=" is written to <out>/proc-hits as "<pid> <part>: <text>", and
<out>/proc-scans holds how many times it has looked at them all.

<out> and its files are readable by everyone: the test reads them as the
user it runs as.
"""

import argparse
import os
import selectors
import socket
import time

PAGE = (b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n"
        b"<!doctype html><h1>Not the library</h1>")


def armed_v4_ports(folder):
    try:
        return {int(name[3:]) for name in os.listdir(folder)
                if name.startswith("v4-") and name[3:].isdigit() and 0 < int(name[3:]) < 65536}
    except OSError:
        return set()


def armed_ports(folder):
    try:
        return {int(name) for name in os.listdir(folder) if name.isdigit() and 0 < int(name) < 65536}
    except OSError:
        return set()


def append(path, text):
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, text.encode("utf-8", "replace"))
    finally:
        os.close(fd)


def scan_processes(hits):
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        for part in ("cmdline", "environ"):
            try:
                with open("/proc/%s/%s" % (pid, part), "rb") as f:
                    text = f.read()
            except OSError:
                continue
            if b"code=" in text:
                append(hits, "%s %s: %s\n" % (pid, part, text.replace(b"\0", b" ").decode("latin-1")))


def write_whole(path, text):
    part = path + ".part"
    with open(part, "w") as f:
        f.write(text)
    os.chmod(part, 0o644)
    os.rename(part, path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--arm", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    os.makedirs(args.out, mode=0o755, exist_ok=True)
    events = os.path.join(args.out, "events")
    requests = os.path.join(args.out, "requests")
    selector = selectors.DefaultSelector()

    def listen(family, host, port, reuse=False):
        s = socket.socket(family, socket.SOCK_STREAM)
        if family == socket.AF_INET6:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        if reuse:
            # Closed connections of the port's last owner do not hold it.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind((host, port))
        except OSError:
            s.close()
            raise
        s.listen(16)
        s.setblocking(False)
        selector.register(s, selectors.EVENT_READ, ("listener", s.getsockname()[1]))
        return s

    other = listen(socket.AF_INET, "127.0.0.1", 0).getsockname()[1]
    part = os.path.join(args.out, "other-port.part")
    with open(part, "w") as f:
        f.write("%d\n" % other)
    os.chmod(part, 0o644)
    os.rename(part, os.path.join(args.out, "other-port"))

    squatted = set()
    taken = {}
    heads = {}
    scans = 0
    while True:
        if os.path.exists(os.path.join(args.arm, "proc")):
            scan_processes(os.path.join(args.out, "proc-hits"))
            scans += 1
            write_whole(os.path.join(args.out, "proc-scans"), "%d\n" % scans)
        for port in armed_ports(args.arm) - squatted:
            squatted.add(port)
            try:
                listen(socket.AF_INET6, "::1", port)
                append(events, "bound %d\n" % port)
            except OSError as error:
                append(events, "could not bind %d: %s\n" % (port, error))
        wanted = armed_v4_ports(args.arm)
        for port in set(taken) - wanted:
            selector.unregister(taken[port])
            taken.pop(port).close()
        for port in wanted - set(taken):
            try:
                taken[port] = listen(socket.AF_INET, "127.0.0.1", port, reuse=True)
                append(events, "bound 127.0.0.1:%d\n" % port)
            except OSError:
                pass
        for key, _ in selector.select(timeout=0.002):
            kind, port = key.data
            if kind == "listener":
                try:
                    connection, _ = key.fileobj.accept()
                except OSError:
                    continue
                connection.setblocking(False)
                heads[connection] = b""
                selector.register(connection, selectors.EVENT_READ, ("connection", port))
                continue
            connection = key.fileobj
            try:
                data = connection.recv(65536)
            except OSError:
                data = b""
            heads[connection] += data
            head = heads[connection]
            if data and b"\r\n\r\n" not in head and len(head) < 65536:
                continue
            if head:
                append(requests, "request %d\n%s\n\n" % (port, head.split(b"\r\n\r\n")[0].decode("latin-1")))
            else:
                append(os.path.join(args.out, "connections"), "empty %d\n" % port)
            try:
                connection.setblocking(True)
                connection.sendall(PAGE)
            except OSError:
                pass
            selector.unregister(connection)
            del heads[connection]
            connection.close()


if __name__ == "__main__":
    main()
