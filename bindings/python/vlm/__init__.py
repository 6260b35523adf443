"""Python binding of libvlm-client, the client library of the VLM game server.

A thin layer over the library's C interface through ctypes: no compiled extension, nothing but
the standard library and libvlm-client.so.1. For bots, test harnesses and tools:

    import vlm
    c = vlm.Client("127.0.0.1", 39390)
    c.login("name")
    while True:
        for event in c.poll(16):
            if event.type == vlm.JSON:
                print(event.user_id, event.text)

The rules of the C interface hold: poll() waits at most its timeout and does all the work;
Key.generate() and resolve() (which Client() calls for a host name) may block; one client is
used by one thread at a time. Texts from the server are bytes in whatever encoding their sender
used; they are given as str decoded as UTF-8 (undecodable bytes become U+FFFD) and, where a
program needs them exactly, as bytes (Event.text_bytes, User.raw).

The library is found as VLM_CLIENT_LIBRARY names it, else as libvlm-client.so.1 on the system's
library path.
"""

import ctypes
import enum
import ipaddress
import json as _json
import os

__all__ = [
    "CONNECTED", "LOGGED_IN", "STATE", "JSON", "USER_JOINED", "USER_CHANGED", "USER_LEFT",
    "DISCONNECTED", "EventType", "ConnectionState", "Field", "Changed", "Error", "Key", "State",
    "User", "Event", "Client", "StatusQuery", "StatusReply", "resolve", "query_status",
    "library_version", "DEFAULT_PORT",
]

DEFAULT_PORT = 39390
_ABI_MAJOR = 1


def _load_library():
    names = []
    if os.environ.get("VLM_CLIENT_LIBRARY"):
        names.append(os.environ["VLM_CLIENT_LIBRARY"])
    names.append("libvlm-client.so.%d" % _ABI_MAJOR)
    errors = []
    for name in names:
        try:
            return ctypes.CDLL(name)
        except OSError as error:
            errors.append(str(error))
    raise ImportError("cannot load libvlm-client (install libvlm-client1, or set "
                      "VLM_CLIENT_LIBRARY): " + "; ".join(errors))


_lib = _load_library()

_c_int = ctypes.c_int
_c_size = ctypes.c_size_t
_c_ptr = ctypes.c_void_p
_c_str = ctypes.c_char_p


class _State(ctypes.Structure):
    _fields_ = [("a", ctypes.c_int16), ("b", ctypes.c_int16), ("c", ctypes.c_int16),
                ("d", ctypes.c_uint8), ("e", ctypes.c_uint8)]


class _User(ctypes.Structure):
    _fields_ = [("id", ctypes.c_int32), ("revision", ctypes.c_uint32),
                ("online", ctypes.c_int32), ("is_self", ctypes.c_int32),
                ("name", _c_ptr), ("name_length", _c_size),
                ("trip", _c_ptr), ("trip_length", _c_size),
                ("user_text", _c_ptr), ("user_text_length", _c_size),
                ("address", _c_ptr), ("address_length", _c_size),
                ("udp_port", ctypes.c_uint16), ("reserved16", ctypes.c_uint16),
                ("reserved", _c_ptr * 3)]


class _Event(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int32), ("user_id", ctypes.c_int32),
                ("reason", ctypes.c_int32), ("changed", ctypes.c_uint32),
                ("state", _State),
                ("text", _c_ptr), ("text_length", _c_size),
                ("time", _c_ptr), ("time_length", _c_size),
                ("user", _User),
                ("reserved", _c_ptr * 4)]


class _StatusReply(ctypes.Structure):
    _fields_ = [("address", _c_ptr), ("address_length", _c_size),
                ("port", ctypes.c_uint16), ("reserved16", ctypes.c_uint16),
                ("well_formed", ctypes.c_int32), ("round_trip_us", ctypes.c_int64),
                ("name", _c_ptr), ("name_length", _c_size),
                ("version", _c_ptr), ("version_length", _c_size),
                ("count", ctypes.c_int64), ("capacity", ctypes.c_int64),
                ("stage", _c_ptr), ("stage_length", _c_size),
                ("raw", _c_ptr), ("raw_length", _c_size),
                ("reserved", _c_ptr * 4)]


def _declare(name, result, *arguments):
    function = getattr(_lib, name)
    function.restype = result
    function.argtypes = list(arguments)
    return function


_version = _declare("vlm_version", _c_int)
_error_name = _declare("vlm_error_name", _c_str, _c_int)
_last_error = _declare("vlm_last_error", _c_str)
_key_generate = _declare("vlm_key_generate", _c_int, ctypes.c_uint, ctypes.POINTER(_c_ptr))
_key_from_pem = _declare("vlm_key_from_pem", _c_int, _c_str, _c_size, ctypes.POINTER(_c_ptr))
_key_to_pem = _declare("vlm_key_to_pem", _c_int, _c_ptr, _c_ptr, _c_size,
                       ctypes.POINTER(_c_size))
_key_free = _declare("vlm_key_free", None, _c_ptr)
_resolve = _declare("vlm_resolve", _c_int, _c_str, ctypes.c_char_p, _c_size)
_create = _declare("vlm_client_create", _c_int, ctypes.POINTER(_c_ptr))
_free = _declare("vlm_client_free", None, _c_ptr)
_client_error = _declare("vlm_client_error", _c_str, _c_ptr)
_set_option = _declare("vlm_client_set_option", _c_int, _c_ptr, _c_int, ctypes.c_int64)
_connect = _declare("vlm_client_connect", _c_int, _c_ptr, _c_str, ctypes.c_uint16, _c_int)
_login = _declare("vlm_client_login", _c_int, _c_ptr, _c_ptr, _c_str, _c_str, _c_str)
_send_state = _declare("vlm_client_send_state", _c_int, _c_ptr, ctypes.POINTER(_State))
_send_json = _declare("vlm_client_send_json", _c_int, _c_ptr, _c_str, _c_size,
                      ctypes.POINTER(ctypes.c_int32), _c_size)
_set_field = _declare("vlm_client_set_field", _c_int, _c_ptr, _c_int, _c_str)
_close = _declare("vlm_client_close", _c_int, _c_ptr)
_poll = _declare("vlm_client_poll", _c_int, _c_ptr, _c_int, ctypes.POINTER(_Event), _c_size)
_state = _declare("vlm_client_state", _c_int, _c_ptr)
_user_id = _declare("vlm_client_user_id", ctypes.c_int32, _c_ptr)
_fd = _declare("vlm_client_fd", _c_int, _c_ptr)
_users = _declare("vlm_client_users", _c_int, _c_ptr, ctypes.POINTER(_User), _c_size,
                  ctypes.POINTER(_c_size))
_find_user = _declare("vlm_client_find_user", _c_int, _c_ptr, ctypes.c_int32,
                      ctypes.POINTER(_User))
_status_create = _declare("vlm_status_create", _c_int, ctypes.POINTER(_c_ptr))
_status_free = _declare("vlm_status_free", None, _c_ptr)
_status_error = _declare("vlm_status_error", _c_str, _c_ptr)
_status_query = _declare("vlm_status_query", _c_int, _c_ptr, _c_str, ctypes.c_uint16)
_status_poll = _declare("vlm_status_poll", _c_int, _c_ptr, _c_int,
                        ctypes.POINTER(_StatusReply), _c_size)
_status_pending = _declare("vlm_status_pending", _c_int, _c_ptr)

if _version() // 10000 != _ABI_MAJOR:
    raise ImportError("libvlm-client has version %d; this binding needs major version %d"
                      % (_version(), _ABI_MAJOR))


def library_version():
    """The loaded library's version as (major, minor, patch)."""
    number = _version()
    return number // 10000, number // 100 % 100, number % 100


class EventType(enum.IntEnum):
    CONNECTED = 1
    LOGGED_IN = 2
    STATE = 3
    JSON = 4
    USER_JOINED = 5
    USER_CHANGED = 6
    USER_LEFT = 7
    DISCONNECTED = 8


CONNECTED = EventType.CONNECTED
LOGGED_IN = EventType.LOGGED_IN
STATE = EventType.STATE
JSON = EventType.JSON
USER_JOINED = EventType.USER_JOINED
USER_CHANGED = EventType.USER_CHANGED
USER_LEFT = EventType.USER_LEFT
DISCONNECTED = EventType.DISCONNECTED


class ConnectionState(enum.IntEnum):
    IDLE = 0
    CONNECTING = 1
    CONNECTED = 2
    LOGGING_IN = 3
    LOGGED_IN = 4
    CLOSING = 5


class Field(enum.IntEnum):
    NAME = 163
    TRIP = 164
    USER_TEXT = 165


class Changed(enum.IntFlag):
    ONLINE = 1
    NAME = 2
    TRIP = 4
    USER_TEXT = 8
    ADDRESS = 16
    UDP_PORT = 32


_OPTION_TIMEOUT_MS = 1
_OPTION_SEND_LIMIT = 2
_OPTION_UDP_PORT = 3
_CONNECT_ENCRYPT = 1
_E_BUFFER = -10
_E_NOT_FOUND = -11


class Error(Exception):
    """A call the library refused: code is the VLM_E_* number, name its name."""

    def __init__(self, code, message):
        self.code = code
        self.name = _error_name(code).decode()
        super().__init__("%s: %s" % (self.name, message))


def _check(result, message_of):
    if result < 0:
        raise Error(result, (message_of() or b"").decode("utf-8", "replace"))
    return result


def _bytes(pointer, length):
    return ctypes.string_at(pointer, length) if pointer and length else b""


def _text(pointer, length):
    return _bytes(pointer, length).decode("utf-8", "replace")


def _encode(value):
    if value is None:
        return None
    return value if isinstance(value, bytes) else str(value).encode("utf-8")


def resolve(host):
    """A numeric address for host. Blocks while the system resolves a name."""
    buffer = ctypes.create_string_buffer(64)
    _check(_resolve(_encode(host), buffer, len(buffer)), _last_error)
    return buffer.value.decode()


def _numeric(host):
    try:
        ipaddress.ip_address(host.strip("[]"))
        return host
    except ValueError:
        return resolve(host)


class Key:
    """A client's RSA key pair; one key may serve many clients."""

    def __init__(self, handle):
        self._handle = handle

    @classmethod
    def generate(cls, bits=2048):
        """A fresh key. Blocks: from about 50 ms to over a second for 2048 bits."""
        handle = _c_ptr()
        _check(_key_generate(bits, ctypes.byref(handle)), _last_error)
        return cls(handle)

    @classmethod
    def from_pem(cls, pem):
        data = _encode(pem)
        handle = _c_ptr()
        _check(_key_from_pem(data, len(data), ctypes.byref(handle)), _last_error)
        return cls(handle)

    def to_pem(self):
        length = _c_size()
        _key_to_pem(self._handle, None, 0, ctypes.byref(length))
        buffer = ctypes.create_string_buffer(length.value + 1)
        _check(_key_to_pem(self._handle, buffer, len(buffer), ctypes.byref(length)), _last_error)
        return buffer.value.decode()

    def __del__(self):
        if getattr(self, "_handle", None):
            _key_free(self._handle)
            self._handle = None


_default_key = None


def _shared_key():
    # Made on first use and kept for the process: the server takes a key any number of times.
    global _default_key
    if _default_key is None:
        _default_key = Key.generate()
    return _default_key


class State:
    """The five values of a state update; their meaning is the game's."""

    __slots__ = ("a", "b", "c", "d", "e")

    def __init__(self, a=0, b=0, c=0, d=0, e=0):
        self.a, self.b, self.c, self.d, self.e = a, b, c, d, e

    def __iter__(self):
        return iter((self.a, self.b, self.c, self.d, self.e))

    def __eq__(self, other):
        return tuple(self) == tuple(other)

    def __repr__(self):
        return "State(%d, %d, %d, %d, %d)" % tuple(self)


class User:
    """A user of the room. raw holds the texts as the server sent them, as bytes."""

    __slots__ = ("id", "revision", "online", "is_self", "name", "trip", "user_text",
                 "address", "udp_port", "raw")

    def __init__(self, c_user):
        self.id = c_user.id
        self.revision = c_user.revision
        self.online = bool(c_user.online)
        self.is_self = bool(c_user.is_self)
        self.raw = {
            "name": _bytes(c_user.name, c_user.name_length),
            "trip": _bytes(c_user.trip, c_user.trip_length),
            "user_text": _bytes(c_user.user_text, c_user.user_text_length),
            "address": _bytes(c_user.address, c_user.address_length),
        }
        self.name = self.raw["name"].decode("utf-8", "replace")
        self.trip = self.raw["trip"].decode("utf-8", "replace")
        self.user_text = self.raw["user_text"].decode("utf-8", "replace")
        self.address = self.raw["address"].decode("utf-8", "replace")
        self.udp_port = c_user.udp_port

    def __repr__(self):
        return "User(id=%d, name=%r, address=%r, udp_port=%d%s)" % (
            self.id, self.name, self.address, self.udp_port, ", self" if self.is_self else "")


class Event:
    """One event of a poll. type is an EventType; the other attributes as the type gives them:
    user_id (LOGGED_IN: ours; STATE, JSON: the sender; USER_*: the user), state (STATE), text
    (JSON: the message; LOGGED_IN: the stage; DISCONNECTED: why), time (JSON), user (USER_*),
    changed (USER_CHANGED, a Changed flag), reason (DISCONNECTED: 0, or the error name)."""

    __slots__ = ("type", "user_id", "state", "text", "text_bytes", "time", "user", "changed",
                 "reason", "reason_code")

    def __init__(self, c_event):
        self.type = EventType(c_event.type)
        self.user_id = c_event.user_id
        self.state = State(*(getattr(c_event.state, name) for name in "abcde"))
        self.text_bytes = _bytes(c_event.text, c_event.text_length)
        self.text = self.text_bytes.decode("utf-8", "replace")
        self.time = _text(c_event.time, c_event.time_length)
        self.user = User(c_event.user) if self.type in (
            EventType.USER_JOINED, EventType.USER_CHANGED, EventType.USER_LEFT) else None
        self.changed = Changed(c_event.changed)
        self.reason_code = c_event.reason
        self.reason = _error_name(c_event.reason).decode() if c_event.reason else None

    def json(self):
        """The JSON message as Python values (JSON events)."""
        return _json.loads(self.text_bytes)

    def __repr__(self):
        details = {
            EventType.LOGGED_IN: lambda: "user_id=%d, stage=%r" % (self.user_id, self.text),
            EventType.STATE: lambda: "user_id=%d, state=%r" % (self.user_id, self.state),
            EventType.JSON: lambda: "user_id=%d, text=%r" % (self.user_id, self.text),
            EventType.USER_JOINED: lambda: repr(self.user),
            EventType.USER_CHANGED: lambda: "%r, changed=%r" % (self.user, self.changed),
            EventType.USER_LEFT: lambda: repr(self.user),
            EventType.DISCONNECTED: lambda: "reason=%s, text=%r" % (self.reason, self.text),
        }.get(self.type, lambda: "")()
        return "Event(%s%s)" % (self.type.name, ", " + details if details else "")


class Client:
    """One connection to a server.

    Client(host, port) connects at once (a host name is resolved first, which may block);
    Client() makes an unconnected client for connect(). key is the Key to log in with; without
    one the process's shared key is made on the first login (which blocks while it is made).
    send_limit is the server's receive_limit_1 in bytes per second (default 60, the server's
    default), timeout_ms bounds the connect and each login step, udp_port is announced at login.
    """

    def __init__(self, host=None, port=DEFAULT_PORT, encrypted=True, key=None, timeout_ms=None,
                 send_limit=None, udp_port=None):
        handle = _c_ptr()
        _check(_create(ctypes.byref(handle)), _last_error)
        self._handle = handle
        self._key = key
        self._events = (_Event * 64)()
        for option, value in ((_OPTION_TIMEOUT_MS, timeout_ms), (_OPTION_SEND_LIMIT, send_limit),
                              (_OPTION_UDP_PORT, udp_port)):
            if value is not None:
                self._call(_set_option(self._handle, option, int(value)))
        if host is not None:
            self.connect(host, port, encrypted)

    def _message(self):
        return _client_error(self._handle)

    def _call(self, result):
        return _check(result, self._message)

    def connect(self, host, port=DEFAULT_PORT, encrypted=True):
        """Starts connecting; poll() reports CONNECTED or DISCONNECTED."""
        address = _numeric(host)
        self._call(_connect(self._handle, address.encode(), port,
                            _CONNECT_ENCRYPT if encrypted else 0))

    def login(self, name, trip=None, user_text=None, key=None):
        """Logs in once admitted (it may be called right after connecting); poll() reports
        LOGGED_IN or DISCONNECTED."""
        key = key or self._key or _shared_key()
        self._call(_login(self._handle, key._handle, _encode(name), _encode(trip),
                          _encode(user_text)))

    def poll(self, timeout_ms=0, max_events=64):
        """Runs the client for up to timeout_ms (negative: until an event) and returns the
        events that arrived, oldest first."""
        if len(self._events) < max_events:
            self._events = (_Event * max_events)()
        n = self._call(_poll(self._handle, int(timeout_ms), self._events, max_events))
        return [Event(self._events[i]) for i in range(n)]

    def send_state(self, a=0, b=0, c=0, d=0, e=0):
        """A state update to every other user; a State may stand for the five values."""
        values = tuple(a) if isinstance(a, State) else (a, b, c, d, e)
        self._call(_send_state(self._handle, ctypes.byref(_State(*values))))

    def send_json(self, message, to=None):
        """A JSON message (a dict, or its text) to everyone, or privately to the user ids in
        to."""
        if isinstance(message, (bytes, str)):
            data = _encode(message)
        else:
            data = _json.dumps(message, separators=(",", ":"), ensure_ascii=False).encode()
        ids = list(to or [])
        array = (ctypes.c_int32 * len(ids))(*ids) if ids else None
        self._call(_send_json(self._handle, data, len(data), array, len(ids)))

    def set_field(self, field, value):
        self._call(_set_field(self._handle, int(field), _encode(value)))

    def set_name(self, name):
        self.set_field(Field.NAME, name)

    def close(self):
        """Ends the connection after what waits has been sent; poll() reports DISCONNECTED."""
        self._call(_close(self._handle))

    @property
    def state(self):
        return ConnectionState(_state(self._handle))

    @property
    def user_id(self):
        return _user_id(self._handle)

    def fileno(self):
        """The socket, for select(); -1 without a connection."""
        return _fd(self._handle)

    def users(self):
        """The roster, ascending by id."""
        count = _c_size()
        result = _users(self._handle, None, 0, ctypes.byref(count))
        if result != _E_BUFFER:
            self._call(result)
        array = (_User * max(count.value, 1))()
        self._call(_users(self._handle, array, count.value, ctypes.byref(count)))
        return [User(array[i]) for i in range(count.value)]

    def find_user(self, user_id):
        user = _User()
        result = _find_user(self._handle, user_id, ctypes.byref(user))
        if result == _E_NOT_FOUND:
            return None
        self._call(result)
        return User(user)

    def free(self):
        """Closes at once and releases the client; it cannot be used afterwards."""
        if getattr(self, "_handle", None):
            _free(self._handle)
            self._handle = None

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.free()

    def __del__(self):
        self.free()


class StatusReply:
    __slots__ = ("address", "port", "well_formed", "round_trip_us", "name", "version", "count",
                 "capacity", "stage", "raw")

    def __init__(self, reply):
        self.address = _text(reply.address, reply.address_length)
        self.port = reply.port
        self.well_formed = bool(reply.well_formed)
        self.round_trip_us = reply.round_trip_us
        self.name = _text(reply.name, reply.name_length)
        self.version = _text(reply.version, reply.version_length)
        self.count = reply.count
        self.capacity = reply.capacity
        self.stage = _bytes(reply.stage, reply.stage_length)
        self.raw = _bytes(reply.raw, reply.raw_length)

    def __repr__(self):
        return "StatusReply(%s:%d, name=%r, version=%r, %d/%d)" % (
            self.address, self.port, self.name, self.version, self.count, self.capacity)


class StatusQuery:
    """Status queries over UDP to any number of servers; poll() gives the answers."""

    def __init__(self):
        handle = _c_ptr()
        _check(_status_create(ctypes.byref(handle)), _last_error)
        self._handle = handle
        self._replies = (_StatusReply * 64)()

    def _message(self):
        return _status_error(self._handle)

    def query(self, host, port=DEFAULT_PORT):
        _check(_status_query(self._handle, _numeric(host).encode(), port), self._message)

    def poll(self, timeout_ms=0, max_replies=64):
        if len(self._replies) < max_replies:
            self._replies = (_StatusReply * max_replies)()
        n = _check(_status_poll(self._handle, int(timeout_ms), self._replies, max_replies),
                   self._message)
        return [StatusReply(self._replies[i]) for i in range(n)]

    @property
    def pending(self):
        return _status_pending(self._handle)

    def __del__(self):
        if getattr(self, "_handle", None):
            _status_free(self._handle)
            self._handle = None


def query_status(host, port=DEFAULT_PORT, timeout_ms=1000):
    """One server's StatusReply, or None when it does not answer within timeout_ms. Blocks for
    up to timeout_ms."""
    query = StatusQuery()
    query.query(host, port)
    replies = query.poll(timeout_ms)
    return replies[0] if replies else None
