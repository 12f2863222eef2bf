'''The simulated BlueZ as it comes up: python-dbusmock's bluez5 template, our
additions (sarnavel_bluez.py) and the templates a test added (parameter
"templates": a list of [path, parameters]), all loaded before the mock serves
its first call.

As bluetoothd: once org.bluez has an owner, its managers answer. (Templates added
over D-Bus after the name was taken would let a client that registers at once,
as ours does when BlueZ comes back, reach bluez5's stubs first.) Adapters and
devices are added afterwards, as bluetoothd adds its controllers.
'''

import os

from dbusmock import mockobject

BUS_NAME = 'org.bluez'
MAIN_OBJ = '/'
MAIN_IFACE = 'org.bluez.Mock'
SYSTEM_BUS = True
IS_OBJECT_MANAGER = True

HERE = os.path.dirname(os.path.abspath(__file__))


def load(mock, parameters):
    mockobject.objects['/'] = mock
    mock.AddTemplate('bluez5', {})
    mock.AddTemplate(os.path.join(HERE, 'sarnavel_bluez.py'), {})
    for path, params in parameters.get('templates', []):
        mock.AddTemplate(path, params)
