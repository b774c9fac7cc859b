#!/usr/bin/python3
"""A stand-in for BlueZ's org.bluez on a private bus: one adapter and one knob offering the
knob service, with its write, notify and secure characteristics. Usage:
bluez_standin.py ADDRESS READY_FILE WRITES_FILE [powered]. The knob notifies one frame
(51 4b 02 07) once subscribed; every write's bytes go to WRITES_FILE as a hex line."""
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

SERVICE = "e2070100-aacd-5c29-859f-19fe420c6ed9"
WRITE, NOTIFY, SECURE = (SERVICE.replace("0100", n, 1) for n in ("0101", "0102", "0103"))
PROPS = "org.freedesktop.DBus.Properties"
ADAPTER, DEVICE, CHAR = "org.bluez.Adapter1", "org.bluez.Device1", "org.bluez.GattCharacteristic1"
ADAPTER_PATH = "/org/bluez/hci0"
DEVICE_PATH = ADAPTER_PATH + "/dev_AA_BB_CC_DD_EE_FF"

address, ready_file, writes_file = sys.argv[1:4]
powered = len(sys.argv) < 5 or sys.argv[4] != "off"

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(address)
objects = {}


class Object(dbus.service.Object):
    def __init__(self, path, interface, props):
        super().__init__(bus, path)
        self.path, self.interface, self.props = path, interface, props
        objects[path] = self

    def set(self, name, value):
        self.props[name] = value
        self.PropertiesChanged(self.interface, {name: value}, [])

    @dbus.service.signal(PROPS, signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.props[name]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.props

    @dbus.service.method(PROPS, in_signature="ssv")
    def Set(self, interface, name, value):
        self.set(name, value)


class Root(dbus.service.Object):
    def __init__(self):
        super().__init__(bus, "/")

    @dbus.service.method("org.freedesktop.DBus.ObjectManager", out_signature="a{oa{sa{sv}}}")
    def GetManagedObjects(self):
        return {path: {o.interface: o.props} for path, o in objects.items()}


class Adapter(Object):
    @dbus.service.method(ADAPTER, in_signature="a{sv}")
    def SetDiscoveryFilter(self, filter):
        pass

    @dbus.service.method(ADAPTER)
    def StartDiscovery(self):
        GLib.timeout_add(20, lambda: objects[DEVICE_PATH].set("RSSI", dbus.Int16(-40)) and False)

    @dbus.service.method(ADAPTER)
    def StopDiscovery(self):
        pass


class Device(Object):
    @dbus.service.method(DEVICE)
    def Connect(self):
        self.set("Connected", dbus.Boolean(True))
        GLib.timeout_add(20, lambda: self.set("ServicesResolved", dbus.Boolean(True)) and False)

    @dbus.service.method(DEVICE)
    def Disconnect(self):
        self.set("ServicesResolved", dbus.Boolean(False))
        self.set("Connected", dbus.Boolean(False))


class Characteristic(Object):
    @dbus.service.method(CHAR, in_signature="a{sv}", out_signature="ay")
    def ReadValue(self, options):
        return dbus.ByteArray(b"\x01")

    @dbus.service.method(CHAR)
    def StartNotify(self):
        GLib.timeout_add(50, lambda: self.set("Value", dbus.ByteArray(b"\x51\x4b\x02\x07")) and False)

    @dbus.service.method(CHAR)
    def StopNotify(self):
        pass

    @dbus.service.method(CHAR, in_signature="aya{sv}")
    def WriteValue(self, value, options):
        with open(writes_file, "a") as out:
            out.write(bytes(value).hex() + " " + str(options.get("type", "")) + "\n")


Root()
Adapter(ADAPTER_PATH, ADAPTER, {"Address": "00:11:22:33:44:55", "Powered": dbus.Boolean(powered)})
Device(DEVICE_PATH, DEVICE, {"Address": "AA:BB:CC:DD:EE:FF", "Adapter": dbus.ObjectPath(ADAPTER_PATH),
                             "Connected": dbus.Boolean(False), "ServicesResolved": dbus.Boolean(False),
                             "UUIDs": dbus.Array([SERVICE], signature="s")})
service = DEVICE_PATH + "/service0010"
Characteristic(service + "/char0011", CHAR, {"UUID": WRITE, "Service": dbus.ObjectPath(service), "MTU": dbus.UInt16(49),
                                            "Flags": dbus.Array(["write", "write-without-response"], signature="s")})
Characteristic(service + "/char0013", CHAR, {"UUID": NOTIFY, "Service": dbus.ObjectPath(service), "MTU": dbus.UInt16(49),
                                            "Flags": dbus.Array(["notify"], signature="s")})
Characteristic(service + "/char0015", CHAR, {"UUID": SECURE, "Service": dbus.ObjectPath(service), "MTU": dbus.UInt16(49),
                                            "Flags": dbus.Array(["read", "encrypt-read"], signature="s")})
name = dbus.service.BusName("org.bluez", bus)
with open(ready_file, "w") as ready:
    ready.write("ready\n")
GLib.MainLoop().run()
