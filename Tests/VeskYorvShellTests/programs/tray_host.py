#!/usr/bin/python3
"""A tray host on the session bus, as a desktop panel is one: it owns
org.kde.StatusNotifierWatcher with a host registered, so that applications
show their tray items there, and reads an item's menu over com.canonical.dbusmenu
the way a panel draws it. Lines on standard input drive it:

  menu           prints the item's menu, one line per entry, then "end":
                 "<depth> <label>|<enabled 0/1>|<toggle type>|<toggle state>|<icon 0/1>"
                 (a separator's label is "---")
  click <label>  chooses the first entry with that label, as a click does

Events are lines on standard output: "ready", "item <service>", "clicked <label>",
"disabled <label>" (an entry a person could not click), "no item", "no entry <label>"."""
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg direction="in" type="s"/></method>
    <method name="RegisterStatusNotifierHost"><arg direction="in" type="s"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""
WATCHER = Gio.DBusNodeInfo.new_for_xml(XML).lookup_interface("org.kde.StatusNotifierWatcher")


def say(line):
    print(line, flush=True)


class Host:
    def __init__(self, bus):
        self.bus = bus
        self.items = []  # (bus name, object path)
        bus.register_object("/StatusNotifierWatcher", WATCHER, self.call, self.prop, None)

    def prop(self, _bus, _sender, _path, _interface, name):
        return {"RegisteredStatusNotifierItems": GLib.Variant("as", [n + p for n, p in self.items]),
                "IsStatusNotifierHostRegistered": GLib.Variant("b", True),
                "ProtocolVersion": GLib.Variant("i", 0)}.get(name)

    def call(self, _bus, sender, _path, _interface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            name = params.unpack()[0]
            path = "/StatusNotifierItem"
            if name.startswith("/"):
                name, path = sender, name
            self.items.append((name, path))
            self.bus.emit_signal(None, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                 "StatusNotifierItemRegistered", GLib.Variant("(s)", (name + path,)))
            say("item " + name)
        invocation.return_value(None)

    def menu_of(self):
        if not self.items:
            return None
        name, path = self.items[-1]
        reply = self.bus.call_sync(name, path, "org.freedesktop.DBus.Properties", "Get",
                                   GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")),
                                   GLib.VariantType("(v)"), Gio.DBusCallFlags.NONE, 10000, None)
        return name, reply.unpack()[0]

    def dbusmenu(self, method, args, reply_type):
        name, menu = self.menu_of()
        return self.bus.call_sync(name, menu, "com.canonical.dbusmenu", method, args,
                                  GLib.VariantType(reply_type) if reply_type else None,
                                  Gio.DBusCallFlags.NONE, 10000, None)

    def entries(self, stay_open=False):
        """The menu as (depth, id, properties), opened as a panel opens it;
        closed again unless the caller goes on to click in it (then it
        closes it, as a panel closes its menu after the click)."""
        self.dbusmenu("AboutToShow", GLib.Variant("(i)", (0,)), "(b)")
        layout = self.dbusmenu("GetLayout", GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))").unpack()[1]
        out = []

        def walk(node, depth):
            ident, props, children = node
            if depth > 0:
                out.append((depth, ident, props))
            for child in children:
                walk(child, depth + 1)

        walk(layout, 0)
        if not stay_open:
            self.close()
        return out

    def close(self):
        self.dbusmenu("Event", GLib.Variant("(isvu)", (0, "closed", GLib.Variant("i", 0), 0)), None)

    def print_menu(self):
        if not self.items:
            say("no item")
            return
        for depth, _ident, props in self.entries():
            label = "---" if props.get("type") == "separator" else props.get("label", "").replace("_", "", 1)
            say("%d %s|%d|%s|%d|%d" % (depth, label, 1 if props.get("enabled", True) else 0,
                                       props.get("toggle-type", ""), props.get("toggle-state", -1),
                                       1 if props.get("icon-data") else 0))
        say("end")

    def click(self, wanted):
        if not self.items:
            say("no item")
            return
        # The click lands while the menu is open, as a person's does: an
        # application may rebuild a closed menu at any moment, and a click on
        # an entry of the menu it replaced would reach nothing.
        try:
            for _depth, ident, props in self.entries(stay_open=True):
                if props.get("label", "").replace("_", "", 1) != wanted:
                    continue
                if not props.get("enabled", True):
                    say("disabled " + wanted)
                    return
                self.dbusmenu("Event", GLib.Variant("(isvu)", (ident, "clicked", GLib.Variant("i", 0), 0)), None)
                say("clicked " + wanted)
                return
            say("no entry " + wanted)
        finally:
            self.close()


def main():
    loop = GLib.MainLoop()
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    host = Host(bus)

    def owned(*_):
        say("ready")

    Gio.bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE, owned, None)

    def line_arrived(stream, _condition):
        line = stream.readline()
        if not line:
            loop.quit()
            return False
        command = line.rstrip("\n")
        try:
            if command == "menu":
                host.print_menu()
            elif command.startswith("click "):
                host.click(command[len("click "):])
        except GLib.Error as error:
            say("error " + error.message)
        return True

    GLib.io_add_watch(sys.stdin, GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP, line_arrived)
    loop.run()


if __name__ == "__main__":
    main()
