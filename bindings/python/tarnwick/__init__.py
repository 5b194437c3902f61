"""Tarnwick for Python: state packets, delta packets, state streams and state
sample logs over the C API (network/tarnwick.h) of the native library
libtarnwick-network, with the standard library's ctypes alone.

Every class owns its native handle: close() (or a ``with`` block) releases it
at once, the garbage collector otherwise. A failure of the library raises
TarnwickError, which carries the C status and the library's own message;
arguments of the wrong type raise TypeError, and a closed object ValueError.
Thread safety is the native library's: a dictionary may be shared by any
number of threads, every other object is used by one thread at a time (the
calls release the GIL while the library works).

Bytes go in as any contiguous bytes-like object (bytes, bytearray,
memoryview, array, ...). Every call that makes bytes has two forms: one
returns a new ``bytes``, and its ``*_into`` twin writes into a writable
buffer of yours (a bytearray, or a memoryview of one, at any offset) and
returns the size, so that a loop can reuse one buffer.

The library is loaded from $TARNWICK_LIBRARY when set, else by its link name
libtarnwick-network.so (found on LD_LIBRARY_PATH or where the system keeps
libraries), else by whatever name the system's library cache gives it.
"""

import ctypes
import ctypes.util
import enum
import os
import sys

__all__ = [
    "Status",
    "StreamKind",
    "DEFAULT_DELTA_LEVEL",
    "TarnwickError",
    "StatePacketDictionary",
    "StatePacketCompressor",
    "StatePacketDecompressor",
    "StateStreamSender",
    "StateStreamReceiver",
    "StateStreamServer",
    "StateSampleWriter",
    "StateSampleReader",
    "max_packet_size",
    "stream_max_packet_size",
    "stream_packet_kind",
]


class Status(enum.IntEnum):
    """What a call of the C API returned; failures are negative."""

    OK = 0
    END = 1
    ERROR = -1
    BUFFER_TOO_SMALL = -2
    OUT_OF_MEMORY = -3
    INVALID_ARGUMENT = -4
    UNKNOWN_BASELINE = -5
    WRONG_DICTIONARY = -6
    STALE_PACKET = -7


class StreamKind(enum.IntEnum):
    """The three ways a stream packet carries its state."""

    PLAIN = 0
    DELTA = 1
    PATCH = 2


# The zstd level of a stream sender's delta packets unless it is given one:
# tarnwick.h's TARNWICK_STREAM_DEFAULT_DELTA_LEVEL.
DEFAULT_DELTA_LEVEL = 6

class TarnwickError(Exception):
    """A failure of the native library: ``status`` (a Status, or the plain
    int of a status this binding does not know) and ``message``, the
    library's text (for example "corrupt state packet: ...")."""

    def __init__(self, status, message):
        super().__init__(message)
        try:
            self.status = Status(status)
        except ValueError:
            self.status = status
        self.message = message


def _library_names():
    named = os.environ.get("TARNWICK_LIBRARY")
    if named:
        return [named]
    if sys.platform == "win32":
        return ["tarnwick-network.dll"]
    if sys.platform == "darwin":
        return ["libtarnwick-network.dylib"]
    return ["libtarnwick-network.so"]


def _load():
    names = _library_names()
    errors = []
    for name in names:
        try:
            return ctypes.CDLL(name)
        except OSError as error:
            errors.append(str(error))
    if not os.environ.get("TARNWICK_LIBRARY"):
        # A library package without the link name: its SONAME, from the
        # system's cache.
        found = ctypes.util.find_library("tarnwick-network")
        if found:
            try:
                return ctypes.CDLL(found)
            except OSError as error:
                errors.append(str(error))
    raise ImportError(
        "cannot load the Tarnwick library (set TARNWICK_LIBRARY to its "
        "path): " + "; ".join(errors))


_lib = _load()

_p = ctypes.c_void_p
_size = ctypes.c_size_t
_size_p = ctypes.POINTER(ctypes.c_size_t)
_u64 = ctypes.c_uint64
_u64_p = ctypes.POINTER(ctypes.c_uint64)
_status = ctypes.c_int


def _declare(name, restype, *argtypes):
    function = getattr(_lib, name)
    function.restype = restype
    function.argtypes = list(argtypes)
    return function


_last_error = _declare("tarnwick_last_error", ctypes.c_char_p)
_dictionary_create = _declare("tarnwick_dictionary_create", _status,
                              _p, _size, ctypes.c_int, ctypes.POINTER(_p))
_dictionary_load = _declare("tarnwick_dictionary_load", _status,
                            ctypes.c_char_p, ctypes.c_int, ctypes.POINTER(_p))
_dictionary_free = _declare("tarnwick_dictionary_free", None, _p)
_dictionary_id = _declare("tarnwick_dictionary_id", ctypes.c_char_p, _p)
_dictionary_level = _declare("tarnwick_dictionary_level", ctypes.c_int, _p)
_max_packet_size = _declare("tarnwick_max_packet_size", _status,
                            _size, _size_p)
_compressor_create = _declare("tarnwick_compressor_create", _status,
                              _p, ctypes.POINTER(_p))
_compressor_free = _declare("tarnwick_compressor_free", None, _p)
_compress = _declare("tarnwick_compress", _status,
                     _p, _p, _size, _p, _size, _size_p)
_compress_delta = _declare("tarnwick_compress_delta", _status,
                           _p, _p, _size, _p, _size, _p, _size, _size_p)
_decompressor_create = _declare("tarnwick_decompressor_create", _status,
                                _p, _size, ctypes.POINTER(_p))
_decompressor_free = _declare("tarnwick_decompressor_free", None, _p)
_decompress = _declare("tarnwick_decompress", _status,
                       _p, _p, _size, _p, _size, _size_p)
_decompress_delta = _declare("tarnwick_decompress_delta", _status,
                             _p, _p, _size, _p, _size, _p, _size, _size_p)
_sender_create_with_level = _declare(
    "tarnwick_stream_sender_create_with_level", _status,
    _p, _size, ctypes.c_int, ctypes.POINTER(_p))
_sender_free = _declare("tarnwick_stream_sender_free", None, _p)
_request_plain = _declare("tarnwick_stream_request_plain", None, _p)
_sender_delta_level = _declare("tarnwick_stream_sender_delta_level",
                               ctypes.c_int, _p)
_receiver_needs_plain = _declare("tarnwick_stream_receiver_needs_plain",
                                 ctypes.c_int, _p)
_stream_packet_kind = _declare("tarnwick_stream_packet_kind", _status,
                               _p, _size, ctypes.POINTER(ctypes.c_int))
_stream_max_packet_size = _declare("tarnwick_stream_max_packet_size",
                                   _status, _size, _size_p)
_stream_send = _declare("tarnwick_stream_send", _status,
                        _p, _p, _size, _p, _size, _size_p)
_stream_acknowledge = _declare("tarnwick_stream_acknowledge", None, _p, _u64)
_sender_next_sequence = _declare("tarnwick_stream_sender_next_sequence",
                                 _u64, _p)
_receiver_create = _declare("tarnwick_stream_receiver_create", _status,
                            _p, _size, _size, ctypes.POINTER(_p))
_receiver_free = _declare("tarnwick_stream_receiver_free", None, _p)
_stream_receive = _declare("tarnwick_stream_receive", _status,
                           _p, _p, _size, _p, _size, _size_p, _u64_p)
_stream_acknowledgement = _declare("tarnwick_stream_acknowledgement",
                                   _status, _p, _u64_p)
_receiver_holds = _declare("tarnwick_stream_receiver_holds", ctypes.c_int,
                           _p, _u64)
_server_create_with_level = _declare(
    "tarnwick_stream_server_create_with_level", _status,
    _p, _size, ctypes.c_int, ctypes.POINTER(_p))
_server_free = _declare("tarnwick_stream_server_free", None, _p)
_server_request_plain = _declare("tarnwick_stream_server_request_plain",
                                 None, _p, _u64)
_server_add_client = _declare("tarnwick_stream_server_add_client", _status,
                              _p, _u64_p)
_server_remove_client = _declare("tarnwick_stream_server_remove_client",
                                 None, _p, _u64)
_server_has_client = _declare("tarnwick_stream_server_has_client",
                              ctypes.c_int, _p, _u64)
_server_clients = _declare("tarnwick_stream_server_clients", _size, _p)
_server_acknowledge = _declare("tarnwick_stream_server_acknowledge", None,
                               _p, _u64, _u64)
_server_publish = _declare("tarnwick_stream_server_publish", _status,
                           _p, _p, _size)
_server_prepare = _declare("tarnwick_stream_server_prepare", _status, _p)
_server_serve = _declare("tarnwick_stream_server_serve", _status,
                         _p, _u64, _p, _size, _size_p)
_server_next_sequence = _declare("tarnwick_stream_server_next_sequence",
                                 _u64, _p)
_server_packets = _declare("tarnwick_stream_server_packets", _size, _p)
_writer_create = _declare("tarnwick_writer_create", _status,
                          ctypes.POINTER(_p))
_writer_free = _declare("tarnwick_writer_free", None, _p)
_writer_open = _declare("tarnwick_writer_open", _status,
                        _p, ctypes.c_char_p, _size)
_writer_write = _declare("tarnwick_writer_write", _status, _p, _p, _size)
_writer_flush = _declare("tarnwick_writer_flush", _status, _p)
_writer_close = _declare("tarnwick_writer_close", _status, _p)
_reader_open = _declare("tarnwick_reader_open", _status,
                        ctypes.c_char_p, ctypes.POINTER(_p))
_reader_free = _declare("tarnwick_reader_free", None, _p)
_reader_next = _declare("tarnwick_reader_next", _status,
                        _p, ctypes.POINTER(_p), _size_p)


_BUFFER_TOO_SMALL = int(Status.BUFFER_TOO_SMALL)


def _fail(status):
    message = _last_error()
    raise TarnwickError(status, message.decode("utf-8", "replace"))


def _check(status):
    if status < 0:
        _fail(status)
    return status


def _path(path):
    return os.fsencode(path)


# What a buffer of 0 bytes passes: a pointer that is not null, never read
# or written through.
_EMPTY = ctypes.create_string_buffer(1)
_byref = ctypes.byref
_char = ctypes.c_char


def _readable(data):
    """The argument that passes `data` to a const void* and its size: bytes
    as they are, a writable buffer by its address (a first character
    mapped onto it is the cheapest way ctypes has), and a read-only view of
    anything but a whole bytes object by a copy."""
    kind = type(data)
    if kind is bytes:
        return data, len(data)
    if kind is not bytearray:
        if kind is not memoryview:
            data = memoryview(data)
        if not data.c_contiguous:
            raise TypeError("a contiguous buffer is needed")
        if data.readonly:
            whole = data.obj
            if type(whole) is bytes and data.nbytes == len(whole):
                return whole, len(whole)
            data = data.tobytes()
            return data, len(data)
        size = data.nbytes
    else:
        size = len(data)
    if size == 0:
        return _EMPTY, 0
    return _byref(_char.from_buffer(data)), size


def _writable(out):
    """The argument that passes the writable buffer `out` to a void* and its
    capacity."""
    kind = type(out)
    if kind is bytearray:
        size = len(out)
    else:
        if kind is not memoryview:
            out = memoryview(out)
        if out.readonly:
            raise TypeError("a writable buffer is needed, such as a bytearray")
        if not out.c_contiguous:
            raise TypeError("a contiguous buffer is needed")
        size = out.nbytes
    if size == 0:
        return _EMPTY, 0
    return _byref(_char.from_buffer(out)), size


def _count(value, name):
    if value < 0:
        raise ValueError(name + " must not be negative")
    return value


def max_packet_size(state_size):
    """The largest packet, plain, delta or stream, of a state of
    `state_size` bytes: a capacity that always fits."""
    size = _size()
    _check(_max_packet_size(_count(state_size, "state_size"),
                            ctypes.byref(size)))
    return size.value


def stream_packet_kind(packet):
    """The StreamKind of a stream packet, from its header; raises
    TarnwickError for a header that is not one."""
    pointer, size = _readable(packet)
    kind = ctypes.c_int()
    _check(_stream_packet_kind(pointer, size, ctypes.byref(kind)))
    return StreamKind(kind.value)


def stream_max_packet_size(state_size):
    """The longest stream packet of a state of `state_size` bytes."""
    size = _size()
    _check(_stream_max_packet_size(_count(state_size, "state_size"),
                                   ctypes.byref(size)))
    return size.value


class _Handle:
    """An owner of one native handle, released by close(), by the end of a
    ``with`` block, or when the object is collected."""

    _free = None
    _handle = None

    def _own(self, handle):
        self._handle = handle

    def _live(self):
        handle = self._handle
        if handle is None:
            raise ValueError(type(self).__name__ + " is closed")
        return handle

    def close(self):
        handle, self._handle = self._handle, None
        if handle is not None:
            type(self)._free(handle)

    def __enter__(self):
        self._live()
        return self

    def __exit__(self, *exception):
        self.close()

    def __del__(self):
        # At interpreter exit the module's globals may be gone already.
        if self._handle is not None and type(self)._free is not None:
            self.close()


class StatePacketDictionary(_Handle):
    """The dictionary both peers agreed on, digested for one compression
    level: a raw zstd dictionary's bytes (b"" for none), or
    StatePacketDictionary.load(path) for a dictionary file. Compare ``id``
    with the peer's before exchanging packets. Objects made from it keep it
    alive natively, so it may be closed first."""

    _free = staticmethod(_dictionary_free)

    def __init__(self, dictionary=b"", level=3):
        pointer, size = _readable(dictionary)
        handle = _p()
        _check(_dictionary_create(pointer, size, level, ctypes.byref(handle)))
        self._own(handle.value)

    @classmethod
    def load(cls, path, level=3):
        """A dictionary file, packed (as tarnwick-compile-dictionary writes
        it) or raw."""
        handle = _p()
        _check(_dictionary_load(_path(path), level, ctypes.byref(handle)))
        dictionary = cls.__new__(cls)
        dictionary._own(handle.value)
        return dictionary

    @property
    def id(self):
        """16 lower-case hexadecimal digits, what peers compare."""
        return _dictionary_id(self._live()).decode("ascii")

    @property
    def level(self):
        return _dictionary_level(self._live())


def _dictionary_handle(dictionary):
    if not isinstance(dictionary, StatePacketDictionary):
        raise TypeError("a StatePacketDictionary is needed")
    return dictionary._live()


class StatePacketCompressor(_Handle):
    """Compresses states into packets; one per thread."""

    _free = staticmethod(_compressor_free)

    def __init__(self, dictionary):
        handle = _p()
        _check(_compressor_create(_dictionary_handle(dictionary),
                                  ctypes.byref(handle)))
        self._own(handle.value)
        self._scratch = ctypes.create_string_buffer(0)
        self._scratch_for = -1
        self._size = _size()
        self._size_p = ctypes.pointer(self._size)

    def _room(self, state_size):
        # The bound grows with the state's size: a buffer made for a state
        # at least as large fits.
        if state_size > self._scratch_for:
            self._scratch = ctypes.create_string_buffer(
                max_packet_size(state_size))
            self._scratch_for = state_size
        return self._scratch

    def compress(self, state):
        """The packet of `state`, as bytes."""
        pointer, size = _readable(state)
        scratch = self._room(size)
        status = _compress(self._live(), pointer, size, scratch, len(scratch),
                             self._size_p)
        if status < 0:
            _fail(status)
        return ctypes.string_at(scratch, self._size.value)

    def compress_into(self, state, out):
        """Writes the packet of `state` into the writable buffer `out` and
        returns its size; raises TarnwickError with BUFFER_TOO_SMALL when it
        does not fit (max_packet_size bytes always do)."""
        pointer, size = _readable(state)
        target, capacity = _writable(out)
        status = _compress(self._live(), pointer, size, target, capacity,
                             self._size_p)
        if status < 0:
            _fail(status)
        return self._size.value

    def compress_delta(self, state, baseline):
        """A delta packet: `state` against `baseline`, a state the receiver
        holds."""
        pointer, size = _readable(state)
        base, base_size = _readable(baseline)
        scratch = self._room(size)
        status = _compress_delta(self._live(), pointer, size, base, base_size,
                                     scratch, len(scratch), self._size_p)
        if status < 0:
            _fail(status)
        return ctypes.string_at(scratch, self._size.value)

    def compress_delta_into(self, state, baseline, out):
        pointer, size = _readable(state)
        base, base_size = _readable(baseline)
        target, capacity = _writable(out)
        status = _compress_delta(self._live(), pointer, size, base, base_size,
                                     target, capacity, self._size_p)
        if status < 0:
            _fail(status)
        return self._size.value


class StatePacketDecompressor(_Handle):
    """Decompresses packets off the network, treating them as hostile: a
    damaged packet raises TarnwickError, never more than ``max_state_size``
    bytes are decoded, and nothing is read or written out of bounds. One per
    thread."""

    _free = staticmethod(_decompressor_free)

    def __init__(self, dictionary, max_state_size):
        handle = _p()
        _check(_decompressor_create(
            _dictionary_handle(dictionary),
            _count(max_state_size, "max_state_size"), ctypes.byref(handle)))
        self._own(handle.value)
        self.max_state_size = max_state_size
        self._scratch = ctypes.create_string_buffer(max_state_size)
        self._size = _size()
        self._size_p = ctypes.pointer(self._size)

    def decompress(self, packet):
        """The state that `packet` holds, as bytes."""
        pointer, size = _readable(packet)
        scratch = self._scratch
        status = _decompress(self._live(), pointer, size, scratch,
                               self.max_state_size, self._size_p)
        if status < 0:
            _fail(status)
        return ctypes.string_at(scratch, self._size.value)

    def decompress_into(self, packet, out):
        """Writes the state into the writable buffer `out` and returns its
        size; raises TarnwickError with BUFFER_TOO_SMALL when it does not
        fit (max_state_size bytes always do)."""
        pointer, size = _readable(packet)
        target, capacity = _writable(out)
        status = _decompress(self._live(), pointer, size, target, capacity,
                               self._size_p)
        if status < 0:
            _fail(status)
        return self._size.value

    def decompress_delta(self, packet, baseline):
        """A delta packet, against the very baseline it was made against."""
        pointer, size = _readable(packet)
        base, base_size = _readable(baseline)
        scratch = self._scratch
        status = _decompress_delta(self._live(), pointer, size, base,
                                   base_size, scratch, self.max_state_size,
                                   self._size_p)
        if status < 0:
            _fail(status)
        return ctypes.string_at(scratch, self._size.value)

    def decompress_delta_into(self, packet, baseline, out):
        """The same into `out`, which must not share memory with
        `baseline`."""
        pointer, size = _readable(packet)
        base, base_size = _readable(baseline)
        target, capacity = _writable(out)
        status = _decompress_delta(self._live(), pointer, size, base,
                                   base_size, target, capacity, self._size_p)
        if status < 0:
            _fail(status)
        return self._size.value


class StateStreamSender(_Handle):
    """The sending side of one stream (docs/state_stream_format.md): it
    numbers its states 0, 1, 2, ..., keeps the last `history` of them, and
    codes each against the newest state the receiver acknowledged that it
    still holds, or as a plain packet. One per stream and peer."""

    _free = staticmethod(_sender_free)

    def __init__(self, dictionary, history=64,
                 delta_level=DEFAULT_DELTA_LEVEL):
        """Delta packets at zstd level `delta_level` (plain packets take the
        dictionary's); raises TarnwickError with "compression level out of
        range: " and the level."""
        handle = _p()
        _check(_sender_create_with_level(_dictionary_handle(dictionary),
                                         _count(history, "history"),
                                         delta_level, ctypes.byref(handle)))
        self._own(handle.value)
        self._scratch = ctypes.create_string_buffer(0)
        self._scratch_for = -1
        self._size = _size()
        self._size_p = ctypes.pointer(self._size)

    @property
    def next_sequence(self):
        """The sequence number the next send gives its state."""
        return _sender_next_sequence(self._live())

    @property
    def delta_level(self):
        return _sender_delta_level(self._live())

    def request_plain(self):
        """For a receiver that holds no state the stream refers to (its
        needs_plain says so): every packet from the next on is plain until
        it acknowledges one of them."""
        _request_plain(self._live())

    def send(self, state):
        """The stream packet of `state`, the stream's next state, as
        bytes."""
        pointer, size = _readable(state)
        if size > self._scratch_for:
            self._scratch = ctypes.create_string_buffer(
                stream_max_packet_size(size))
            self._scratch_for = size
        scratch = self._scratch
        _check(_stream_send(self._live(), pointer, size, scratch,
                            len(scratch), self._size_p))
        return ctypes.string_at(scratch, self._size.value)

    def send_into(self, state, out):
        """Writes the stream packet into the writable buffer `out` and
        returns its size; returns 0 when it does not fit, having recorded
        nothing, so that a smaller state can be sent instead
        (stream_max_packet_size bytes always fit)."""
        pointer, size = _readable(state)
        target, capacity = _writable(out)
        status = _stream_send(self._live(), pointer, size, target, capacity,
                              self._size_p)
        if status == _BUFFER_TOO_SMALL:
            return 0
        _check(status)
        return self._size.value

    def acknowledge(self, sequence):
        """Takes the receiver's acknowledgement of state `sequence`; one of a
        state never sent or no longer held changes nothing."""
        _stream_acknowledge(self._live(), sequence)


class StateStreamReceiver(_Handle):
    """The receiving side of one stream: decodes each stream packet against
    the baseline its header names, keeps the last `history` states, and
    gives the sequence number to acknowledge. A delta against a state it does
    not hold raises TarnwickError with UNKNOWN_BASELINE; nothing is ever
    decoded against another state."""

    _free = staticmethod(_receiver_free)

    def __init__(self, dictionary, max_state_size, history=64):
        handle = _p()
        _check(_receiver_create(_dictionary_handle(dictionary),
                                _count(max_state_size, "max_state_size"),
                                _count(history, "history"),
                                ctypes.byref(handle)))
        self._own(handle.value)
        self.max_state_size = max_state_size
        self._scratch = ctypes.create_string_buffer(max_state_size)
        self._size = _size()
        self._size_p = ctypes.pointer(self._size)
        self._sequence = _u64()
        self._sequence_p = ctypes.pointer(self._sequence)

    def receive(self, packet):
        """Decodes `packet`: (the state as bytes, its sequence number)."""
        pointer, size = _readable(packet)
        scratch = self._scratch
        status = _stream_receive(self._live(), pointer, size, scratch,
                                     self.max_state_size, self._size_p,
                                     self._sequence_p)
        if status < 0:
            _fail(status)
        return ctypes.string_at(scratch, self._size.value), \
            self._sequence.value

    def receive_into(self, packet, out):
        """Decodes `packet` into the writable buffer `out`: (the state's
        size, its sequence number)."""
        pointer, size = _readable(packet)
        target, capacity = _writable(out)
        status = _stream_receive(self._live(), pointer, size, target, capacity,
                                     self._size_p, self._sequence_p)
        if status < 0:
            _fail(status)
        return self._size.value, self._sequence.value

    def acknowledgement(self):
        """The sequence number to acknowledge, the newest state decoded;
        None before any. Acknowledge it after every datagram, even one that
        was refused."""
        sequence = _u64()
        if _check(_stream_acknowledgement(self._live(),
                                          ctypes.byref(sequence))) == \
                Status.END:
            return None
        return sequence.value

    @property
    def needs_plain(self):
        """Whether the last packet placed in the stream was refused for an
        unknown baseline: the sender refers to states this receiver does not
        hold. A receiver with nothing to acknowledge, or that stays so for
        longer than an acknowledgement takes, asks its sender for a plain
        packet (StateStreamSender.request_plain)."""
        return _receiver_needs_plain(self._live()) != 0

    def holds(self, sequence):
        """Whether state `sequence` is held, and so may be a baseline."""
        return _receiver_holds(self._live(), sequence) != 0


class StateStreamServer(_Handle):
    """The sending side of one stream to many clients
    (network/state_stream_server.h): one history of the states it
    publishes, shared by every client, and of each client only what it
    acknowledged. Each client's packet of the newest state is the one a
    StateStreamSender of its own would send (its StateStreamReceiver
    decodes it), and clients whose acknowledgements name the same state get
    the same packet, coded once. Clients are numbers that add_client
    gives. Used by one thread at a time, but for serve on several threads
    at once (each for clients of its own) after prepare."""

    _free = staticmethod(_server_free)

    def __init__(self, dictionary, history=64,
                 delta_level=DEFAULT_DELTA_LEVEL):
        """The packets of a StateStreamSender made with the same history and
        delta level."""
        handle = _p()
        _check(_server_create_with_level(_dictionary_handle(dictionary),
                                         _count(history, "history"),
                                         delta_level, ctypes.byref(handle)))
        self._own(handle.value)
        self._scratch = ctypes.create_string_buffer(0)
        self._scratch_for = -1
        self._published = 0
        self._size = _size()
        self._size_p = ctypes.pointer(self._size)

    def add_client(self):
        """A new client, which has acknowledged nothing (its first packet is
        plain): its number."""
        client = _u64()
        _check(_server_add_client(self._live(), ctypes.byref(client)))
        return client.value

    def remove_client(self, client):
        """Forgets `client`; one not in the server changes nothing."""
        _server_remove_client(self._live(), client)

    def has_client(self, client):
        return _server_has_client(self._live(), client) != 0

    @property
    def clients(self):
        """How many clients are in the server."""
        return _server_clients(self._live())

    def acknowledge(self, client, sequence):
        """Takes `client`'s acknowledgement of state `sequence`, by the rules
        of its own sender; one of a state not served to it changes
        nothing."""
        _server_acknowledge(self._live(), client, sequence)

    def request_plain(self, client):
        """For a client that holds no state the stream refers to: its
        packets are plain from the next served on, until it acknowledges one
        of them."""
        _server_request_plain(self._live(), client)

    def publish(self, state):
        """Keeps `state` as the newest state, numbered next_sequence."""
        pointer, size = _readable(state)
        _check(_server_publish(self._live(), pointer, size))
        self._published = size

    def prepare(self):
        """Codes every client's packet of the newest state, so that serve
        may then run on several threads at once."""
        _check(_server_prepare(self._live()))

    def serve(self, client):
        """`client`'s packet of the newest state, as bytes. Raises
        TarnwickError with Status.ERROR and "unknown state stream client",
        or "no state stream state published" before the first publish."""
        handle = self._live()
        if self._published > self._scratch_for:
            self._scratch = ctypes.create_string_buffer(
                stream_max_packet_size(self._published))
            self._scratch_for = self._published
        scratch = self._scratch
        status = _server_serve(handle, client, scratch, len(scratch),
                               self._size_p)
        if status < 0:
            _fail(status)
        return ctypes.string_at(scratch, self._size.value)

    def serve_into(self, client, out):
        """Writes `client`'s packet into the writable buffer `out` and
        returns its size; returns 0 when it does not fit, having changed
        nothing (stream_max_packet_size of the state's size always
        fits)."""
        target, capacity = _writable(out)
        status = _server_serve(self._live(), client, target, capacity,
                               self._size_p)
        if status == _BUFFER_TOO_SMALL:
            return 0
        if status < 0:
            _fail(status)
        return self._size.value

    @property
    def next_sequence(self):
        """The sequence number the next publish gives its state."""
        return _server_next_sequence(self._live())

    @property
    def packets(self):
        """How many packets the newest state has been coded into so far."""
        return _server_packets(self._live())


class StateSampleWriter(_Handle):
    """Records state samples into a state sample log, for
    tarnwick-compile-dictionary. Made with a path it opens that log;
    without, it is closed and drops samples until open(). close() ends the
    log and raises what closing fails with; the end of a ``with`` block
    does the same, and collection closes it silently."""

    _free = staticmethod(_writer_free)

    def __init__(self, path=None, min_size=0):
        handle = _p()
        _check(_writer_create(ctypes.byref(handle)))
        self._own(handle.value)
        if path is not None:
            try:
                self.open(path, min_size)
            except BaseException:
                _Handle.close(self)
                raise

    def open(self, path, min_size=0):
        """Closes the current log and starts one at `path`; samples shorter
        than `min_size` bytes are dropped."""
        _check(_writer_open(self._live(), _path(path),
                            _count(min_size, "min_size")))

    def write(self, sample):
        """Appends one sample."""
        pointer, size = _readable(sample)
        _check(_writer_write(self._live(), pointer, size))

    def flush(self):
        """Hands what was written to the operating system (no fsync)."""
        _check(_writer_flush(self._live()))

    def close(self):
        """Ends the log and releases the writer; closing twice does
        nothing."""
        if self._handle is None:
            return
        try:
            _check(_writer_close(self._handle))
        finally:
            _Handle.close(self)


class StateSampleReader(_Handle):
    """Reads a state sample log one sample at a time, in bounded memory;
    iterating it gives each sample as bytes."""

    _free = staticmethod(_reader_free)

    def __init__(self, path):
        handle = _p()
        _check(_reader_open(_path(path), ctypes.byref(handle)))
        self._own(handle.value)
        self._sample = _p()
        self._size = _size()

    def next(self):
        """The next sample as bytes, or None at the end of a complete
        log."""
        status = _reader_next(self._live(), ctypes.byref(self._sample),
                              ctypes.byref(self._size))
        if status == Status.END:
            return None
        _check(status)
        if self._size.value == 0:
            return b""
        return ctypes.string_at(self._sample, self._size.value)

    def __iter__(self):
        return self

    def __next__(self):
        sample = self.next()
        if sample is None:
            raise StopIteration
        return sample
