"""A stand-in backend (org.freedesktop.impl.portal.GlobalShortcuts) behind
the real xdg-desktop-portal: binds every shortcut it is asked for with its
preferred trigger; Key emits a press or release for the newest session."""

import dbus
from dbusmock import MOCK_IFACE
BUS_NAME = 'org.freedesktop.impl.portal.CorvaneTest'
MAIN_OBJ = '/org/freedesktop/portal/desktop'
MAIN_IFACE = 'org.freedesktop.impl.portal.GlobalShortcuts'
SYSTEM_BUS = False

def load(mock, parameters):
    mock.calls = []
    mock.sessions = []
    mock.AddProperties(MAIN_IFACE, {'version': dbus.UInt32(1)})

def slist(pairs):
    return dbus.Array([dbus.Struct((sid, dbus.Dictionary({'description': sid, 'trigger_description': trig}, signature='sv')))
                       for sid, trig in pairs], signature='(sa{sv})')

@dbus.service.method(MAIN_IFACE, in_signature='oosa{sv}', out_signature='ua{sv}')
def CreateSession(self, handle, session, app_id, options):
    self.calls.append('CreateSession')
    self.sessions.append(str(session))
    pairs = [(str(s), str(p.get('preferred_trigger', ''))) for s, p in options.get('shortcuts', [])]
    res = {'session_handle': dbus.String(session, variant_level=1)}
    if 'shortcuts' in options:
        res['shortcuts'] = dbus.Array(slist(pairs), signature='(sa{sv})', variant_level=1)
    return (dbus.UInt32(0), dbus.Dictionary(res, signature='sv'))

@dbus.service.method(MAIN_IFACE, in_signature='ooa(sa{sv})sa{sv}', out_signature='ua{sv}')
def BindShortcuts(self, handle, session, shortcuts, parent, options):
    self.calls.append('BindShortcuts')
    pairs = [(str(s), str(p.get('preferred_trigger', ''))) for s, p in shortcuts]
    return (dbus.UInt32(0), dbus.Dictionary({'shortcuts': dbus.Array(slist(pairs), signature='(sa{sv})', variant_level=1)}, signature='sv'))

@dbus.service.method(MAIN_IFACE, in_signature='oo', out_signature='ua{sv}')
def ListShortcuts(self, handle, session):
    self.calls.append('ListShortcuts')
    return (dbus.UInt32(0), dbus.Dictionary({'shortcuts': dbus.Array([], signature='(sa{sv})', variant_level=1)}, signature='sv'))

@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='as')
def Calls(self):
    return dbus.Array(self.calls, signature='s')

@dbus.service.method(MOCK_IFACE, in_signature='sb', out_signature='')
def Key(self, shortcut, down):
    m = dbus.lowlevel.SignalMessage(MAIN_OBJ, MAIN_IFACE, 'Activated' if down else 'Deactivated')
    m.append(dbus.ObjectPath(self.sessions[-1]), shortcut, dbus.UInt64(5), dbus.Dictionary({}, signature='sv'), signature='osta{sv}')
    for loc in self.locations:
        loc[0].send_message(m)
