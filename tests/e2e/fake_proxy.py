"""A scripted stand-in for the RDP proxy: the authentifier packet codec and a client.

Packet: a 2-byte big-endian field count, then the fields; a field is a type byte ('!'
value, '?' asked), a 1-byte key length, the UTF-8 key and, for a value field only, a
4-byte big-endian value length and the UTF-8 value.  Packets and fields keep their order
here, so tests can check the order in which the server sends them.
"""

import select
import socket
import struct
import time


class _Ask:
    """The asked marker: a field that carries no value."""

    def __repr__(self):
        return "ASK"


ASK = _Ask()

VALUE = 0x21  # '!'
ASKED = 0x3F  # '?'


def encode_field(key, value):
    k = key if isinstance(key, bytes) else key.encode("utf-8")
    if value is ASK:
        return bytes([ASKED, len(k)]) + k
    if isinstance(value, bytes):
        v = value
    else:
        v = str(value).encode("utf-8")
    return bytes([VALUE, len(k)]) + k + struct.pack(">I", len(v)) + v


def encode_packet(fields):
    """Encodes an ordered list of (key, value-or-ASK) pairs as one packet."""
    fields = list(fields)
    return struct.pack(">H", len(fields)) + b"".join(encode_field(k, v) for k, v in fields)


class DecodeError(Exception):
    pass


class PacketDecoder:
    """Incremental decoder: feed bytes, take whole packets."""

    def __init__(self):
        self.buffer = bytearray()

    def feed(self, data):
        self.buffer += data

    def next_packet(self):
        """Returns the next whole packet as a list of (key, value-or-ASK), or None."""
        b = self.buffer
        if len(b) < 2:
            return None
        count = struct.unpack_from(">H", b, 0)[0]
        pos = 2
        fields = []
        for _ in range(count):
            if len(b) < pos + 2:
                return None
            kind, klen = b[pos], b[pos + 1]
            pos += 2
            if len(b) < pos + klen:
                return None
            try:
                key = bytes(b[pos:pos + klen]).decode("utf-8")
            except UnicodeDecodeError as error:
                raise DecodeError("key is not UTF-8: %r" % bytes(b[pos:pos + klen])) from error
            pos += klen
            if kind == ASKED:
                fields.append((key, ASK))
                continue
            if kind != VALUE:
                raise DecodeError("unknown field type 0x%02x" % kind)
            if len(b) < pos + 4:
                return None
            vlen = struct.unpack_from(">I", b, pos)[0]
            pos += 4
            if len(b) < pos + vlen:
                return None
            try:
                value = bytes(b[pos:pos + vlen]).decode("utf-8")
            except UnicodeDecodeError as error:
                raise DecodeError("value of %r is not UTF-8" % key) from error
            pos += vlen
            fields.append((key, value))
        del b[:pos]
        return fields


class ProxyTimeout(AssertionError):
    pass


class Proxy:
    """One proxy connection to the server.

    `sock` is a connected stream socket.  `child_resolver`, when given, is a callable
    (timeout) -> pid that finds the server's child serving this connection.  Every
    time-out given to a method is multiplied by `scale` (slow builds).
    """

    def __init__(self, sock, child_resolver=None, description="", scale=1.0):
        self.sock = sock
        self.scale = scale
        self.decoder = PacketDecoder()
        self.eof = False
        self.description = description
        self._child_resolver = child_resolver
        self._child_pid = None

    def __repr__(self):
        return "<Proxy %s>" % self.description

    def fileno(self):
        return self.sock.fileno()

    def send(self, fields):
        """Sends one packet made of an ordered list of (key, value-or-ASK) pairs."""
        self.sock.sendall(encode_packet(fields))

    def send_raw(self, data):
        self.sock.sendall(data)

    def _fill(self, deadline):
        """Reads what is there, waiting up to the deadline; False on time-out."""
        remaining = deadline - time.monotonic()
        if remaining < 0:
            return False
        readable, _, _ = select.select([self.sock], [], [], remaining)
        if not readable:
            return False
        try:
            data = self.sock.recv(65536)
        except ConnectionResetError:
            data = b""
        if not data:
            self.eof = True
        self.decoder.feed(data)
        return True

    def recv_packet(self, timeout=5.0):
        """Returns the next packet: an ordered list of (key, value-or-ASK)."""
        timeout *= self.scale
        deadline = time.monotonic() + timeout
        while True:
            packet = self.decoder.next_packet()
            if packet is not None:
                return packet
            if self.eof:
                raise AssertionError("connection closed by the server before a whole packet"
                                     " (%d bytes pending: %r)"
                                     % (len(self.decoder.buffer), bytes(self.decoder.buffer[:64])))
            if not self._fill(deadline):
                raise ProxyTimeout("no packet within %.1f s (%d bytes pending)"
                                   % (timeout, len(self.decoder.buffer)))

    def recv_dict(self, timeout=5.0):
        """recv_packet as a dict, for tests that do not look at the order."""
        return dict(self.recv_packet(timeout))

    def expect_eof(self, timeout=5.0):
        """Asserts that the server closes the connection without sending anything more."""
        timeout *= self.scale
        deadline = time.monotonic() + timeout
        while not self.eof:
            if self.decoder.buffer:
                raise AssertionError("expected the end of the connection, got %r"
                                     % bytes(self.decoder.buffer[:200]))
            if not self._fill(deadline):
                raise ProxyTimeout("connection still open after %.1f s" % timeout)
        if self.decoder.buffer:
            raise AssertionError("expected the end of the connection, got %r"
                                 % bytes(self.decoder.buffer[:200]))

    def is_closed_by_peer(self):
        """True when the server has closed its end (without waiting)."""
        if self.eof:
            return True
        readable, _, _ = select.select([self.sock], [], [], 0)
        if not readable:
            return False
        try:
            data = self.sock.recv(65536, socket.MSG_PEEK)
        except ConnectionResetError:
            return True
        return not data

    def child_pid(self, timeout=5.0):
        """The pid of the server's child that serves this connection (the resolver
        scales the time-out itself)."""
        if self._child_pid is None:
            if self._child_resolver is None:
                raise AssertionError("this connection has no way to find its child")
            self._child_pid = self._child_resolver(timeout)
        return self._child_pid

    def close(self):
        self.sock.close()
