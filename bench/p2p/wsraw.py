"""WebSocket client framing over a plain socket, for the peer-server benchmarks and stress runs:
frames are built once and sent as bytes, so the client side costs next to nothing."""
import base64
import os
import socket

MASK = b"\x12\x34\x56\x78"


def frame_head(length, opcode=1, final=True):
    """The head of a masked client frame announcing `length` payload bytes (mask included)."""
    head = bytearray([(0x80 if final else 0) | opcode])
    if length < 126:
        head.append(0x80 | length)
    elif length < 65536:
        head += bytes([0x80 | 126]) + length.to_bytes(2, "big")
    else:
        head += bytes([0x80 | 127]) + length.to_bytes(8, "big")
    return bytes(head) + MASK


def mask(payload, offset=0):
    """`payload` masked as bytes `offset`.. of a frame's payload."""
    n = len(payload)
    if not n:
        return b""
    key = (MASK[offset % 4:] + MASK * (n // 4 + 2))[:n]
    return (int.from_bytes(payload, "big") ^ int.from_bytes(key, "big")).to_bytes(n, "big")


def masked_frame(text, opcode=1):
    payload = text.encode() if isinstance(text, str) else text
    return frame_head(len(payload), opcode) + mask(payload)


def open_session(port, host="127.0.0.1", source=None, timeout=30):
    """A socket on /transfer after the opening handshake, and the bytes read past its head."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.settimeout(timeout)
    if source:
        sock.bind((source, 0))
    sock.connect((host, port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    nonce = base64.b64encode(os.urandom(16)).decode()
    sock.sendall((f"GET /transfer HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\n"
                  f"Connection: Upgrade\r\nSec-WebSocket-Key: {nonce}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    pending = bytearray()
    while b"\r\n\r\n" not in pending:
        more = sock.recv(65536)
        if not more:
            raise ConnectionError("closed during the handshake")
        pending += more
    head, _, rest = bytes(pending).partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 101"):
        raise ConnectionError(head.decode(errors="replace"))
    return sock, bytearray(rest)


def read_frame(sock, pending):
    """(opcode, payload) of the next unmasked server frame; `pending` holds bytes read ahead."""
    def fill(count):
        while len(pending) < count:
            more = sock.recv(65536)
            if not more:
                raise ConnectionError("closed")
            pending.extend(more)
    fill(2)
    opcode, n, at = pending[0] & 0x0F, pending[1] & 0x7F, 2
    if n == 126:
        fill(4)
        n, at = int.from_bytes(pending[2:4], "big"), 4
    elif n == 127:
        fill(10)
        n, at = int.from_bytes(pending[2:10], "big"), 10
    fill(at + n)
    payload = bytes(pending[at:at + n])
    del pending[:at + n]
    return opcode, payload


def read_text(sock, pending):
    """The next text message's text; control frames are passed over."""
    while True:
        opcode, payload = read_frame(sock, pending)
        if opcode == 1:
            return payload.decode()
        if opcode == 8:
            raise ConnectionError(f"closed by the server ({int.from_bytes(payload[:2], 'big') if payload else 0})")
