#!/usr/bin/python3
"""A phone that speaks the UART service over Bluetooth LE, on BlueZ's own daemon in
the test VM: what an iPhone app or a Web Bluetooth page does, step by step.

    le_phone.py ADAPTER PC_ADDRESS STEP...

Steps, run in order on one link; each prints "<step> ok" or "<step> <D-Bus error>",
and the first failure ends the run (exit 1):

    find                 LE scan filtered by the UART service's UUID until the PC
                         shows up with it (at most 30 s, twice)
    connect              Device1.Connect, then waits for the services (at most 30 s)
    pair[:CAPABILITY]    Device1.Pair through an agent of the phone that says yes
                         (default capability DisplayYesNo; NoInputNoOutput is "just
                         works")
    subscribe            StartNotify on TX; notifications are kept
    write:HEX[:N]        writes the bytes to RX without response, N bytes a write
                         (default 20); a write that fails fails the step
    request:HEX          one write to RX with response
    expect:HEX[:S]       waits until the notifications so far end with the bytes
                         (at most S seconds, default 30); prints them when not
    notified             prints every notification so far, hex, comma-separated
    disconnect           Device1.Disconnect
    sleep:S

For the LE benchmark (times are CLOCK_MONOTONIC nanoseconds, comma-separated):

    raw                  from here on RX and TX are raw_gatt.py's bare characteristics
                         on the PC (found by connect); the notifications so far are
                         forgotten
    lines:N:BYTES:MS     writes N lines of BYTES bytes (line() below) without
                         response, each in writes of at most the MTU, MS ms between
                         lines; prints "sent TIMES" (each line's first write)
    receive:N[:S]        waits until N line ends were notified since subscribe (at
                         most S seconds, default 120); prints "received TIMES"
"""
import binascii
import sys
import time

import dbus
import dbus.mainloop.glib
import dbus.service

from phone_common import BUS, PROPS, call, dev_path, props, run_until, scan

SERVICE = '6e400001-b5a3-f393-e0a9-e50e24dcca9e'
RX = '6e400002-b5a3-f393-e0a9-e50e24dcca9e'
TX = '6e400003-b5a3-f393-e0a9-e50e24dcca9e'
CHRC = 'org.bluez.GattCharacteristic1'
# The benchmark's bare service (raw_gatt.py).
RAW_SERVICE = 'a5e1b8a0-5b1d-4c36-9e0f-2b8e52c4d001'
RAW_RX = 'a5e1b8a0-5b1d-4c36-9e0f-2b8e52c4d002'
RAW_TX = 'a5e1b8a0-5b1d-4c36-9e0f-2b8e52c4d003'


def line(i, size):
    """The benchmark's line i: "i:xxx...", CR LF at the end, size bytes in all."""
    head = b'%d:' % i
    return head + b'x' * max(0, size - 2 - len(head)) + b'\r\n'


class Agent(dbus.service.Object):
    @dbus.service.method('org.bluez.Agent1', in_signature='ou', out_signature='')
    def RequestConfirmation(self, device, passkey):
        print('phone confirms', passkey, flush=True)

    @dbus.service.method('org.bluez.Agent1', in_signature='o', out_signature='')
    def RequestAuthorization(self, device):
        pass

    @dbus.service.method('org.bluez.Agent1', in_signature='ouq', out_signature='')
    def DisplayPasskey(self, device, passkey, entered):
        pass

    @dbus.service.method('org.bluez.Agent1', in_signature='', out_signature='')
    def Cancel(self):
        pass

    @dbus.service.method('org.bluez.Agent1', in_signature='', out_signature='')
    def Release(self):
        pass


class Phone:
    def __init__(self, bus, adapter, address):
        self.bus = bus
        self.adapter = adapter
        self.path = dev_path(adapter, address)
        self.rx = self.tx = None
        self.raw = {}
        self.notes = []
        self.line_ends = []  # when each notified line end arrived
        self.mtu = 23

    def props(self, path, iface):
        return props(self.bus, path, iface)

    def find(self):
        def seen():
            return SERVICE in [str(u) for u in self.props(self.path, 'org.bluez.Device1').get('UUIDs', [])]

        # On a loaded host the emulated controllers' scan has missed the PC for 30 s:
        # a phone's user scans again.
        if not scan(self.bus, self.adapter, {'Transport': 'le', 'UUIDs': [SERVICE]}, seen, 30, rounds=2):
            raise dbus.DBusException('not found', name='not-found')

    def connect(self):
        dev = dbus.Interface(self.bus.get_object(BUS, self.path), 'org.bluez.Device1')
        call(dev.Connect, timeout=30)
        if not run_until(lambda: self.props(self.path, 'org.bluez.Device1').get('ServicesResolved', False), 30):
            raise dbus.DBusException('services not resolved', name='no-services')
        objects = dbus.Interface(self.bus.get_object(BUS, '/'), 'org.freedesktop.DBus.ObjectManager') \
            .GetManagedObjects(timeout=10)
        for path, ifaces in objects.items():
            if str(path).startswith(self.path + '/') and CHRC in ifaces:
                uuid = str(ifaces[CHRC]['UUID']).lower()
                if uuid == RX:
                    self.rx = str(path)
                    self.mtu = int(ifaces[CHRC].get('MTU', 23))
                elif uuid == TX:
                    self.tx = str(path)
                elif uuid in (RAW_RX, RAW_TX):
                    self.raw[uuid] = str(path)
        if not self.rx or not self.tx:
            raise dbus.DBusException('no UART service', name='no-uart')

    def pair(self, capability):
        Agent(self.bus, '/test/lephone/agent')
        manager = dbus.Interface(self.bus.get_object(BUS, '/org/bluez'), 'org.bluez.AgentManager1')
        manager.RegisterAgent('/test/lephone/agent', capability, timeout=5)
        dev = dbus.Interface(self.bus.get_object(BUS, self.path), 'org.bluez.Device1')
        try:
            call(dev.Pair, timeout=40)
        except dbus.DBusException as e:
            # btvirt's emulated LE link failed a pairing at once, with no agent asked,
            # on a loaded host; a phone's user would try again. Shown, then once more.
            if e.get_dbus_name() != 'org.bluez.Error.AuthenticationFailed':
                raise
            print('pair again after', e.get_dbus_name(), flush=True)
            run_until(lambda: False, 2)
            if not self.props(self.path, 'org.bluez.Device1').get('Connected', False):
                self.connect()
            call(dev.Pair, timeout=40)

    def subscribe(self):
        def changed(iface, values, _invalidated):
            if iface == CHRC and 'Value' in values:
                note = bytes(values['Value'])
                self.notes.append(note)
                self.line_ends.extend([time.monotonic_ns()] * note.count(b'\n'))
        self.bus.add_signal_receiver(changed, 'PropertiesChanged', PROPS, BUS, self.tx)
        call(dbus.Interface(self.bus.get_object(BUS, self.tx), CHRC).StartNotify, timeout=30)

    def write(self, data, size, kind):
        chrc = dbus.Interface(self.bus.get_object(BUS, self.rx), CHRC)
        for at in range(0, len(data), size):
            call(chrc.WriteValue, dbus.Array(data[at:at + size], signature='y'), {'type': kind}, timeout=30)

    def use_raw(self):
        if RAW_RX not in self.raw or RAW_TX not in self.raw:
            raise dbus.DBusException('no raw service', name='no-raw')
        self.rx, self.tx = self.raw[RAW_RX], self.raw[RAW_TX]
        self.notes = []
        self.line_ends = []

    def lines(self, count, size, pause_ms):
        chrc = dbus.Interface(self.bus.get_object(BUS, self.rx), CHRC)
        piece = max(20, self.mtu - 3)
        sent = []
        for i in range(count):
            data = line(i, size)
            sent.append(time.monotonic_ns())
            for at in range(0, len(data), piece):
                call(chrc.WriteValue, dbus.Array(data[at:at + piece], signature='y'), {'type': 'command'}, timeout=30)
            if pause_ms:
                run_until(lambda: False, pause_ms / 1000)
        print('sent', ','.join(map(str, sent)), flush=True)

    def receive(self, count, seconds):
        if not run_until(lambda: len(self.line_ends) >= count, seconds):
            raise dbus.DBusException('got %d lines' % len(self.line_ends), name='not-notified')
        print('received', ','.join(map(str, self.line_ends[:count])), flush=True)

    def expect(self, data, seconds):
        if not run_until(lambda: b''.join(self.notes).endswith(data), seconds):
            raise dbus.DBusException('got ' + self.notified(), name='not-notified')

    def notified(self):
        return ','.join(binascii.hexlify(n).decode() for n in self.notes)


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    if len(sys.argv) < 4:
        print(__doc__, file=sys.stderr)
        return 64
    phone = Phone(bus, sys.argv[1], sys.argv[2])
    for step in sys.argv[3:]:
        name, _, rest = step.partition(':')
        parts = rest.split(':') if rest else []
        try:
            if name == 'find':
                phone.find()
            elif name == 'connect':
                phone.connect()
            elif name == 'pair':
                phone.pair(parts[0] if parts else 'DisplayYesNo')
            elif name == 'subscribe':
                phone.subscribe()
            elif name == 'write':
                phone.write(binascii.unhexlify(parts[0]), int(parts[1]) if len(parts) > 1 else 20, 'command')
            elif name == 'request':
                phone.write(binascii.unhexlify(parts[0]), 512, 'request')
            elif name == 'expect':
                phone.expect(binascii.unhexlify(parts[0]), float(parts[1]) if len(parts) > 1 else 30)
            elif name == 'raw':
                phone.use_raw()
            elif name == 'lines':
                phone.lines(int(parts[0]), int(parts[1]), int(parts[2]))
            elif name == 'receive':
                phone.receive(int(parts[0]), float(parts[1]) if len(parts) > 1 else 120)
            elif name == 'notified':
                print('notified', phone.notified(), flush=True)
                continue
            elif name == 'disconnect':
                call(dbus.Interface(bus.get_object(BUS, phone.path), 'org.bluez.Device1').Disconnect, timeout=10)
            elif name == 'sleep':
                run_until(lambda: False, float(parts[0]))
            else:
                print(step, 'unknown step', flush=True)
                return 64
        except dbus.DBusException as e:
            print(name, e.get_dbus_name(), flush=True)
            return 1
        print(name, 'ok', flush=True)
    return 0


if __name__ == '__main__':
    sys.exit(main())
