#!/usr/bin/python3
"""A Secret Service on the session bus whose default collection does not exist
yet, so that the first write must create it behind a prompt, as a desktop
keyring asks for a new keyring's password. The prompt stays open until a line
"answer" arrives on standard input, or, with --answer-after SECONDS, until the
person it stands for answers that long after it was shown, or, with
--dismiss-after SECONDS, until the person dismisses it (the prompt then ends
as dismissed and no keyring is made); every call of a caller's Dismiss is
reported, whether or not its prompt was still open. With --keep FILE the keyring and its items are read from FILE at
the start and written there on every change, so that a stand-in started
again on the same file is the same keyring, as a restarted daemon is. A line
"forget" drops the default collection again, so that the next write asks once
more. Each event is one line on standard output: "ready", "prompt shown",
"prompt answered", "prompt refused" (by the person), "prompt dismissed" (a
call of Dismiss by the caller), "item stored", "forgotten". Items are kept in memory (and in
--keep's file), unencrypted (the "plain" session only). Sessions are this
process's own: a client still holding the session of a stand-in that ended is
refused, as a restarted keyring daemon refuses it."""
import argparse
import base64
import json
import os
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

BASE = "/org/freedesktop/secrets"
SESSION = "%s/session/%d" % (BASE, os.getpid())
XML = """
<node>
  <interface name="org.freedesktop.Secret.Service">
    <method name="OpenSession">
      <arg direction="in" type="s"/><arg direction="in" type="v"/>
      <arg direction="out" type="v"/><arg direction="out" type="o"/>
    </method>
    <method name="CreateCollection">
      <arg direction="in" type="a{sv}"/><arg direction="in" type="s"/>
      <arg direction="out" type="o"/><arg direction="out" type="o"/>
    </method>
    <method name="SearchItems">
      <arg direction="in" type="a{ss}"/>
      <arg direction="out" type="ao"/><arg direction="out" type="ao"/>
    </method>
    <method name="Unlock">
      <arg direction="in" type="ao"/><arg direction="out" type="ao"/><arg direction="out" type="o"/>
    </method>
    <method name="GetSecrets">
      <arg direction="in" type="ao"/><arg direction="in" type="o"/>
      <arg direction="out" type="a{o(oayays)}"/>
    </method>
    <method name="ReadAlias">
      <arg direction="in" type="s"/><arg direction="out" type="o"/>
    </method>
    <property name="Collections" type="ao" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Collection">
    <method name="CreateItem">
      <arg direction="in" type="a{sv}"/><arg direction="in" type="(oayays)"/><arg direction="in" type="b"/>
      <arg direction="out" type="o"/><arg direction="out" type="o"/>
    </method>
    <property name="Locked" type="b" access="read"/>
    <property name="Label" type="s" access="read"/>
    <property name="Items" type="ao" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Item">
    <method name="Delete"><arg direction="out" type="o"/></method>
    <property name="Locked" type="b" access="read"/>
    <property name="Label" type="s" access="read"/>
    <property name="Attributes" type="a{ss}" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Prompt">
    <method name="Prompt"><arg direction="in" type="s"/></method>
    <method name="Dismiss"/>
    <signal name="Completed"><arg type="b"/><arg type="v"/></signal>
  </interface>
</node>
"""
NODE = Gio.DBusNodeInfo.new_for_xml(XML)
SERVICE, COLLECTION, ITEM, PROMPT = (NODE.lookup_interface("org.freedesktop.Secret." + n)
                                     for n in ("Service", "Collection", "Item", "Prompt"))


def say(line):
    print(line, flush=True)


class Keyring:
    def __init__(self, bus, answer_after=None, dismiss_after=None, keep=None):
        self.bus = bus
        self.answer_after = answer_after
        self.dismiss_after = dismiss_after
        self.keep = keep
        self.collection = None  # made behind the prompt
        self.items = {}  # path -> (attributes, label, secret bytes, content type)
        self.prompts = {}  # path -> collection path it makes once answered
        self.shown = []
        self.count = 0
        bus.register_object(BASE, SERVICE, self.service_call, self.service_property, None)
        if keep and os.path.exists(keep):
            self.load()

    def load(self):
        with open(self.keep) as f:
            kept = json.load(f)
        self.count = kept["count"]
        if kept["collection"]:
            self.collection = kept["collection"]
            self.bus.register_object(self.collection, COLLECTION, self.collection_call, self.collection_property, None)
        for path, (attrs, label, secret, kind) in kept["items"].items():
            self.items[path] = (attrs, label, base64.b64decode(secret), kind)
            self.bus.register_object(path, ITEM, self.item_call, self.item_property, None)

    def save(self):
        if not self.keep:
            return
        items = {p: (a, l, base64.b64encode(s).decode(), c) for p, (a, l, s, c) in self.items.items()}
        with open(self.keep + ".new", "w") as f:
            json.dump({"count": self.count, "collection": self.collection, "items": items}, f)
        os.replace(self.keep + ".new", self.keep)

    def next_path(self, under):
        self.count += 1
        return "%s/%d" % (under, self.count)

    def service_property(self, _bus, _sender, _path, _interface, name):
        if name == "Collections":
            return GLib.Variant("ao", [self.collection] if self.collection else [])
        return None

    def service_call(self, _bus, _sender, _path, _interface, method, params, invocation):
        args = params.unpack()
        if method == "OpenSession":
            if args[0] != "plain":
                invocation.return_dbus_error("org.freedesktop.DBus.Error.NotSupported", "plain sessions only")
                return
            invocation.return_value(GLib.Variant("(vo)", (GLib.Variant("s", ""), SESSION)))
        elif method == "ReadAlias":
            invocation.return_value(GLib.Variant("(o)", (self.collection if self.collection else "/",)))
        elif method == "CreateCollection":
            prompt = self.next_path(BASE + "/prompt")
            self.prompts[prompt] = BASE + "/collection/login"
            self.bus.register_object(prompt, PROMPT, self.prompt_call, None, None)
            invocation.return_value(GLib.Variant("(oo)", ("/", prompt)))
        elif method == "SearchItems":
            wanted = args[0]
            found = [p for p, (attrs, _l, _s, _c) in self.items.items()
                     if all(attrs.get(k) == v for k, v in wanted.items())]
            invocation.return_value(GLib.Variant("(aoao)", (found, [])))
        elif method == "Unlock":
            invocation.return_value(GLib.Variant("(aoo)", (args[0], "/")))
        elif method == "GetSecrets":
            if args[1] != SESSION:
                invocation.return_dbus_error("org.freedesktop.Secret.Error.NoSession", "no such session")
                return
            out = {p: (args[1], b"", self.items[p][2], self.items[p][3]) for p in args[0] if p in self.items}
            invocation.return_value(GLib.Variant("(a{o(oayays)})", (out,)))

    def prompt_call(self, _bus, _sender, path, _interface, method, _params, invocation):
        if method == "Prompt":
            self.shown.append(path)
            say("prompt shown")
            if self.answer_after is not None:
                GLib.timeout_add(int(self.answer_after * 1000), self.answer_later)
            if self.dismiss_after is not None:
                GLib.timeout_add(int(self.dismiss_after * 1000), self.refuse_later, path)
        elif method == "Dismiss":
            say("prompt dismissed")
            if path in self.prompts:
                del self.prompts[path]
                self.complete(path, True, GLib.Variant("s", ""))
        invocation.return_value(None)

    def complete(self, path, dismissed, result):
        self.bus.emit_signal(None, path, "org.freedesktop.Secret.Prompt", "Completed",
                             GLib.Variant("(bv)", (dismissed, result)))

    def answer(self):
        for path in list(self.shown):
            made = self.prompts.pop(path, None)
            if made is None:
                continue
            self.collection = made
            self.bus.register_object(made, COLLECTION, self.collection_call, self.collection_property, None)
            self.complete(path, False, GLib.Variant("o", made))
            self.save()
            say("prompt answered")
        self.shown.clear()

    def answer_later(self):
        self.answer()
        return False

    def refuse_later(self, path):
        if self.prompts.pop(path, None) is not None:
            self.complete(path, True, GLib.Variant("s", ""))
            say("prompt refused")
        return False

    def collection_property(self, _bus, _sender, _path, _interface, name):
        return {"Locked": GLib.Variant("b", False), "Label": GLib.Variant("s", "Login"),
                "Items": GLib.Variant("ao", list(self.items))}.get(name)

    def collection_call(self, _bus, _sender, _path, _interface, method, params, invocation):
        if method != "CreateItem":
            return
        properties, secret, replace = params.unpack()
        if secret[0] != SESSION:
            invocation.return_dbus_error("org.freedesktop.Secret.Error.NoSession", "no such session")
            return
        attrs = properties.get("org.freedesktop.Secret.Item.Attributes", {})
        label = properties.get("org.freedesktop.Secret.Item.Label", "")
        path = None
        if replace:
            for p, (a, _l, _s, _c) in self.items.items():
                if a == attrs:
                    path = p
        if path is None:
            path = self.next_path(self.collection)
            self.bus.register_object(path, ITEM, self.item_call, self.item_property, None)
        self.items[path] = (attrs, label, bytes(secret[2]), secret[3])
        self.save()
        say("item stored")
        invocation.return_value(GLib.Variant("(oo)", (path, "/")))

    def item_property(self, _bus, _sender, path, _interface, name):
        attrs, label, _s, _c = self.items.get(path, ({}, "", b"", ""))
        return {"Locked": GLib.Variant("b", False), "Label": GLib.Variant("s", label),
                "Attributes": GLib.Variant("a{ss}", attrs)}.get(name)

    def item_call(self, _bus, _sender, path, _interface, method, _params, invocation):
        if method == "Delete":
            self.items.pop(path, None)
            self.save()
            invocation.return_value(GLib.Variant("(o)", ("/",)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--answer-after", type=float, metavar="SECONDS")
    parser.add_argument("--dismiss-after", type=float, metavar="SECONDS")
    parser.add_argument("--keep", metavar="FILE")
    args = parser.parse_args()
    loop = GLib.MainLoop()
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    keyring = Keyring(bus, args.answer_after, args.dismiss_after, args.keep)

    def owned(*_):
        say("ready")

    def lost(*_):
        say("name lost")
        loop.quit()

    Gio.bus_own_name_on_connection(bus, "org.freedesktop.secrets", Gio.BusNameOwnerFlags.NONE, owned, lost)

    def line_arrived(stream, _condition):
        line = stream.readline()
        if not line:
            loop.quit()
            return False
        if line.strip() == "answer":
            keyring.answer()
        elif line.strip() == "forget":
            keyring.collection = None
            say("forgotten")
        return True

    GLib.io_add_watch(sys.stdin, GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP, line_arrived)
    loop.run()


if __name__ == "__main__":
    main()
