'''Bluetooth LE additions to the simulated BlueZ (load on top of bluez5 and
sarnavel_bluez with AddTemplate): GattManager1 and LEAdvertisingManager1 on an
adapter, and phones that write to and subscribe to a registered GATT
application, as BlueZ 5.66 does it.

On an adapter (after EnableLe):

  org.bluez.GattManager1.RegisterApplication(o app, a{sv})   reads the app's
      objects (GetManagedObjects) before it answers, as BlueZ does
  org.bluez.GattManager1.UnregisterApplication(o app)
  org.bluez.LEAdvertisingManager1.RegisterAdvertisement(o adv, a{sv})  reads
      the advertisement's properties (GetAll) before it answers
  org.bluez.LEAdvertisingManager1.UnregisterAdvertisement(o adv)

On / (org.bluez.Mock):

  EnableLe(s hci)                     the adapter gains both managers
                                      (InterfacesAdded)
  SetAdvertisingError(s error)        RegisterAdvertisement fails with it
  GetGattApplications() -> a(sos)     sender, adapter, app path
  GetAdvertisements() -> a(ssoa{sv})  sender, adapter, path, properties
  SetLeLink(o device, b authenticated, q mtu)
                                      the phone's LE link: whether its key was
                                      confirmed by a person (MITM), its ATT MTU
  LeWrite(o device, ay value, s type) -> s
                                      the phone writes RX ('request' or
                                      'command'); '' or the error name
  LeSubscribe(o device) -> s          the phone enables TX notifications;
                                      'acquire', 'start' or the error name
  LeUnsubscribe(o device)
  LeNotifications(o device) -> aay    notifications the phone got since the
                                      last call, each cut to its MTU - 3

BlueZ sends a notification of an external characteristic to every subscribed
phone, whichever subscribed first; this simulation does the same.
'''

import os

import dbus
from gi.repository import GLib

from dbusmock import OBJECT_MANAGER_IFACE, mockobject

MOCK_IFACE = 'org.bluez.Mock'
GATT_MANAGER_IFACE = 'org.bluez.GattManager1'
ADV_MANAGER_IFACE = 'org.bluez.LEAdvertisingManager1'
GATT_SERVICE_IFACE = 'org.bluez.GattService1'
GATT_CHRC_IFACE = 'org.bluez.GattCharacteristic1'
ADV_IFACE = 'org.bluez.LEAdvertisement1'
PROPS = dbus.PROPERTIES_IFACE

# The flags BlueZ 5.66 takes (src/gatt-database.c, parse_chrc_flags).
CHRC_FLAGS = {
    'broadcast', 'read', 'write-without-response', 'write', 'notify', 'indicate',
    'authenticated-signed-writes', 'extended-properties', 'reliable-write', 'writable-auxiliaries',
    'encrypt-read', 'encrypt-write', 'encrypt-authenticated-read', 'encrypt-authenticated-write',
    'secure-read', 'secure-write', 'authorize', 'encrypt-notify', 'encrypt-authenticated-notify',
    'secure-notify', 'encrypt-indicate', 'encrypt-authenticated-indicate', 'secure-indicate',
}


def _error(name, text=''):
    return dbus.exceptions.DBusException(text or name, name=name)


def _bluez():
    return mockobject.objects['/org/bluez']


def _state():
    state = mockobject.objects['/']
    # BlueZ forgets an adapter's GATT applications and advertisements with it.
    for key in [k for k, e in state.le_apps.items() if e['adapter'] not in mockobject.objects]:
        _close_notify(state.le_apps.pop(key))
    for key in [k for k, e in state.le_advs.items() if e['adapter'] not in mockobject.objects]:
        del state.le_advs[key]
    return state


def _watch_owner(state, sender):
    # BlueZ drops what a client registered when it leaves the bus.
    if sender in state.le_watches:
        return

    def gone(owner, sender=sender):
        if owner:
            return
        state.le_apps = {k: v for k, v in state.le_apps.items() if k[0] != sender}
        state.le_advs = {k: v for k, v in state.le_advs.items() if k[0] != sender}
        state.le_watches.pop(sender).cancel()

    state.le_watches[sender] = _bluez().connection.watch_name_owner(sender, gone)


@dbus.service.method(GATT_MANAGER_IFACE, in_signature='oa{sv}', out_signature='', sender_keyword='sender',
                     async_callbacks=('ok', 'err'))
def _register_application(adapter, app, _options, sender=None, ok=None, err=None):
    state = _state()
    key = (sender, str(app))
    adapter.log(f'RegisterApplication {app} from {sender}')
    if key in state.le_apps:
        err(_error('org.bluez.Error.AlreadyExists', 'Already Exists'))
        return

    def on_objects(objects):
        services = {}
        chrcs = {}
        for path, ifaces in objects.items():
            if GATT_SERVICE_IFACE in ifaces:
                services[str(path)] = str(ifaces[GATT_SERVICE_IFACE].get('UUID', '')).lower()
            if GATT_CHRC_IFACE in ifaces:
                p = ifaces[GATT_CHRC_IFACE]
                flags = [str(f) for f in p.get('Flags', [])]
                if any(f not in CHRC_FLAGS for f in flags):
                    err(_error('org.bluez.Error.Failed', 'Failed to create entry in database'))
                    return
                chrcs[str(p.get('UUID', '')).lower()] = {
                    'path': str(path), 'service': str(p.get('Service', '')), 'flags': flags,
                    'acquire': 'NotifyAcquired' in p}
        if not services or any(c['service'] not in services for c in chrcs.values()):
            err(_error('org.bluez.Error.Failed', 'No object received'))
            return
        state.le_apps[key] = {'adapter': adapter.path, 'chrcs': chrcs, 'fd': None, 'watch': 0,
                              'notifying': False, 'subscribers': set(), 'signal': None}
        _watch_owner(state, sender)
        ok()

    def on_error(e):
        err(_error('org.bluez.Error.Failed', f'No object received: {e}'))

    adapter.connection.call_async(sender, str(app), OBJECT_MANAGER_IFACE, 'GetManagedObjects', '', [],
                                  reply_handler=on_objects, error_handler=on_error, timeout=10.0)


@dbus.service.method(GATT_MANAGER_IFACE, in_signature='o', out_signature='', sender_keyword='sender')
def _unregister_application(adapter, app, sender=None):
    adapter.log(f'UnregisterApplication {app} from {sender}')
    entry = _state().le_apps.pop((sender, str(app)), None)
    if entry is None:
        raise _error('org.bluez.Error.DoesNotExist', 'Does Not Exist')
    _close_notify(entry)


@dbus.service.method(ADV_MANAGER_IFACE, in_signature='oa{sv}', out_signature='', sender_keyword='sender',
                     async_callbacks=('ok', 'err'))
def _register_advertisement(adapter, adv, _options, sender=None, ok=None, err=None):
    state = _state()
    key = (sender, str(adv))
    adapter.log(f'RegisterAdvertisement {adv} from {sender}')
    if state.le_adv_error:
        err(_error(state.le_adv_error))
        return
    if key in state.le_advs:
        err(_error('org.bluez.Error.AlreadyExists', 'Already Exists'))
        return

    def on_props(props):
        includes = [str(i) for i in props.get('Includes', [])]
        if str(props.get('Type', '')) not in ('peripheral', 'broadcast') or \
                ('LocalName' in props and 'local-name' in includes):
            err(_error('org.bluez.Error.InvalidArguments', 'Invalid arguments in method call'))
            return
        state.le_advs[key] = {'adapter': adapter.path, 'props': dict(props)}
        _watch_owner(state, sender)
        ok()

    def on_error(e):
        err(_error('org.bluez.Error.Failed', f'Failed to parse advertisement: {e}'))

    adapter.connection.call_async(sender, str(adv), PROPS, 'GetAll', 's', [ADV_IFACE],
                                  reply_handler=on_props, error_handler=on_error, timeout=10.0)


@dbus.service.method(ADV_MANAGER_IFACE, in_signature='o', out_signature='', sender_keyword='sender')
def _unregister_advertisement(adapter, adv, sender=None):
    adapter.log(f'UnregisterAdvertisement {adv} from {sender}')
    if _state().le_advs.pop((sender, str(adv)), None) is None:
        raise _error('org.bluez.Error.DoesNotExist', 'Does Not Exist')


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='')
def EnableLe(self, hci):
    adapter = mockobject.objects['/org/bluez/' + hci]
    adapter.methods.setdefault(GATT_MANAGER_IFACE, {})
    adapter.methods[GATT_MANAGER_IFACE]['RegisterApplication'] = ('oa{sv}', '', '', _register_application)
    adapter.methods[GATT_MANAGER_IFACE]['UnregisterApplication'] = ('o', '', '', _unregister_application)
    adapter.methods.setdefault(ADV_MANAGER_IFACE, {})
    adapter.methods[ADV_MANAGER_IFACE]['RegisterAdvertisement'] = ('oa{sv}', '', '', _register_advertisement)
    adapter.methods[ADV_MANAGER_IFACE]['UnregisterAdvertisement'] = ('o', '', '', _unregister_advertisement)
    adv_props = {
        'ActiveInstances': dbus.Byte(0, variant_level=1),
        'SupportedInstances': dbus.Byte(5, variant_level=1),
        'SupportedIncludes': dbus.Array(['tx-power', 'appearance', 'local-name'], signature='s', variant_level=1),
    }
    adapter.props[GATT_MANAGER_IFACE] = {}
    self.EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesAdded', 'oa{sa{sv}}', [
        dbus.ObjectPath(adapter.path),
        dbus.Dictionary({GATT_MANAGER_IFACE: dbus.Dictionary({}, signature='sv')}, signature='sa{sv}')])

    # As BlueZ 5.66: the advertising manager comes a moment later, on its own, once
    # the controller has answered for its advertising features.
    def advertising_manager():
        adapter.props[ADV_MANAGER_IFACE] = adv_props
        self.EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesAdded', 'oa{sa{sv}}', [
            dbus.ObjectPath(adapter.path), dbus.Dictionary({ADV_MANAGER_IFACE: adv_props}, signature='sa{sv}')])
        return False

    GLib.timeout_add(100, advertising_manager)


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='')
def SetAdvertisingError(self, error):
    _state().le_adv_error = str(error)


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='a(sso)')
def GetGattApplications(self):
    return dbus.Array([(s, e['adapter'], dbus.ObjectPath(p)) for (s, p), e in _state().le_apps.items()],
                      signature='(sso)')


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='a(ssoa{sv})')
def GetAdvertisements(self):
    return dbus.Array([(s, e['adapter'], dbus.ObjectPath(p), dbus.Dictionary(e['props'], signature='sv'))
                       for (s, p), e in _state().le_advs.items()], signature='(ssoa{sv})')


def _link(device):
    return _state().le_links.setdefault(str(device), {'auth': True, 'mtu': 23, 'inbox': []})


@dbus.service.method(MOCK_IFACE, in_signature='obq', out_signature='')
def SetLeLink(self, device, authenticated, mtu):
    link = _link(device)
    link['auth'] = bool(authenticated)
    link['mtu'] = int(mtu)


def _the_app():
    apps = list(_state().le_apps.items())
    if not apps:
        raise _error('org.bluez.Mock.NoApplication', 'No GATT application registered')
    return apps[-1]


def _chrc(entry, uuid_prefix):
    for uuid, c in entry['chrcs'].items():
        if uuid.startswith(uuid_prefix):
            return c
    raise _error('org.bluez.Mock.NoCharacteristic', uuid_prefix)


def _options(device):
    link = _link(device)
    return dbus.Dictionary({'device': dbus.ObjectPath(device), 'link': 'LE', 'mtu': dbus.UInt16(link['mtu'])},
                           signature='sv')


@dbus.service.method(MOCK_IFACE, in_signature='oays', out_signature='s', async_callbacks=('ok', 'err'))
def LeWrite(self, device, value, kind, ok=None, err=None):
    (sender, _path), entry = _the_app()
    rx = _chrc(entry, '6e400002')
    link = _link(device)
    if len(value) > link['mtu'] - 3 and kind == 'command':
        ok('org.bluez.Error.InvalidValueLength')
        return
    # BlueZ checks the link's security before the application hears of the write.
    if 'encrypt-authenticated-write' in rx['flags'] and not link['auth']:
        ok('org.bluez.Error.NotAuthorized')
        return
    options = _options(device)
    options['type'] = kind
    self.connection.call_async(sender, rx['path'], GATT_CHRC_IFACE, 'WriteValue', 'aya{sv}',
                               [dbus.Array(value, signature='y'), options],
                               reply_handler=lambda *_: ok(''),
                               error_handler=lambda e: ok(e.get_dbus_name() or 'error'), timeout=10.0)


def _deliver(entry, data):
    for device in entry['subscribers']:
        link = _link(device)
        link['inbox'].append(bytes(data[:max(0, link['mtu'] - 3)]))


def _close_notify(entry):
    if entry['watch']:
        GLib.source_remove(entry['watch'])
        entry['watch'] = 0
    if entry['fd'] is not None:
        os.close(entry['fd'])
        entry['fd'] = None
    if entry['signal'] is not None:
        entry['signal'].remove()
        entry['signal'] = None


@dbus.service.method(MOCK_IFACE, in_signature='o', out_signature='s', async_callbacks=('ok', 'err'))
def LeSubscribe(self, device, ok=None, err=None):
    (sender, _path), entry = _the_app()
    tx = _chrc(entry, '6e400003')
    link = _link(device)
    if 'encrypt-authenticated-notify' in tx['flags'] and not link['auth']:
        ok('org.bluez.Error.NotAuthorized')
        return
    entry['subscribers'].add(str(device))
    if entry['fd'] is not None or entry['notifying']:
        ok('acquire' if entry['fd'] is not None else 'start')
        return

    def start_notify():
        def on_changed(iface, changed, _invalidated):
            if iface == GATT_CHRC_IFACE and 'Value' in changed:
                _deliver(entry, bytes(changed['Value']))
        entry['signal'] = self.connection.add_signal_receiver(
            on_changed, 'PropertiesChanged', PROPS, sender, tx['path'])
        entry['notifying'] = True
        self.connection.call_async(sender, tx['path'], GATT_CHRC_IFACE, 'StartNotify', '', [],
                                   reply_handler=lambda *_: ok('start'),
                                   error_handler=lambda e: ok(e.get_dbus_name()), timeout=10.0)

    if not tx['acquire']:
        start_notify()
        return

    def on_acquired(fd, _mtu):
        entry['fd'] = fd.take()

        def readable(_source, condition):
            try:
                data = os.read(entry['fd'], 512)
            except OSError:
                data = b''
            if not data:
                entry['watch'] = 0
                _close_notify(entry)
                return False
            _deliver(entry, data)
            return True

        entry['watch'] = GLib.io_add_watch(entry['fd'], GLib.IO_IN | GLib.IO_HUP, readable)
        ok('acquire')

    def on_error(e):
        name = e.get_dbus_name() or ''
        # BlueZ gives up on Failed and NoReply, and falls back to StartNotify otherwise.
        if name in ('org.freedesktop.DBus.Error.NoReply', 'org.bluez.Error.Failed'):
            entry['subscribers'].discard(str(device))
            ok(name)
            return
        start_notify()

    self.connection.call_async(sender, tx['path'], GATT_CHRC_IFACE, 'AcquireNotify', 'a{sv}', [_options(device)],
                               reply_handler=on_acquired, error_handler=on_error, timeout=10.0)


@dbus.service.method(MOCK_IFACE, in_signature='o', out_signature='')
def LeUnsubscribe(self, device):
    (sender, _path), entry = _the_app()
    entry['subscribers'].discard(str(device))
    if entry['subscribers']:
        return
    if entry['notifying']:
        entry['notifying'] = False
        tx = _chrc(entry, '6e400003')
        self.connection.call_async(sender, tx['path'], GATT_CHRC_IFACE, 'StopNotify', '', [],
                                   reply_handler=lambda *_: None, error_handler=lambda *_: None)
    _close_notify(entry)


@dbus.service.method(MOCK_IFACE, in_signature='o', out_signature='aay')
def LeNotifications(self, device):
    link = _link(device)
    out = dbus.Array([dbus.ByteArray(b) for b in link['inbox']], signature='ay')
    link['inbox'] = []
    return out


def load(mock, _parameters):
    mock.le_apps = {}
    mock.le_advs = {}
    mock.le_links = {}
    mock.le_watches = {}
    mock.le_adv_error = ''
