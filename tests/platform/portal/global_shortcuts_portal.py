'''A stand-in for the desktop portal's GlobalShortcuts interface.

Parameters: version (int, default 1); registry (bool: the host registry
exists); require_app_id (bool: CreateSession is refused to a caller that did
not register an app id, as newer portals do).
Control methods on org.freedesktop.DBus.Mock drive what the portal answers
and emit presses, releases and a closed session for the client's session.
'''

import dbus
from dbusmock import MOCK_IFACE

BUS_NAME = 'org.freedesktop.portal.Desktop'
MAIN_OBJ = '/org/freedesktop/portal/desktop'
MAIN_IFACE = 'org.freedesktop.portal.GlobalShortcuts'
REGISTRY_IFACE = 'org.freedesktop.host.portal.Registry'
REQUEST_IFACE = 'org.freedesktop.portal.Request'
SESSION_IFACE = 'org.freedesktop.portal.Session'
SYSTEM_BUS = False


def load(mock, parameters):
    mock.version = int(parameters.get('version', 1))
    mock.registry = bool(parameters.get('registry', False))
    mock.require_app_id = bool(parameters.get('require_app_id', False))
    mock.app_ids = {}
    mock.callers = set()
    mock.calls = []
    mock.sessions = []         # (sender, session path), newest last
    mock.bound = {}            # session path -> {shortcut id: trigger}
    mock.bind_mode = 'all'     # all | first | cancel
    mock.create_mode = 'all'   # version 1: all | none (what CreateSession binds)
    mock.last_asked = []
    mock.AddProperties(MAIN_IFACE, {'version': dbus.UInt32(mock.version)})


def emit(mock, path, iface, name, signature, *args):
    message = dbus.lowlevel.SignalMessage(path, iface, name)
    message.append(signature=signature, *args)
    for location in mock.locations:
        location[0].send_message(message)


def sender_path(sender):
    return sender[1:].replace('.', '_')


def note_call(mock, sender, name):
    mock.calls.append(name)
    mock.callers.add(sender)


def respond(mock, sender, options, code, results):
    path = MAIN_OBJ + '/request/' + sender_path(sender) + '/' + str(options.get('handle_token', 't'))
    emit(mock, path, REQUEST_IFACE, 'Response', 'ua{sv}', dbus.UInt32(code), dbus.Dictionary(results, signature='sv'))
    return dbus.ObjectPath(path)


def shortcut_list(bound):
    return dbus.Array([dbus.Struct((sid, dbus.Dictionary({'description': sid, 'trigger_description': 'Press ' + trig},
                                                          signature='sv')))
                       for sid, trig in sorted(bound.items())], signature='(sa{sv})')


def asked_list(shortcuts):
    return [(str(sid), str(props.get('preferred_trigger', ''))) for sid, props in shortcuts]


@dbus.service.method(REGISTRY_IFACE, in_signature='sa{sv}', out_signature='', sender_keyword='sender')
def Register(self, app_id, options, sender):
    if not self.registry:
        raise dbus.exceptions.DBusException('No such interface', name='org.freedesktop.DBus.Error.UnknownMethod')
    if sender in self.callers:
        raise dbus.exceptions.DBusException('Connection already associated with an application ID',
                                            name='org.freedesktop.portal.Error.Failed')
    self.calls.append('Register')
    self.app_ids[sender] = str(app_id)


@dbus.service.method(MAIN_IFACE, in_signature='a{sv}', out_signature='o', sender_keyword='sender')
def CreateSession(self, options, sender):
    note_call(self, sender, 'CreateSession')
    if self.require_app_id and sender not in self.app_ids:
        raise dbus.exceptions.DBusException('An app id is required', name='org.freedesktop.portal.Error.NotAllowed')
    session = MAIN_OBJ + '/session/' + sender_path(sender) + '/' + str(options['session_handle_token'])
    self.sessions.append((sender, session))
    bound = {}
    if 'shortcuts' in options:
        self.last_asked = asked_list(options['shortcuts'])
        if self.create_mode == 'all':
            bound = dict(self.last_asked)
    self.bound[session] = bound
    # Version 1 portals answer the handle as a string, later ones as an object path.
    handle_type = dbus.String if self.version == 1 else dbus.ObjectPath
    results = {'session_handle': handle_type(session, variant_level=1)}
    if 'shortcuts' in options:
        results['shortcuts'] = dbus.Array(shortcut_list(bound), signature='(sa{sv})', variant_level=1)
    return respond(self, sender, options, 0, results)


@dbus.service.method(MAIN_IFACE, in_signature='oa{sv}', out_signature='o', sender_keyword='sender')
def ListShortcuts(self, session, options, sender):
    note_call(self, sender, 'ListShortcuts')
    bound = self.bound.get(str(session), {})
    return respond(self, sender, options, 0, {'shortcuts': dbus.Array(shortcut_list(bound), signature='(sa{sv})', variant_level=1)})


@dbus.service.method(MAIN_IFACE, in_signature='oa(sa{sv})sa{sv}', out_signature='o', sender_keyword='sender')
def BindShortcuts(self, session, shortcuts, parent_window, options, sender):
    note_call(self, sender, 'BindShortcuts')
    self.last_asked = asked_list(shortcuts)
    if self.bind_mode == 'cancel':
        return respond(self, sender, options, 1, {})
    asked = self.last_asked[:1] if self.bind_mode == 'first' else self.last_asked
    self.bound[str(session)] = dict(asked)
    return respond(self, sender, options, 0,
                   {'shortcuts': dbus.Array(shortcut_list(self.bound[str(session)]), signature='(sa{sv})', variant_level=1)})


@dbus.service.method(MAIN_IFACE, in_signature='soa{sv}', out_signature='', sender_keyword='sender')
def ConfigureShortcuts(self, parent_window, session, options, sender):
    if self.version < 2:
        raise dbus.exceptions.DBusException('No such method', name='org.freedesktop.DBus.Error.UnknownMethod')
    note_call(self, sender, 'ConfigureShortcuts')


# ---- control ----

@dbus.service.method(MOCK_IFACE, in_signature='ss', out_signature='')
def SetMode(self, what, mode):
    setattr(self, str(what), str(mode))


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='as')
def Calls(self):
    return dbus.Array(self.calls, signature='s')


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='as')
def LastAsked(self):
    return dbus.Array([sid + '=' + trig for sid, trig in self.last_asked], signature='s')


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='as')
def Sessions(self):
    return dbus.Array([path for _, path in self.sessions], signature='s')


def latest_session(mock):
    if not mock.sessions:
        raise dbus.exceptions.DBusException('no session yet', name='org.freedesktop.DBus.Mock.NoSession')
    return mock.sessions[-1][1]


@dbus.service.method(MOCK_IFACE, in_signature='sbb', out_signature='')
def Key(self, shortcut, down, foreign):
    '''Activated (down) or Deactivated for the newest session, or for
    another client's session (foreign), broadcast to every client.'''
    session = MAIN_OBJ + '/session/1_999/other' if foreign else latest_session(self)
    emit(self, MAIN_OBJ, MAIN_IFACE, 'Activated' if down else 'Deactivated', 'osta{sv}',
         dbus.ObjectPath(session), shortcut, dbus.UInt64(1000), dbus.Dictionary({}, signature='sv'))


@dbus.service.method(MOCK_IFACE, in_signature='ss', out_signature='')
def Rebind(self, shortcut, trigger):
    '''The user changed a trigger in the desktop's settings.'''
    session = latest_session(self)
    self.bound.setdefault(session, {})[str(shortcut)] = str(trigger)
    emit(self, MAIN_OBJ, MAIN_IFACE, 'ShortcutsChanged', 'oa(sa{sv})', dbus.ObjectPath(session),
         shortcut_list(self.bound[session]))


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='')
def CloseSession(self):
    emit(self, latest_session(self), SESSION_IFACE, 'Closed', 'a{sv}', dbus.Dictionary({}, signature='sv'))
