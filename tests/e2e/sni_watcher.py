#!/usr/bin/env python3
"""A stand-in for the desktop's StatusNotifierWatcher, for real-window tests: it owns the name
org.kde.StatusNotifierWatcher on the session bus, takes item registrations and listens to what
items announce. It writes one JSON line to standard output for each thing it sees:
  {"ready": true}                                   it owns the name
  {"registered": SERVICE, "sender": NAME}           an item registered (SERVICE: a path or a name)
  {"signal": MEMBER, "sender": NAME, "path": PATH, "args": [...]}
                                                    an item's signal (NewIcon, NewToolTip, ...)
  {"changed": [PROPERTY, ...], "sender": NAME, "path": PATH}
                                                    an item's PropertiesChanged
It runs until it is sent SIGTERM.
"""
import json
import signal
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
PROPERTIES = "org.freedesktop.DBus.Properties"


def say(**what):
    print(json.dumps(what), flush=True)


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.items = []

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        # A path names an object of the sender; anything else is a bus name.
        full = f"{sender}{service}" if service.startswith("/") else str(service)
        if full not in self.items:
            self.items.append(full)
        say(registered=str(service), sender=str(sender))
        self.StatusNotifierItemRegistered(full)

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    def properties(self):
        return {"RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
                "IsStatusNotifierHostRegistered": dbus.Boolean(True),
                "ProtocolVersion": dbus.Int32(0)}

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.properties()[str(name)]

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.properties()


def plain(value):
    if isinstance(value, (dbus.Array, list, tuple, dbus.Struct)):
        return [plain(v) for v in value]
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Int32, dbus.UInt32, dbus.Int64, dbus.Byte)):
        return int(value)
    return str(value)


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    watcher = Watcher(bus)

    def item_signal(*args, member=None, sender=None, path=None):
        say(signal=str(member), sender=str(sender), path=str(path), args=plain(args))

    def properties_changed(interface, changed, invalidated, sender=None, path=None):
        if interface == ITEM:
            say(changed=sorted(str(k) for k in changed), sender=str(sender), path=str(path))

    bus.add_signal_receiver(item_signal, dbus_interface=ITEM, member_keyword="member", sender_keyword="sender",
                            path_keyword="path")
    bus.add_signal_receiver(properties_changed, dbus_interface=PROPERTIES, signal_name="PropertiesChanged",
                            sender_keyword="sender", path_keyword="path")
    name = dbus.service.BusName(WATCHER, bus, do_not_queue=True)
    say(ready=True)
    loop.run()
    del name, watcher
    return 0


if __name__ == "__main__":
    sys.exit(main())
