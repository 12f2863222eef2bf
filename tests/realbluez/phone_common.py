"""What the VM's phone scripts (phone.py, le_phone.py, raw_gatt.py) share: BlueZ's
names, bounded waits on the GLib main loop, and the scan from a phone's adapter
until the PC shows up. Every wait here ends by itself."""
import dbus
from gi.repository import GLib

BUS = 'org.bluez'
PROPS = 'org.freedesktop.DBus.Properties'
DEVICE = 'org.bluez.Device1'


def dev_path(adapter, address):
    return '/org/bluez/%s/dev_%s' % (adapter, address.upper().replace(':', '_'))


def run_until(predicate, seconds):
    """Runs the main loop until predicate() holds (checked every 50 ms), at most
    seconds; whether it held."""
    loop = GLib.MainLoop()
    result = {'ok': predicate()}
    if result['ok']:
        return True

    def poll():
        if predicate():
            result['ok'] = True
            loop.quit()
            return False
        return True

    GLib.timeout_add(50, poll)
    GLib.timeout_add(int(seconds * 1000), loop.quit)
    loop.run()
    return result['ok']


def call(method, *args, timeout=30):
    """Calls a D-Bus method while the main loop runs (BlueZ may call the caller's
    agent meanwhile); its reply, or DBusException named after the error."""
    loop = GLib.MainLoop()
    out = {}

    def ok(*r):
        out['r'] = r
        loop.quit()

    def err(e):
        out['e'] = e.get_dbus_name() or 'error'
        loop.quit()

    method(*args, reply_handler=ok, error_handler=err, timeout=timeout)
    loop.run()
    if 'e' in out:
        raise dbus.DBusException(out['e'], name=out['e'])
    return out['r']


def props(bus, path, iface=DEVICE):
    """The object's properties on iface; empty when BlueZ has no such object."""
    try:
        return dbus.Interface(bus.get_object(BUS, path), PROPS).GetAll(iface, timeout=5)
    except dbus.DBusException:
        return {}


def scan(bus, adapter, discovery_filter, found, seconds, rounds=1):
    """Scans from adapter with discovery_filter until found() holds, at most
    seconds a round; whether it did."""
    ad = dbus.Interface(bus.get_object(BUS, '/org/bluez/' + adapter), 'org.bluez.Adapter1')
    ad.SetDiscoveryFilter(discovery_filter, timeout=5)
    for _ in range(rounds):
        ad.StartDiscovery(timeout=5)
        seen = run_until(found, seconds)
        ad.StopDiscovery(timeout=5)
        if seen:
            return True
    return False
