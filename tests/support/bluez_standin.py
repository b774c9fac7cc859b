#!/usr/bin/python3
"""A stand-in for BlueZ's org.bluez on a private bus: one adapter and one knob offering the
knob service, with its write, notify and secure characteristics. Usage:
bluez_standin.py ADDRESS READY_FILE WRITES_FILE [OPTION ...]. The knob notifies one frame
(51 4b 02 07) once subscribed; every write's bytes go to WRITES_FILE as a hex line.

Options: "off" (or powered=off) starts the adapter powered off; mtu=N gives the
characteristics that MTU; secure-error=NAME:MESSAGE makes the secure read fail with that
D-Bus error, as BlueZ reports an ATT error or a refused pairing; passkey=N is the passkey
the knob shows for a bond (default 123456); log=FILE records the bonds and removals the
central asks for, one line each: "paired", "pair refused" (the agent's answer was not the
passkey, or it rejected), "no agent", "removed PATH". bond=passkey makes the knob ask for
a bond before its secure characteristic can be read, as a knob that pairs by passkey
does: the read then bonds as BlueZ does, through the desktop's own pairing agent, where
the person types the passkey the knob shows; typed=N is what they type (nothing typed:
the read fails with ATT error 0x05, insufficient authentication).

BlueZ's orders: Adapter1.RemoveDevice takes the device and its characteristics off the bus;
Device1.Pair asks the agent registered with AgentManager1 on /org/bluez for the passkey
(RequestPasskey) and bonds when it is the knob's.

A whole knob: knob=ID (16 hex digits) support=DIR proofs=DIR puts the simulated knob of
DIR/simulated_knob.py (the proofs' module knob_session_proofs.py in the second DIR) behind
the characteristics: every frame it sends is one notification, every write is fed to it.
It then sends nothing by itself but what the commands below ask for, unless session=auto:
then it runs its sessions as a knob does (simulated_knob.KnobSession): once Orskel has set
it up (its secure read answered and its notifications on) it says HELLO, when welcomed it gives its pairing key as
SECRET unless it holds one and proves it with AUTH, and it prints "paired" once the
host's AUTHOK proves the key and "driving" at its first STATE, or "failed WHY"; each
again on every new link.

Commands on standard input, each answered with one line ("ok" unless said): "remove-adapter"
takes the knob, its characteristics and the adapter off the bus, as BlueZ does when the
adapter is unplugged; "typed N" makes N what the person types at the next bond the knob
asks for (as after they read its passkey off it). With a whole knob: "hello" (a HELLO of a knob that is not bound),
"secret" (a new pairing key), "auth" (AUTH with the key offered or held), "input N" (a
turn of N steps), "turn N", "burst N D" and "flood N D" (simulated_knob.turn_command's,
answered "turned <the steps' sum>"), "bt-address" (its Bluetooth address, tagged with the key held), "drop"
(the link drops, as when the knob goes out of range), and "state", answered "welcome R
authok V states N" (the last WELCOME's result, whether the host's AUTHOK proved the key,
the STATEs received)."""
import sys

import dbus
import dbus.mainloop.glib
import dbus.exceptions
import dbus.service
from gi.repository import GLib

SERVICE = "e2070100-aacd-5c29-859f-19fe420c6ed9"
WRITE, NOTIFY, SECURE = (SERVICE.replace("0100", n, 1) for n in ("0101", "0102", "0103"))
PROPS = "org.freedesktop.DBus.Properties"
ADAPTER, DEVICE, CHAR = "org.bluez.Adapter1", "org.bluez.Device1", "org.bluez.GattCharacteristic1"
ADAPTER_PATH = "/org/bluez/hci0"
DEVICE_PATH = ADAPTER_PATH + "/dev_AA_BB_CC_DD_EE_FF"

address, ready_file, writes_file = sys.argv[1:4]
options = dict(arg.split("=", 1) if "=" in arg else ("powered", arg) for arg in sys.argv[4:])
powered = options.get("powered", "on") != "off"
mtu = int(options.get("mtu", "49"))
secure_error = options.get("secure-error", "").split(":", 1) if "secure-error" in options else None
passkey = int(options.get("passkey", "123456"))
bond_first = options.get("bond") == "passkey"
typed = int(options["typed"]) if "typed" in options else None
log_file = options.get("log")
knob = session = None
failure_told = None
set_up = set()  # what Orskel has done of the link's set-up: "secure", "notify"
if "knob" in options:
    sys.path.insert(0, options["support"])
    sys.path.insert(0, options["proofs"])
    import knob_session_proofs  # noqa: E402  (generated from the helper's header)
    import simulated_knob  # noqa: E402

    knob = simulated_knob.SimulatedKnob(bytes.fromhex(options["knob"]), knob_session_proofs)
    session = simulated_knob.KnobSession(knob, by_code=False) if options.get("session") == "auto" else None
    notifying = []
TURNS = ("turn", "burst", "flood")  # simulated_knob.turn_command's
agents = []  # (bus name, object path) of the registered agents, newest last


def log(line):
    if log_file:
        with open(log_file, "a") as out:
            out.write(line + "\n")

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


def set_later(path, name, value, ms=20):
    """Sets a property in a moment, as BlueZ's answers come, unless the object has left the
    bus by then (a device removed meanwhile)."""
    def due():
        if path in objects:
            objects[path].set(name, value)
        return False
    GLib.timeout_add(ms, due)


class Root(dbus.service.Object):
    def __init__(self):
        super().__init__(bus, "/")

    @dbus.service.signal("org.freedesktop.DBus.ObjectManager", signature="oas")
    def InterfacesRemoved(self, path, interfaces):
        pass

    def remove(self, path):
        gone = objects.pop(path)
        gone.remove_from_connection()
        self.InterfacesRemoved(path, [gone.interface])

    @dbus.service.method("org.freedesktop.DBus.ObjectManager", out_signature="a{oa{sa{sv}}}")
    def GetManagedObjects(self):
        return {path: {o.interface: o.props} for path, o in objects.items()}


class AgentManager(dbus.service.Object):
    def __init__(self):
        super().__init__(bus, "/org/bluez")

    @dbus.service.method("org.bluez.AgentManager1", in_signature="os", sender_keyword="sender")
    def RegisterAgent(self, path, capability, sender=None):
        agents.append((sender, path))

    @dbus.service.method("org.bluez.AgentManager1", in_signature="o", sender_keyword="sender")
    def UnregisterAgent(self, path, sender=None):
        if (sender, path) in agents:
            agents.remove((sender, path))


class Adapter(Object):
    @dbus.service.method(ADAPTER, in_signature="o")
    def RemoveDevice(self, path):
        for child in sorted((p for p in objects if p.startswith(path)), key=len, reverse=True):
            root.remove(child)
        log("removed " + path)

    @dbus.service.method(ADAPTER, in_signature="a{sv}")
    def SetDiscoveryFilter(self, filter):
        pass

    @dbus.service.method(ADAPTER)
    def StartDiscovery(self):
        set_later(DEVICE_PATH, "RSSI", dbus.Int16(-40))

    @dbus.service.method(ADAPTER)
    def StopDiscovery(self):
        pass


class Device(Object):
    @dbus.service.method(DEVICE)
    def Connect(self):
        set_up.clear()
        self.set("Connected", dbus.Boolean(True))
        set_later(self.path, "ServicesResolved", dbus.Boolean(True))

    @dbus.service.method(DEVICE, async_callbacks=("done", "failed"))
    def Pair(self, done, failed):
        if not agents:
            log("no agent")
            failed(dbus.exceptions.DBusException("no agent", name="org.bluez.Error.AuthenticationFailed"))
            return
        sender, path = agents[-1]
        agent = dbus.Interface(bus.get_object(sender, path), "org.bluez.Agent1")

        def answered(value):
            if int(value) != passkey:
                log("pair refused")
                failed(dbus.exceptions.DBusException("wrong passkey", name="org.bluez.Error.AuthenticationFailed"))
                return
            self.set("Paired", dbus.Boolean(True))
            log("paired")
            done()

        def rejected(error):
            log("pair refused")
            failed(dbus.exceptions.DBusException(str(error), name="org.bluez.Error.AuthenticationRejected"))

        agent.RequestPasskey(dbus.ObjectPath(self.path), reply_handler=answered, error_handler=rejected)

    @dbus.service.method(DEVICE)
    def Disconnect(self):
        self.set("ServicesResolved", dbus.Boolean(False))
        self.set("Connected", dbus.Boolean(False))


class Characteristic(Object):
    @dbus.service.method(CHAR, in_signature="a{sv}", out_signature="ay")
    def ReadValue(self, options):
        if secure_error is not None and self.props["UUID"] == SECURE:
            raise dbus.exceptions.DBusException(secure_error[1], name=secure_error[0])
        device = objects[DEVICE_PATH]
        if bond_first and self.props["UUID"] == SECURE and not device.props["Paired"]:
            # The read needs an encrypted link: BlueZ bonds first, asking the desktop's
            # agent for the passkey the knob shows.
            if typed != passkey:
                log("pair refused")
                raise dbus.exceptions.DBusException("Operation failed with ATT error: 0x05", name="org.bluez.Error.Failed")
            device.set("Paired", dbus.Boolean(True))
            log("paired")
        if self.props["UUID"] == SECURE:
            link_set_up("secure")
        return dbus.ByteArray(b"\x01")

    @dbus.service.method(CHAR)
    def StartNotify(self):
        if knob is not None:
            notifying.append(self)
            link_set_up("notify")
            return
        set_later(self.path, "Value", dbus.ByteArray(b"\x51\x4b\x02\x07"), 50)

    @dbus.service.method(CHAR)
    def StopNotify(self):
        pass

    @dbus.service.method(CHAR, in_signature="aya{sv}")
    def WriteValue(self, value, options):
        if knob is not None:
            knob.feed(bytes(value), True, 2)
            GLib.idle_add(flush)
            return
        with open(writes_file, "a") as out:
            out.write(bytes(value).hex() + " " + str(options.get("type", "")) + "\n")


root = Root()
manager = AgentManager()
Adapter(ADAPTER_PATH, ADAPTER, {"Address": "00:11:22:33:44:55", "AddressType": "public", "Powered": dbus.Boolean(powered)})
Device(DEVICE_PATH, DEVICE, {"Address": "AA:BB:CC:DD:EE:FF", "Adapter": dbus.ObjectPath(ADAPTER_PATH),
                             "Connected": dbus.Boolean(False), "ServicesResolved": dbus.Boolean(False),
                             "Paired": dbus.Boolean(False),
                             "UUIDs": dbus.Array([SERVICE], signature="s")})
service = DEVICE_PATH + "/service0010"
Characteristic(service + "/char0011", CHAR, {"UUID": WRITE, "Service": dbus.ObjectPath(service), "MTU": dbus.UInt16(mtu),
                                            "Flags": dbus.Array(["write", "write-without-response"], signature="s")})
Characteristic(service + "/char0013", CHAR, {"UUID": NOTIFY, "Service": dbus.ObjectPath(service), "MTU": dbus.UInt16(mtu),
                                            "Flags": dbus.Array(["notify"], signature="s")})
Characteristic(service + "/char0015", CHAR, {"UUID": SECURE, "Service": dbus.ObjectPath(service), "MTU": dbus.UInt16(mtu),
                                            "Flags": dbus.Array(["read", "encrypt-read"], signature="s")})


def flush():
    """The knob's waiting frames, one notification each; a knob that runs its own
    session takes its next step first."""
    global failure_told
    if session is not None:
        try:
            for line in session.step():
                print(line, flush=True)
        except simulated_knob.KnobSessionFailed as failure:
            if str(failure) != failure_told:  # told once
                failure_told = str(failure)
                print("failed %s" % failure, flush=True)
    if knob is not None and notifying:
        for frame in knob.take_outbox():
            notifying[-1].set("Value", dbus.ByteArray(frame))
    return False


def link_set_up(step):
    """Once both steps are done the link is Orskel's: a knob running its own session says
    HELLO, after the answer to the last step has gone out."""
    set_up.add(step)
    if session is not None and set_up == {"secure", "notify"}:
        GLib.idle_add(begin_session)


def begin_session():
    session.begin()
    return flush()


def knob_command(words):
    if words[0] == "hello":
        knob.hello(flags=simulated_knob.CAN_UPDATE | simulated_knob.LISTS_HOSTS)
    elif words[0] == "secret":
        knob.secret()
    elif words[0] == "auth":
        knob.auth()
    elif words[0] == "input":
        knob.input(int(words[1]))
    elif words[0] in TURNS:
        answer = simulated_knob.turn_command(knob, words)
        flush()
        return answer if answer is not None else "unknown command %r" % " ".join(words)
    elif words[0] == "bt-address":
        knob.bt_address(bytes.fromhex(objects[DEVICE_PATH].props["Address"].replace(":", "")))
    elif words[0] == "drop":  # the knob goes out of range for a moment
        objects[DEVICE_PATH].Disconnect()
    elif words[0] == "state":
        return "welcome %s authok %s states %d" % (knob.welcome_result, knob.authok_verified, len(knob.of_type(simulated_knob.STATE)))
    flush()
    return "ok"


def command(source, condition):
    global typed
    line = sys.stdin.readline()
    if not line:  # the input ended: the stand-in leaves the bus
        loop.quit()
        return False
    if knob is not None and line.split() and line.split()[0] in ("hello", "secret", "auth", "input", "bt-address", "drop", "state") + TURNS:
        print(knob_command(line.split()), flush=True)
        return True
    if line.split()[:1] == ["typed"] and len(line.split()) == 2:
        typed = int(line.split()[1])
    elif line.strip() == "remove-adapter":
        # Children first, as BlueZ removes them.
        for path in sorted((p for p in objects if p != ADAPTER_PATH), key=len, reverse=True):
            root.remove(path)
        root.remove(ADAPTER_PATH)
    print("ok", flush=True)
    return True


GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, command)
name = dbus.service.BusName("org.bluez", bus)
with open(ready_file, "w") as ready:
    ready.write("ready\n")
loop = GLib.MainLoop()
loop.run()
