"""korvic for Python: the C interface of libkorvic through ctypes.

Every call of korvic.h is declared with its argument and result types. Texts go in as
str (UTF-8) or bytes; data goes in and comes out as bytes. A failing call raises
KorvicError with the code and the library's last-error text; results that are not
failures (a channel index, a count of bytes, an exit status) are returned.

The library is looked up as $KORVIC_LIBRARY, then libkorvic.so.1 and libkorvic.so on the
system's search path (LD_LIBRARY_PATH, the linker cache).

    import korvic
    korvic.connect("host.example", 22, pin="SHA256:...")
    korvic.auth_key("me", open("id_ed25519").read())
    status, out, err = korvic.run("uname -a")
    korvic.disconnect()

Channel indexes: the open calls return an int 0..7; this module checks it and passes it on
as the unsigned the other calls take. Reads take the size of the buffer to use (a count of
bytes, the library fills at most that much) and return the bytes read.
"""
import ctypes
import os

__all__ = ["KorvicError", "lib"]


class KorvicError(Exception):
    """A failed call: code is the negative result, message the last-error text."""

    def __init__(self, code, message):
        super().__init__(f"{message} ({code})")
        self.code = code
        self.message = message


def _load():
    names = [os.environ.get("KORVIC_LIBRARY"), "libkorvic.so.1", "libkorvic.so"]
    errors = []
    for name in names:
        if not name:
            continue
        try:
            return ctypes.CDLL(name)
        except OSError as e:
            errors.append(str(e))
    raise OSError("korvic: cannot load libkorvic: " + "; ".join(errors))


lib = _load()
_c_int, _c_uint, _c_char_p, _c_u8p = ctypes.c_int, ctypes.c_uint, ctypes.c_char_p, ctypes.POINTER(ctypes.c_uint8)
_c_intp = ctypes.POINTER(ctypes.c_int)
_c_sess = ctypes.c_void_p

# name: (result type, argument types); every exported call of korvic.h.
_SIGNATURES = {
    "korvic_version": (_c_int, [_c_intp, _c_intp, _c_intp]),
    "korvic_version_string": (_c_char_p, []),
    "korvic_last_error": (_c_char_p, []),
    "korvic_host_fingerprint": (_c_char_p, []),
    "korvic_negotiated": (_c_char_p, []),
    "korvic_server_message": (_c_char_p, []),
    "korvic_is_connected": (_c_int, []),
    "korvic_read_only": (_c_int, []),
    "korvic_set_timeouts": (_c_int, [_c_int, _c_int, _c_int]),
    "korvic_keepalive": (_c_int, [ctypes.c_uint32]),
    "korvic_connect": (_c_int, [_c_char_p, _c_int, _c_char_p, _c_int]),
    "korvic_disconnect": (None, []),
    "korvic_reconnect": (_c_int, [_c_int]),
    "korvic_forget_credentials": (None, []),
    "korvic_auth_password": (_c_int, [_c_char_p, _c_char_p]),
    "korvic_auth_keyboard_interactive": (_c_int, [_c_char_p, _c_char_p]),
    "korvic_auth_key": (_c_int, [_c_char_p, _c_char_p, _c_char_p]),
    "korvic_channel_open": (_c_int, []),
    "korvic_subsystem_open": (_c_int, [_c_char_p]),
    "korvic_channel_close": (None, [_c_uint]),
    "korvic_channel_read": (_c_int, [_c_uint, _c_u8p, _c_int, _c_int]),
    "korvic_channel_write": (_c_int, [_c_uint, _c_u8p, _c_int]),
    "korvic_exec": (_c_int, [_c_uint, _c_char_p, _c_int, _c_int]),
    "korvic_exec_argv": (_c_int, [_c_int, ctypes.POINTER(_c_char_p), _c_int, _c_int, _c_int]),
    "korvic_exec_argv_quote": (_c_int, [_c_char_p, ctypes.c_char_p, _c_int]),
    "korvic_exec_stdout": (_c_char_p, []),
    "korvic_exec_stderr": (_c_char_p, []),
    "korvic_exec_open": (_c_int, [_c_char_p]),
    "korvic_shell_open": (_c_int, [_c_char_p, _c_int, _c_int]),
    "korvic_tcpip_open": (_c_int, [_c_char_p, _c_int]),
    "korvic_channel_read_stderr": (_c_int, [_c_uint, _c_u8p, _c_int, _c_int]),
    "korvic_channel_send_eof": (_c_int, [_c_uint]),
    "korvic_channel_exit_status": (_c_int, [_c_uint]),
    "korvic_channel_queued": (_c_int, [_c_uint]),
    "korvic_channel_window_change": (_c_int, [_c_uint, _c_int, _c_int]),
    "korvic_selftest": (_c_int, []),
    # sessions: the session is an opaque pointer
    "korvic_session_new": (_c_sess, []),
    "korvic_session_free": (None, [_c_sess]),
    "korvic_default_session": (_c_sess, []),
    "korvic_s_last_error": (_c_int, [_c_sess, ctypes.c_char_p, _c_int]),
    "korvic_s_connect_fd": (_c_int, [_c_sess, _c_int, _c_char_p, _c_int]),
    "korvic_s_connect_via": (_c_int, [_c_sess, _c_sess, _c_char_p, _c_int, _c_char_p, _c_int]),
    "korvic_s_set_blocking": (_c_int, [_c_sess, _c_int]),
    "korvic_s_fd": (_c_int, [_c_sess]),
    "korvic_s_events": (_c_int, [_c_sess]),
    "korvic_s_timeout": (_c_int, [_c_sess]),
    "korvic_s_process": (_c_int, [_c_sess]),
    "korvic_test_skip_kex": (None, [_c_int, _c_char_p]),
    "korvic_test_set_keys": (None, [_c_uint, _c_int, _c_u8p]),
}
# korvic_s_NAME: korvic_NAME's signature with the session first.
for _name in ("host_fingerprint", "negotiated", "server_message", "is_connected", "set_timeouts", "keepalive",
              "connect", "disconnect", "reconnect", "forget_credentials", "auth_password",
              "auth_keyboard_interactive", "auth_key", "channel_open", "subsystem_open", "channel_close",
              "channel_read", "channel_write", "exec", "exec_argv", "exec_stdout", "exec_stderr", "exec_open",
              "shell_open", "tcpip_open", "channel_read_stderr", "channel_send_eof", "channel_queued",
              "channel_exit_status", "channel_window_change"):
    _res, _args = _SIGNATURES["korvic_" + _name]
    _SIGNATURES["korvic_s_" + _name] = (_res, [_c_sess] + _args)
for _name, (_res, _args) in _SIGNATURES.items():
    _f = getattr(lib, _name)
    _f.restype = _res
    _f.argtypes = _args


def _text(s):
    """str or bytes (or None) as the bytes of a NUL-terminated C text."""
    if s is None or isinstance(s, bytes):
        return s
    return s.encode("utf-8")


def _check(rc):
    if rc < 0:
        raise KorvicError(rc, last_error())
    return rc


def _index(chan):
    if not isinstance(chan, int) or not 0 <= chan <= 7:
        raise ValueError(f"korvic: channel index must be 0..7, got {chan!r}")
    return chan


def _str(p):
    return (p or b"").decode("utf-8", "replace")


# ---- Version, status and configuration ----

def version():
    """(major, minor, patch)."""
    a, b, c = _c_int(), _c_int(), _c_int()
    _check(lib.korvic_version(ctypes.byref(a), ctypes.byref(b), ctypes.byref(c)))
    return a.value, b.value, c.value


def version_string():
    return _str(lib.korvic_version_string())


def last_error():
    """The calling thread's last failure message."""
    return _str(lib.korvic_last_error())


def host_fingerprint():
    return _str(lib.korvic_host_fingerprint())


def negotiated():
    return _str(lib.korvic_negotiated())


def server_message():
    return _str(lib.korvic_server_message())


def is_connected():
    return lib.korvic_is_connected() == 1


def read_only():
    return lib.korvic_read_only()


def set_timeouts(connect_ms=0, io_ms=0, reserved_ms=0):
    _check(lib.korvic_set_timeouts(connect_ms, io_ms, reserved_ms))


def keepalive(seconds):
    _check(lib.korvic_keepalive(seconds))


def selftest():
    _check(lib.korvic_selftest())


# ---- Session and authentication ----

def connect(host, port=22, pin=None, timeout_ms=0):
    """Connects and checks the host key against pin ("SHA256:...", or None for any key)."""
    _check(lib.korvic_connect(_text(host), port, _text(pin), timeout_ms))


def disconnect():
    lib.korvic_disconnect()


def reconnect(timeout_ms=0):
    _check(lib.korvic_reconnect(timeout_ms))


def forget_credentials():
    lib.korvic_forget_credentials()


def auth_password(user, password):
    _check(lib.korvic_auth_password(_text(user), _text(password)))


def auth_keyboard_interactive(user, answer):
    _check(lib.korvic_auth_keyboard_interactive(_text(user), _text(answer)))


def auth_key(user, key_text, passphrase=None):
    """key_text: the text of an OpenSSH private key file (str or bytes)."""
    _check(lib.korvic_auth_key(_text(user), _text(key_text), _text(passphrase)))


# ---- Channels ----

def channel_open():
    return _check(lib.korvic_channel_open())


def subsystem_open(name):
    return _check(lib.korvic_subsystem_open(_text(name)))


def channel_close(chan):
    lib.korvic_channel_close(_index(chan))


def _read(fn, chan, size, timeout_ms):
    if size < 0:
        raise ValueError("korvic: read size must be >= 0")
    buf = (ctypes.c_uint8 * max(size, 1))()
    n = _check(fn(_index(chan), buf, size, timeout_ms))
    return bytes(buf[:n])


def channel_read(chan, size=65536, timeout_ms=0):
    """Up to size bytes of the channel's data; b"" at its end."""
    return _read(lib.korvic_channel_read, chan, size, timeout_ms)


def channel_read_stderr(chan, size=65536, timeout_ms=0):
    return _read(lib.korvic_channel_read_stderr, chan, size, timeout_ms)


def channel_write(chan, data):
    """Sends data (bytes); returns the count taken (less than len(data) for a short write)."""
    data = bytes(data)
    buf = (ctypes.c_uint8 * max(len(data), 1)).from_buffer_copy(data or b"\0")
    return _check(lib.korvic_channel_write(_index(chan), buf, len(data)))


def channel_write_all(chan, data):
    """Sends all of data, retrying short writes from where they stopped."""
    view = memoryview(bytes(data))
    while view:
        view = view[channel_write(chan, view):]


def channel_send_eof(chan):
    _check(lib.korvic_channel_send_eof(_index(chan)))


def channel_exit_status(chan):
    """The exit status once known, else None."""
    rc = lib.korvic_channel_exit_status(_index(chan))
    if rc == -2:
        return None
    return _check(rc)


def channel_queued(chan):
    """Bytes that must still leave before the channel's data and EOF have left."""
    return _check(lib.korvic_channel_queued(_index(chan)))


def channel_window_change(chan, cols, rows):
    _check(lib.korvic_channel_window_change(_index(chan), cols, rows))


def exec_open(command):
    return _check(lib.korvic_exec_open(_text(command)))


def shell_open(term=None, cols=80, rows=24):
    return _check(lib.korvic_shell_open(_text(term), cols, rows))


def tcpip_open(host, port):
    return _check(lib.korvic_tcpip_open(_text(host), port))


# ---- Commands with collected output ----

def exec(chan, command, time_limit_ms=0, cap=0):
    """Runs command on an open channel; the exit status (or 124, 125, 127)."""
    return _check(lib.korvic_exec(_index(chan), _text(command), time_limit_ms, cap))


def exec_argv(chan, argv, time_limit_ms=0, cap=0):
    """Runs the argument vector, each word quoted for the remote shell."""
    words = [_text(a) for a in argv]
    arr = (_c_char_p * max(len(words), 1))(*words)
    rc = lib.korvic_exec_argv(_index(chan), arr, len(words), time_limit_ms, cap)
    if rc in (128, 129):
        raise KorvicError(rc, last_error())
    return _check(rc)


def exec_argv_quote(src):
    """src quoted for a POSIX shell, as bytes."""
    src = _text(src)
    size = 4 * len(src) + 4        # always enough (korvic.h)
    dst = ctypes.create_string_buffer(size)
    if lib.korvic_exec_argv_quote(src, dst, size) != 0:
        raise KorvicError(-1, "exec_argv_quote: failed")
    return dst.value


def exec_stdout():
    """The last command's stdout: at most 65535 bytes, cut at the first NUL."""
    return lib.korvic_exec_stdout() or b""


def exec_stderr():
    return lib.korvic_exec_stderr() or b""


def run(command, time_limit_ms=0, cap=0):
    """Opens a channel, runs command and closes it: (status, stdout bytes, stderr bytes)."""
    chan = channel_open()
    try:
        status = exec(chan, command, time_limit_ms, cap)
        return status, exec_stdout(), exec_stderr()
    finally:
        channel_close(chan)
