#!/usr/bin/python3
"""The phone's side of the real-stack suite, on BlueZ's own daemon in the test VM.

    phone.py agent LOG [--default] [--answer yes|no] [--capability CAP]
        Registers a pairing agent and answers until killed; every call BlueZ makes
        to it is appended to LOG as one line: "<Method> <device path> [<number>]".
        With --default it is BlueZ's default agent: the one a desktop's pairing
        dialog would be, and the one BlueZ asks for the side that did not start a
        pairing (both controllers live in one bluetoothd here).
    phone.py pair ADAPTER ADDRESS [--answer yes|no]
        Finds ADDRESS from ADAPTER (BR/EDR inquiry, at most 20 s) and pairs with it
        through an agent of its own; prints "ok" or the D-Bus error name; exit 0 / 1.
    phone.py find ADAPTER ADDRESS        BR/EDR inquiry from ADAPTER until BlueZ knows
                                         ADDRESS (at most 20 s); exit 0 / 1
    phone.py discoverable ADAPTER on|off
    phone.py alias ADAPTER NAME          the adapter's name as others see it
    phone.py forget ADAPTER ADDRESS      removes the device (and its keys) from ADAPTER
    phone.py disconnect ADAPTER ADDRESS  ends every link of ADAPTER with the device
    phone.py props ADAPTER [ADDRESS]     prints the adapter's (or device's) properties

Each call is bounded; no answer from BlueZ within its limit is an error.
"""
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

from phone_common import BUS, call, dev_path, props, scan

AGENT_IFACE = 'org.bluez.Agent1'


class Agent(dbus.service.Object):
    def __init__(self, bus, path, log, answer):
        super().__init__(bus, path)
        self.log = log
        self.answer = answer

    def note(self, *words):
        if self.log:
            with open(self.log, 'a') as f:
                f.write(' '.join(str(w) for w in words) + '\n')

    def decide(self):
        if self.answer != 'yes':
            raise dbus.DBusException('refused by the phone', name='org.bluez.Error.Rejected')

    @dbus.service.method(AGENT_IFACE, in_signature='', out_signature='')
    def Release(self):
        self.note('Release')

    @dbus.service.method(AGENT_IFACE, in_signature='os', out_signature='')
    def AuthorizeService(self, device, uuid):
        self.note('AuthorizeService', device, uuid)
        self.decide()

    @dbus.service.method(AGENT_IFACE, in_signature='o', out_signature='s')
    def RequestPinCode(self, device):
        self.note('RequestPinCode', device)
        self.decide()
        return '0000'

    @dbus.service.method(AGENT_IFACE, in_signature='o', out_signature='u')
    def RequestPasskey(self, device):
        self.note('RequestPasskey', device)
        self.decide()
        return dbus.UInt32(0)

    @dbus.service.method(AGENT_IFACE, in_signature='ouq', out_signature='')
    def DisplayPasskey(self, device, passkey, entered):
        self.note('DisplayPasskey', device, passkey)

    @dbus.service.method(AGENT_IFACE, in_signature='os', out_signature='')
    def DisplayPinCode(self, device, pincode):
        self.note('DisplayPinCode', device, pincode)

    @dbus.service.method(AGENT_IFACE, in_signature='ou', out_signature='')
    def RequestConfirmation(self, device, passkey):
        self.note('RequestConfirmation', device, passkey)
        self.decide()

    @dbus.service.method(AGENT_IFACE, in_signature='o', out_signature='')
    def RequestAuthorization(self, device):
        self.note('RequestAuthorization', device)
        self.decide()

    @dbus.service.method(AGENT_IFACE, in_signature='', out_signature='')
    def Cancel(self):
        self.note('Cancel')


def option(args, name, default=None):
    if name in args:
        i = args.index(name)
        value = args[i + 1]
        del args[i:i + 2]
        return value
    return default


def flag(args, name):
    if name in args:
        args.remove(name)
        return True
    return False


def register(bus, path, log, answer, capability, default):
    Agent(bus, path, log, answer)
    manager = dbus.Interface(bus.get_object(BUS, '/org/bluez'), 'org.bluez.AgentManager1')
    manager.RegisterAgent(path, capability, timeout=5)
    if default:
        manager.RequestDefaultAgent(path, timeout=5)


def cmd_agent(bus, args):
    answer = option(args, '--answer', 'yes')
    capability = option(args, '--capability', 'DisplayYesNo')
    default = flag(args, '--default')
    register(bus, '/test/phone/agent', args[0], answer, capability, default)
    print('agent ready', flush=True)
    GLib.MainLoop().run()


def known(bus, path):
    return bool(props(bus, path))


def find(bus, adapter, path):
    return known(bus, path) or scan(bus, adapter, {'Transport': 'bredr'}, lambda: known(bus, path), 20)


def cmd_find(bus, args):
    found = find(bus, args[0], dev_path(args[0], args[1]))
    print('found' if found else 'not found')
    return 0 if found else 1


def cmd_pair(bus, args):
    answer = option(args, '--answer', 'yes')
    adapter, address = args[0], args[1]
    register(bus, '/test/phone/pairer', None, answer, 'DisplayYesNo', False)
    path = dev_path(adapter, address)
    if not find(bus, adapter, path):
        print('not found')
        return 1
    try:
        call(dbus.Interface(bus.get_object(BUS, path), 'org.bluez.Device1').Pair, timeout=40)
    except dbus.DBusException as e:
        print(e.get_dbus_name())
        return 1
    print('ok')
    return 0


def cmd_discoverable(bus, args):
    props = dbus.Interface(bus.get_object(BUS, '/org/bluez/' + args[0]), 'org.freedesktop.DBus.Properties')
    on = args[1] == 'on'
    if on:
        props.Set('org.bluez.Adapter1', 'DiscoverableTimeout', dbus.UInt32(0), timeout=5)
    props.Set('org.bluez.Adapter1', 'Discoverable', dbus.Boolean(on), timeout=5)
    return 0


def cmd_disconnect(bus, args):
    try:
        dbus.Interface(bus.get_object(BUS, dev_path(args[0], args[1])), 'org.bluez.Device1').Disconnect(timeout=10)
    except dbus.DBusException as e:
        print(e.get_dbus_name())
    return 0


def cmd_alias(bus, args):
    props = dbus.Interface(bus.get_object(BUS, '/org/bluez/' + args[0]), 'org.freedesktop.DBus.Properties')
    props.Set('org.bluez.Adapter1', 'Alias', dbus.String(args[1]), timeout=5)
    return 0


def cmd_forget(bus, args):
    ad = dbus.Interface(bus.get_object(BUS, '/org/bluez/' + args[0]), 'org.bluez.Adapter1')
    try:
        ad.RemoveDevice(dev_path(args[0], args[1]), timeout=5)
    except dbus.DBusException as e:
        print(e.get_dbus_name())
    return 0


def cmd_props(bus, args):
    if len(args) > 1:
        path, iface = dev_path(args[0], args[1]), 'org.bluez.Device1'
    else:
        path, iface = '/org/bluez/' + args[0], 'org.bluez.Adapter1'
    try:
        props = dbus.Interface(bus.get_object(BUS, path), 'org.freedesktop.DBus.Properties').GetAll(
            iface, timeout=5)
    except dbus.DBusException as e:
        print(e.get_dbus_name())
        return 1
    for key in sorted(props):
        value = props[key]
        if isinstance(value, dbus.Boolean):
            value = 'yes' if value else 'no'
        elif isinstance(value, (list, dbus.Array)):
            value = ','.join(str(v) for v in value)
        print('%s=%s' % (key, value))
    return 0


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    args = sys.argv[1:]
    commands = {'agent': cmd_agent, 'pair': cmd_pair, 'discoverable': cmd_discoverable,
                'forget': cmd_forget, 'disconnect': cmd_disconnect, 'find': cmd_find, 'alias': cmd_alias, 'props': cmd_props}
    if not args or args[0] not in commands:
        print(__doc__, file=sys.stderr)
        return 64
    try:
        return commands[args[0]](bus, args[1:]) or 0
    except dbus.DBusException as e:
        print(e.get_dbus_name())
        return 1


if __name__ == '__main__':
    sys.exit(main())
