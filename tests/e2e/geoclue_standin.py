#!/usr/bin/env python3
"""A stand-in for the location service GeoClue, for real-window tests: it owns the name
org.freedesktop.GeoClue2 on the bus at DBUS_SYSTEM_BUS_ADDRESS (a bus of the test's own) and hands
every client that starts one fixed position:

  geoclue_standin.py LATITUDE LONGITUDE [ACCURACY_M]

It writes one JSON line to standard output for each thing it sees ({"ready": true} once it owns the
name, {"started": PATH, "desktop_id": ID} for each client started) and runs until SIGTERM.
"""
import json
import signal
import sys
import time

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.freedesktop.GeoClue2"
MANAGER = "org.freedesktop.GeoClue2.Manager"
CLIENT = "org.freedesktop.GeoClue2.Client"
LOCATION = "org.freedesktop.GeoClue2.Location"
PROPERTIES = "org.freedesktop.DBus.Properties"


def say(**what):
    print(json.dumps(what), flush=True)


class Properties(dbus.service.Object):
    """An object whose properties are a dict per interface."""

    def __init__(self, bus, path, interface, values):
        super().__init__(bus, path)
        self.interface = interface
        self.values = values

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.values[str(name)]

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.values if str(interface) in (self.interface, "") else {}

    @dbus.service.method(PROPERTIES, in_signature="ssv", out_signature="")
    def Set(self, interface, name, value):
        self.values[str(name)] = value


class Location(Properties):
    def __init__(self, bus, path, lat, lon, accuracy):
        now = time.time()
        super().__init__(bus, path, LOCATION, {
            "Latitude": dbus.Double(lat), "Longitude": dbus.Double(lon), "Accuracy": dbus.Double(accuracy),
            "Altitude": dbus.Double(-1.7976931348623157e308), "Speed": dbus.Double(-1.0),
            "Heading": dbus.Double(-1.0), "Description": dbus.String("stand-in"),
            "Timestamp": dbus.Struct((dbus.UInt64(int(now)), dbus.UInt64(int((now % 1) * 1e6))), signature="tt"),
        })


class Client(Properties):
    def __init__(self, bus, path, service):
        super().__init__(bus, path, CLIENT, {
            "Location": dbus.ObjectPath("/"), "DistanceThreshold": dbus.UInt32(0), "TimeThreshold": dbus.UInt32(0),
            "DesktopId": dbus.String(""), "RequestedAccuracyLevel": dbus.UInt32(0), "Active": dbus.Boolean(False),
        })
        self.service = service

    @dbus.service.method(CLIENT, in_signature="", out_signature="")
    def Start(self):
        self.values["Active"] = dbus.Boolean(True)
        say(started=self._object_path, desktop_id=str(self.values["DesktopId"]))
        GLib.timeout_add(50, self.send)

    @dbus.service.method(CLIENT, in_signature="", out_signature="")
    def Stop(self):
        self.values["Active"] = dbus.Boolean(False)

    def send(self):
        if self.values["Active"]:
            path = self.service.location()
            self.values["Location"] = dbus.ObjectPath(path)
            self.LocationUpdated(dbus.ObjectPath("/"), dbus.ObjectPath(path))
        return False

    @dbus.service.signal(CLIENT, signature="oo")
    def LocationUpdated(self, old, new):
        pass


class Manager(Properties):
    def __init__(self, bus, lat, lon, accuracy):
        super().__init__(bus, "/org/freedesktop/GeoClue2/Manager", MANAGER,
                         {"InUse": dbus.Boolean(False), "AvailableAccuracyLevel": dbus.UInt32(8)})
        self.bus = bus
        self.position = (lat, lon, accuracy)
        self.clients_made = []
        self.positions_made = []

    def location(self):
        path = f"/org/freedesktop/GeoClue2/Location/{len(self.positions_made) + 1}"
        self.positions_made.append(Location(self.bus, path, *self.position))
        return path

    def new_client(self):
        path = f"/org/freedesktop/GeoClue2/Client/{len(self.clients_made) + 1}"
        self.clients_made.append(Client(self.bus, path, self))
        return dbus.ObjectPath(path)

    @dbus.service.method(MANAGER, in_signature="", out_signature="o")
    def GetClient(self):
        return self.new_client()

    @dbus.service.method(MANAGER, in_signature="", out_signature="o")
    def CreateClient(self):
        return self.new_client()

    @dbus.service.method(MANAGER, in_signature="o", out_signature="")
    def DeleteClient(self, path):
        pass

    @dbus.service.method(MANAGER, in_signature="s", out_signature="")
    def AddAgent(self, _id):
        pass


def main():
    lat, lon = float(sys.argv[1]), float(sys.argv[2])
    accuracy = float(sys.argv[3]) if len(sys.argv) > 3 else 25.0
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    manager = Manager(bus, lat, lon, accuracy)
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    say(ready=True)
    loop.run()
    del name, manager
    return 0


if __name__ == "__main__":
    sys.exit(main())
