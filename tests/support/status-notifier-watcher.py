#!/usr/bin/python3
"""A stand-in StatusNotifierWatcher on the session bus of
DBUS_SESSION_BUS_ADDRESS, as a desktop panel runs it: items and hosts register
by method call and are dropped when their connection leaves the bus; the
host signals and IsStatusNotifierHostRegistered follow the hosts. Prints
"ready" once it owns its name, then "host-state <sender> true|false" once it
has answered a read of IsStatusNotifierHostRegistered; runs until killed."""

import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.kde.StatusNotifierWatcher"
PROPERTIES = "org.freedesktop.DBus.Properties"


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.bus = bus
        self.items = {}  # "<sender><path>" -> sender
        self.hosts = {}  # host service -> sender
        bus.add_signal_receiver(self.owner_changed, "NameOwnerChanged", "org.freedesktop.DBus")

    @dbus.service.method(NAME, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender):
        item = sender + service if service.startswith("/") else service
        self.items[item] = sender
        self.StatusNotifierItemRegistered(item)

    @dbus.service.method(NAME, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierHost(self, service, sender):
        self.hosts[service] = sender
        self.StatusNotifierHostRegistered()

    @dbus.service.signal(NAME, signature="s")
    def StatusNotifierItemRegistered(self, item):
        pass

    @dbus.service.signal(NAME, signature="s")
    def StatusNotifierItemUnregistered(self, item):
        pass

    @dbus.service.signal(NAME)
    def StatusNotifierHostRegistered(self):
        pass

    @dbus.service.signal(NAME)
    def StatusNotifierHostUnregistered(self):
        pass

    def owner_changed(self, name, old, new):
        if new:
            return
        for item in [i for i, s in self.items.items() if s == name]:
            del self.items[item]
            self.StatusNotifierItemUnregistered(item)
        for host in [h for h, s in self.hosts.items() if s == name]:
            del self.hosts[host]
            self.StatusNotifierHostUnregistered()

    def values(self):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(bool(self.hosts)),
            "ProtocolVersion": dbus.Int32(0),
        }

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v", sender_keyword="sender")
    def Get(self, interface, name, sender):
        value = self.values()[name]
        if name == "IsStatusNotifierHostRegistered":
            GLib.idle_add(self.tell_host_state_read, sender, bool(value))
        return value

    def tell_host_state_read(self, sender, registered):
        # After the answer has left: a test that reads this line knows that
        # the answer reached the bus before anything it sends next.
        self.bus.flush()
        print("host-state", sender, "true" if registered else "false", flush=True)
        return False

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.values()


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus)
    if bus.request_name(NAME, dbus.bus.NAME_FLAG_DO_NOT_QUEUE) != dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
        sys.exit("the watcher's name is taken")
    print("ready", flush=True)
    GLib.MainLoop().run()
    del watcher


if __name__ == "__main__":
    main()
