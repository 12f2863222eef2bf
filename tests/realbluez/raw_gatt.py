#!/usr/bin/python3
"""The LE benchmark's yardstick on the PC's side: a bare GATT service, registered
with BlueZ's own daemon in the test VM, that only notes when lines arrive and
sends lines as notifications. Same link security as the UART service (a bonded
phone with a confirmed code), no other work.

    raw_gatt.py ADAPTER

Prints "registered" once BlueZ took the application. Reads commands on standard
input, one a line:

    notify:N:BYTES:MS   notifies N lines of BYTES bytes (the benchmark's lines,
                        CR LF at the end) to the subscribed phone, cut to its MTU,
                        MS milliseconds between lines (0: as fast as BlueZ takes
                        them)
    report              prints "rx NS,..." (when each line end written to RX
                        arrived) and "tx NS,..." (when each notified line's last
                        chunk went to BlueZ); CLOCK_MONOTONIC nanoseconds
    quit

The write characteristic counts; it never answers with an error. Write commands
come over a socket (AcquireWrite), notifications go over one (AcquireNotify): the
bare link, without a D-Bus call per value.
"""
import os
import socket
import sys
import time

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

from le_phone import CHRC, RAW_RX, RAW_SERVICE, RAW_TX, line
from phone_common import BUS, PROPS

APP = '/test/rawgatt'
SERVICE_IFACE = 'org.bluez.GattService1'


class Characteristic(dbus.service.Object):
    def __init__(self, bus, name, uuid, flags):
        self.path = APP + '/service0/' + name
        self.uuid = uuid
        self.flags = flags
        super().__init__(bus, self.path)

    def properties(self):
        p = {'UUID': self.uuid, 'Service': dbus.ObjectPath(APP + '/service0'),
             'Flags': dbus.Array(self.flags, signature='s')}
        if 'encrypt-authenticated-notify' in self.flags:
            p['NotifyAcquired'] = dbus.Boolean(False)  # notifications over a socket, as the UART service
        else:
            p['WriteAcquired'] = dbus.Boolean(False)  # write commands over a socket: no D-Bus call each
        return p

    @dbus.service.method(PROPS, in_signature='s', out_signature='a{sv}')
    def GetAll(self, iface):
        return self.properties() if iface == CHRC else {}


class Rx(Characteristic):
    def __init__(self, bus):
        super().__init__(bus, 'rx', RAW_RX, ['write', 'write-without-response', 'encrypt-authenticated-write'])
        self.ends = []
        self.sock = None

    def note(self, value):
        self.ends.extend([time.monotonic_ns()] * value.count(b'\n'))

    @dbus.service.method(CHRC, in_signature='aya{sv}', out_signature='')
    def WriteValue(self, value, options):
        self.note(bytes(value))

    @dbus.service.method(CHRC, in_signature='a{sv}', out_signature='hq')
    def AcquireWrite(self, options):
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        ours.setblocking(False)
        self.sock = ours
        GLib.io_add_watch(ours.fileno(), GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP, self.readable)
        fd = dbus.types.UnixFd(theirs.fileno())
        theirs.close()  # the reply holds its own copy
        return fd, dbus.UInt16(max(23, min(int(options.get('mtu', 23)), 515)))

    def readable(self, _fd, _condition):
        while True:
            try:
                value = self.sock.recv(1024)
            except BlockingIOError:
                return True
            except OSError:
                value = b''
            if not value:  # BlueZ closed it: the next write acquires again
                self.sock.close()
                self.sock = None
                return False
            self.note(value)


class Tx(Characteristic):
    def __init__(self, bus):
        super().__init__(bus, 'tx', RAW_TX, ['encrypt-authenticated-notify'])
        self.sock = None
        self.mtu = 23
        self.sent = []

    @dbus.service.method(CHRC, in_signature='a{sv}', out_signature='hq')
    def AcquireNotify(self, options):
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        ours.settimeout(10)  # BlueZ that stops reading ends the run, not hangs it
        self.sock = ours
        self.mtu = max(23, min(int(options.get('mtu', 23)), 515))
        fd = dbus.types.UnixFd(theirs.fileno())
        theirs.close()  # the reply holds its own copy
        return fd, dbus.UInt16(self.mtu)

    def notify(self, count, size, pause_ms):
        if self.sock is None:
            print('notify not subscribed', flush=True)
            return
        chunk = self.mtu - 3
        for i in range(count):
            data = line(i, size)
            for at in range(0, len(data), chunk):
                self.sock.send(data[at:at + chunk])
            self.sent.append(time.monotonic_ns())
            if pause_ms:
                time.sleep(pause_ms / 1000)


class Service(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, APP + '/service0')


class Application(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, APP)
        self.service = Service(bus)
        self.rx = Rx(bus)
        self.tx = Tx(bus)

    @dbus.service.method('org.freedesktop.DBus.ObjectManager', out_signature='a{oa{sa{sv}}}')
    def GetManagedObjects(self):
        return {dbus.ObjectPath(APP + '/service0'): {SERVICE_IFACE: {'UUID': RAW_SERVICE, 'Primary': True}},
                dbus.ObjectPath(self.rx.path): {CHRC: self.rx.properties()},
                dbus.ObjectPath(self.tx.path): {CHRC: self.tx.properties()}}


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 64
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    app = Application(bus)
    loop = GLib.MainLoop()
    outcome = {}

    def registered():
        print('registered', flush=True)

    def failed(e):
        outcome['error'] = e.get_dbus_name()
        loop.quit()

    dbus.Interface(bus.get_object(BUS, '/org/bluez/' + sys.argv[1]), 'org.bluez.GattManager1').RegisterApplication(
        dbus.ObjectPath(APP), {}, reply_handler=registered, error_handler=failed, timeout=30)

    pending = bytearray()

    def perform(words):
        if words[0] == 'notify':
            try:
                app.tx.notify(int(words[1]), int(words[2]), int(words[3]))
            except OSError as e:
                print('notify', e, flush=True)
        elif words[0] == 'report':
            print('rx', ','.join(map(str, app.rx.ends)), flush=True)
            print('tx', ','.join(map(str, app.tx.sent)), flush=True)
        return words[0] != 'quit'

    # Raw reads: several commands may come in one read, and a buffered reader
    # would keep the later ones where the watch cannot see them.
    def command(fd, _condition):
        data = os.read(fd, 4096)
        pending.extend(data)
        while b'\n' in pending:
            text, _, rest = bytes(pending).partition(b'\n')
            pending[:] = rest
            if not perform(text.decode().strip().split(':')):
                loop.quit()
                return False
        if not data:
            loop.quit()
            return False
        return True

    GLib.io_add_watch(sys.stdin.fileno(), GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP, command)
    loop.run()
    if 'error' in outcome:
        print('register', outcome['error'], flush=True)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
