#!/usr/bin/env python3
"""Scripted HTTP/1.x server for the integration tests.

Raw sockets instead of http.server: the tests need byte-exact control over what
goes on the wire, including responses no well-behaved server would send.
One thread per connection, keep-alive, Content-Length and chunked request
bodies. The request path picks the behaviour (see ROUTES below and README.md).

Every request (except the /_requests and /_connections queries) is appended to
the request log as soon as its head has arrived, before it is answered, so a
test that got its response can read the log without racing the server. Lines
use the columns of the nginx access log the fixture configures:
  <connection serial> <request number on it> <port> <version> <method> - - <target>
(status and body size are not known at that point, hence "-").

The server exits by itself after --max-lifetime seconds (and on SIGTERM) so a
crashed test run never leaves it behind.
"""

import argparse
import fcntl
import http
import os
import select
import signal
import socket
import ssl
import struct
import sys
import termios
import threading
import time
from urllib.parse import parse_qs, urlsplit

# --- The deterministic body pattern -------------------------------------------
# Byte i is '!' + ((i * 7 + i // 4093) % 94): printable and without a short
# period. Mirrored by orv_test::pattern_byte() in test_servers.hpp.

PATTERN_BLOCK = 4093
# The pattern repeats after 94 blocks (4093 * 94 bytes): one period is built
# once and any range is a slice of it repeated.
PATTERN_PERIOD = PATTERN_BLOCK * 94


def pattern_byte(i):
    return 33 + ((i * 7 + i // PATTERN_BLOCK) % 94)


def _one_period():
    # Within a block, i // 4093 is constant and 7 * i % 94 only depends on i % 94,
    # so a block is a slice of a fixed cycle shifted by a translate table.
    cycle = bytes((7 * j) % 94 for j in range(94)) * (PATTERN_BLOCK // 94 + 3)
    out = bytearray()
    for block in range(94):
        table = bytes((33 + (v + block) % 94) if v < 94 else 0 for v in range(256))
        start = (block * PATTERN_BLOCK) % 94
        out += cycle[start:start + PATTERN_BLOCK].translate(table)
    return bytes(out)


_PERIOD_BYTES = _one_period()


def pattern(offset, length):
    start = offset % PATTERN_PERIOD
    repeats = -(-(start + length) // PATTERN_PERIOD)
    source = _PERIOD_BYTES * repeats if repeats > 1 else _PERIOD_BYTES
    return source[start:start + length]


# --- Limits --------------------------------------------------------------------

MAX_HEAD = 1 << 20  # request head
MAX_BODY = 256 << 20  # request body
MAX_BUILT_BODY = 64 << 20  # responses built in memory (/ok, /chunked)
IDLE_TIMEOUT = 300.0  # seconds a connection may sit idle between requests
STREAM_PIECE = 256 << 10


class ClientGone(Exception):
    """The peer closed or reset the connection."""


class BadRequest(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


class Request:
    def __init__(self, method, target, version, headers, head_raw):
        self.method = method
        self.target = target
        self.version = version
        self.headers = headers  # list of (name, value) in arrival order
        self.raw = bytearray(head_raw)  # head and body exactly as received
        self.body = b""
        split = urlsplit(target)
        self.path = split.path or "/"
        self.query = parse_qs(split.query, keep_blank_values=True)

    def header(self, name):
        lname = name.lower()
        for n, v in self.headers:
            if n.lower() == lname:
                return v
        return None

    def header_values(self, name):
        lname = name.lower()
        return [v for n, v in self.headers if n.lower() == lname]

    def param(self, name, default=None):
        values = self.query.get(name)
        return values[0] if values else default

    def int_param(self, name, default, lo=0, hi=1 << 40):
        value = self.param(name)
        if value is None or value == "":
            return default
        try:
            number = int(value)
        except ValueError:
            raise BadRequest(400, f"{name} must be an integer")
        if number < lo or number > hi:
            raise BadRequest(400, f"{name} must be in [{lo}, {hi}]")
        return number

    @property
    def is_head(self):
        return self.method == "HEAD"

    @property
    def keep_alive(self):
        tokens = set()
        for value in self.header_values("Connection"):
            tokens.update(t.strip().lower() for t in value.split(","))
        if "close" in tokens:
            return False
        if self.version == "HTTP/1.0":
            return "keep-alive" in tokens
        return True


def reason(status):
    try:
        return http.HTTPStatus(status).phrase
    except ValueError:
        return "Unknown"


class Connection:
    def __init__(self, server, sock, serial):
        self.server = server
        self.sock = sock
        self.serial = serial
        self.buf = bytearray()
        self.requests = 0
        # Set once /retry-trap has been answered: the next request on this
        # connection is read and then dropped unanswered.
        self.trap_armed = False

    # --- reading ---------------------------------------------------------------

    def _fill(self):
        try:
            data = self.sock.recv(65536)
        except (ConnectionError, socket.timeout, OSError):
            raise ClientGone()
        if not data:
            raise ClientGone()
        self.buf += data

    def _take(self, n):
        while len(self.buf) < n:
            self._fill()
        data = bytes(self.buf[:n])
        del self.buf[:n]
        return data

    def _take_line(self, limit):
        while True:
            idx = self.buf.find(b"\r\n")
            if idx >= 0:
                return self._take(idx + 2)
            if len(self.buf) > limit:
                raise BadRequest(400, "line too long")
            self._fill()

    def read_head(self):
        """Returns the raw head, or None if the peer closed between requests."""
        scanned = 0
        while True:
            idx = self.buf.find(b"\r\n\r\n", max(0, scanned - 3))
            if idx >= 0:
                return self._take(idx + 4)
            if len(self.buf) > MAX_HEAD:
                raise BadRequest(431, "request head too large")
            scanned = len(self.buf)
            try:
                self._fill()
            except ClientGone:
                if self.buf.strip(b"\r\n"):
                    raise
                return None

    def read_request(self):
        head = self.read_head()
        if head is None:
            return None
        # Tolerate stray CRLFs before a request line, as servers should.
        lines = head.lstrip(b"\r\n").split(b"\r\n")
        try:
            request_line = lines[0].decode("latin-1")
            method, target, version = request_line.split(" ")
        except ValueError:
            raise BadRequest(400, "malformed request line")
        if version not in ("HTTP/1.0", "HTTP/1.1"):
            raise BadRequest(505, "unsupported version")
        headers = []
        for line in lines[1:]:
            if not line:
                continue
            name, sep, value = line.decode("latin-1").partition(":")
            if not sep or not name or name != name.strip():
                raise BadRequest(400, "malformed header line")
            headers.append((name, value.strip(" \t")))
        return Request(method, target, version, headers, head)

    def read_body(self, req):
        te = ",".join(req.header_values("Transfer-Encoding")).lower()
        lengths = req.header_values("Content-Length")
        if te:
            if not te.replace(" ", "").endswith("chunked"):
                raise BadRequest(501, "unsupported transfer coding")
            self._read_chunked(req)
        elif lengths:
            if len(set(lengths)) != 1 or not lengths[0].isdigit():
                raise BadRequest(400, "bad content-length")
            length = int(lengths[0])
            if length > MAX_BODY:
                raise BadRequest(413, "body too large")
            data = self._take(length)
            req.raw += data
            req.body = data

    def _read_chunked(self, req):
        body = bytearray()
        while True:
            line = self._take_line(4096)
            req.raw += line
            size_text = line[:-2].split(b";", 1)[0].strip()
            try:
                size = int(size_text, 16)
            except ValueError:
                raise BadRequest(400, "bad chunk size")
            if size == 0:
                break
            if len(body) + size > MAX_BODY:
                raise BadRequest(413, "body too large")
            data = self._take(size + 2)
            if data[-2:] != b"\r\n":
                raise BadRequest(400, "chunk not followed by CRLF")
            req.raw += data
            body += data[:-2]
        while True:  # trailer section
            line = self._take_line(65536)
            req.raw += line
            if line == b"\r\n":
                break
        req.body = bytes(body)

    def expects_body(self, req):
        if req.header_values("Transfer-Encoding"):
            return True
        lengths = req.header_values("Content-Length")
        return bool(lengths) and lengths[0].strip() not in ("", "0")

    # --- writing ---------------------------------------------------------------

    def send(self, data):
        try:
            self.sock.sendall(data)
        except (ConnectionError, socket.timeout, OSError):
            raise ClientGone()

    def pause(self, seconds):
        """Sleeps, but gives up early when the peer goes away."""
        deadline = time.monotonic() + seconds
        poller = select.poll()
        poller.register(self.sock, select.POLLIN | select.POLLERR | select.POLLHUP)
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return
            if not poller.poll(remaining * 1000):
                continue
            try:
                peek = self.sock.recv(1, socket.MSG_PEEK)
            except (ConnectionError, OSError):
                raise ClientGone()
            if not peek:
                raise ClientGone()
            # A pipelined request is waiting; leave it for later and just sleep.
            time.sleep(max(0.0, deadline - time.monotonic()))
            return

    def respond(self, req, status, body=b"", headers=(), close=False, content_type="text/plain"):
        """Sends a Content-Length framed response. Returns whether to keep going."""
        keep = req.keep_alive and not close
        lines = [f"HTTP/1.1 {status} {reason(status)}"]
        bodyless = status in (204, 304)
        if not bodyless and content_type:
            lines.append(f"Content-Type: {content_type}")
        lines.extend(headers)
        if not bodyless:
            lines.append(f"Content-Length: {len(body)}")
        lines.extend(self.connection_headers(req, keep))
        head = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
        self.send(head if bodyless or req.is_head else head + body)
        return keep

    @staticmethod
    def connection_headers(req, keep):
        if not keep:
            return ["Connection: close"]
        if req.version == "HTTP/1.0":
            return ["Connection: keep-alive"]
        return []

    def close(self):
        """Half-closes first so the last bytes arrive instead of being lost to a reset."""
        try:
            self.sock.shutdown(socket.SHUT_WR)
            self.sock.settimeout(2.0)
            deadline = time.monotonic() + 2.0
            while time.monotonic() < deadline and self.sock.recv(65536):
                pass
        except OSError:
            pass
        finally:
            self.sock.close()

    # --- the connection loop -----------------------------------------------------

    def serve(self):
        try:
            while True:
                req = None
                try:
                    req = self.read_request()
                    if req is None:
                        return
                    self.requests += 1
                    self.server.record(req, self)
                    if self.trap_armed:
                        # Swallow the request and close without a byte, so the
                        # client sees a dead reused connection. A body the client
                        # still holds back for 100-continue is never sent.
                        if not req.header("Expect"):
                            self.read_body(req)
                        return
                    own_body = OWN_BODY_ROUTES.get(req.path)
                    if own_body is not None:
                        if not own_body(self, req):
                            return
                        continue
                    if not self.handle_expect(req):
                        return
                    self.read_body(req)
                except BadRequest as e:
                    if req is None:
                        req = Request("GET", "/", "HTTP/1.1", [], b"")
                    self.respond(req, e.status, (str(e) + "\n").encode(), close=True)
                    return
                try:
                    keep = self.dispatch(req)
                except BadRequest as e:
                    self.respond(req, e.status, (str(e) + "\n").encode(), close=True)
                    return
                if not keep:
                    return
        except ClientGone:
            pass
        except Exception as e:  # keep serving other connections
            print(f"scripted_server: connection {self.serial}: {e!r}", file=sys.stderr, flush=True)
        finally:
            self.close()

    def handle_expect(self, req):
        """Answers Expect: 100-continue like a real server unless ?expect= says otherwise."""
        expect = (req.header("Expect") or "").lower()
        if expect != "100-continue" or not self.expects_body(req):
            return True
        mode = req.param("expect", "")
        if mode == "ignore":
            return True  # the client has to give up waiting and send the body
        if mode == "reject":
            self.respond(req, 417, b"expectation failed\n", close=True)
            return False
        self.send(b"HTTP/1.1 100 Continue\r\n\r\n")
        return True

    def dispatch(self, req):
        path = req.path
        handler = ROUTES.get(path)
        if handler is not None:
            return handler(self, req)
        if path.startswith("/status/"):
            return route_status(self, req)
        if path.startswith("/raw/"):
            return route_raw(self, req)
        return self.respond(req, 404, b"not found\n")


# --- Behaviours ------------------------------------------------------------------
# Each returns True to keep the connection for the next request.


def route_ok(conn, req):
    n = req.int_param("len", None, 0, MAX_BUILT_BODY)
    body = b"hello" if n is None else pattern(0, n)
    return conn.respond(req, 200, body)


def route_status(conn, req):
    code_text = req.path[len("/status/"):]
    if len(code_text) != 3 or not code_text.isdigit() or not 200 <= int(code_text) <= 999:
        return conn.respond(req, 404, b"not found\n")
    code = int(code_text)
    return conn.respond(req, code, f"status {code}\n".encode())


def route_echo(conn, req):
    return conn.respond(req, 200, bytes(req.raw), content_type="application/octet-stream")


def route_sink(conn, req):
    matches = req.body == pattern(0, len(req.body))
    body = f"bytes={len(req.body)} pattern={'yes' if matches else 'no'}\n".encode()
    return conn.respond(req, 200, body)


def route_interim(conn, req):
    conn.send(b"HTTP/1.1 100 Continue\r\n\r\n")
    conn.send(b"HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload; as=style\r\n\r\n")
    return conn.respond(req, 200, b"final\n")


def route_no_final_head(conn, req):
    conn.send(b"HTTP/1.1 100 Continue\r\n\r\n")
    return False


def route_close_delimited(conn, req):
    n = req.int_param("len", 1000, 0, 1 << 30)
    conn.send(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n")
    if not req.is_head:
        send_pattern(conn, 0, n)
    return False


def route_http10(conn, req):
    n = req.int_param("len", 1000, 0, 1 << 30)
    conn.send(b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n")
    if not req.is_head:
        send_pattern(conn, 0, n)
    return False


def route_conflicting_length(conn, req):
    sent = req.param("body", "10")
    if sent not in ("5", "10"):
        raise BadRequest(400, "body must be 5 or 10")
    conn.send(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
              b"Content-Length: 5\r\nContent-Length: 10\r\nConnection: close\r\n\r\n")
    if not req.is_head:
        conn.send(pattern(0, int(sent)))
    return False


def chunked_pieces(req):
    n = req.int_param("len", 4096, 0, MAX_BUILT_BODY)
    size = req.int_param("chunk", 1000, 1, MAX_BUILT_BODY)
    body = pattern(0, n)
    return [body[i:i + size] for i in range(0, n, size)]


def send_chunked(conn, req, pieces, trailers=(), extra_headers=(), delay=0.0,
                 content_type="text/plain"):
    keep = req.keep_alive
    lines = ["HTTP/1.1 200 OK", f"Content-Type: {content_type}", "Transfer-Encoding: chunked"]
    lines.extend(extra_headers)
    lines.extend(conn.connection_headers(req, keep))
    conn.send(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))
    if req.is_head:
        return keep
    for index, piece in enumerate(pieces):
        if delay and index:
            conn.pause(delay)
        if piece:
            conn.send(b"%x\r\n" % len(piece) + piece + b"\r\n")
    tail = b"0\r\n" + b"".join(t.encode("latin-1") + b"\r\n" for t in trailers) + b"\r\n"
    conn.send(tail)
    return keep


def route_chunked(conn, req):
    return send_chunked(conn, req, chunked_pieces(req))


def route_chunked_trailers(conn, req):
    pieces = chunked_pieces(req)
    total = sum(len(p) for p in pieces)
    trailers = [f"X-Body-Length: {total}", "X-Trailer: done"]
    return send_chunked(conn, req, pieces, trailers=trailers,
                        extra_headers=["Trailer: X-Body-Length, X-Trailer"])


def route_drop_before(conn, req):
    return False


MID_HEAD = b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n\r\n"


def route_drop_mid_head(conn, req):
    # Default: the status line and one header, without the blank line.
    cut = req.int_param("cut", len(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"),
                        1, len(MID_HEAD) - 1)
    conn.send(MID_HEAD[:cut])
    return False


def route_drop_mid_body(conn, req):
    n = req.int_param("len", 1000, 1, 1 << 30)
    sent = req.int_param("sent", 100, 0, n - 1)
    conn.send(f"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: {n}\r\n\r\n".encode())
    if not req.is_head:
        send_pattern(conn, 0, sent)
    return False


BIG_HEAD_PAD_LINE_MAX = 8192
BIG_HEAD_PAD_LINE_MIN = len("X-Pad: a\r\n")


def route_big_head(conn, req):
    target = req.int_param("bytes", 1024, 0, 64 << 20)
    keep = req.keep_alive
    fixed = ["HTTP/1.1 200 OK", "Content-Length: 2"] + conn.connection_headers(req, keep)
    fixed_bytes = sum(len(line) + 2 for line in fixed) + 2  # + blank line
    pad = target - fixed_bytes
    if pad < BIG_HEAD_PAD_LINE_MIN:
        smallest = fixed_bytes + BIG_HEAD_PAD_LINE_MIN
        return conn.respond(req, 400, f"bytes must be at least {smallest}\n".encode())
    count = -(-pad // BIG_HEAD_PAD_LINE_MAX)
    pad_lines = []
    for i in range(count):
        size = pad // count + (1 if i < pad % count else 0)
        pad_lines.append("X-Pad: " + "a" * (size - len("X-Pad: \r\n")))
    lines = fixed[:2] + pad_lines + fixed[2:]
    head = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
    assert len(head) == target
    conn.send(head if req.is_head else head + b"ok")
    return keep


def route_slow(conn, req):
    n = req.int_param("len", 1000, 0, 1 << 30)
    size = req.int_param("chunk", 100, 1, 1 << 30)
    delay = req.int_param("delay_ms", 50, 0, 600000) / 1000.0
    head_delay = req.int_param("head_delay_ms", 0, 0, 600000) / 1000.0
    if head_delay:
        conn.pause(head_delay)
    keep = req.keep_alive
    lines = ["HTTP/1.1 200 OK", "Content-Type: text/plain", f"Content-Length: {n}"]
    lines.extend(conn.connection_headers(req, keep))
    conn.send(("\r\n".join(lines) + "\r\n\r\n").encode())
    if req.is_head:
        return keep
    for offset in range(0, n, size):
        if offset:
            conn.pause(delay)
        conn.send(pattern(offset, min(size, n - offset)))
    return keep


def send_pattern(conn, offset, length):
    end = offset + length
    while offset < end:
        piece = min(STREAM_PIECE, end - offset)
        conn.send(pattern(offset, piece))
        offset += piece


def route_large(conn, req):
    n = req.int_param("len", 8 << 20, 0, 1 << 34)
    keep = req.keep_alive
    lines = ["HTTP/1.1 200 OK", "Content-Type: application/octet-stream", f"Content-Length: {n}"]
    lines.extend(conn.connection_headers(req, keep))
    conn.send(("\r\n".join(lines) + "\r\n\r\n").encode())
    if not req.is_head:
        send_pattern(conn, 0, n)
    return keep


def route_redirect(conn, req):
    status = req.int_param("status", 302, 300, 399)
    location = req.param("to", "/ok")
    return conn.respond(req, status, b"redirecting\n", headers=[f"Location: {location}"])


def route_retry_trap(conn, req):
    keep = conn.respond(req, 200, b"trap armed\n")
    conn.trap_armed = True
    return keep


def sse_event_text(k):
    text = ""
    if k % 2 == 1:
        text += f": comment {k}\n"
    text += f"id: {k}\n"
    if k % 2 == 0:
        text += "event: tick\n"
    text += f"data: event {k}\n"
    if k % 3 == 0:
        text += "data: second line\n"
    return text + "\n"


def route_sse(conn, req):
    events = req.int_param("events", 3, 0, 100000)
    delay = req.int_param("delay_ms", 0, 0, 600000) / 1000.0
    split = req.param("split", "0") == "1"
    pieces = []
    for k in range(1, events + 1):
        data = sse_event_text(k).encode()
        pieces.append(data)
    if not split:
        return send_chunked(conn, req, pieces, delay=delay, content_type="text/event-stream",
                            extra_headers=["Cache-Control: no-cache"])
    # Split each event across two chunks, in the middle of a line, to exercise
    # framers that must buffer partial lines. The delay separates events only.
    keep = req.keep_alive
    lines = ["HTTP/1.1 200 OK", "Content-Type: text/event-stream", "Cache-Control: no-cache",
             "Transfer-Encoding: chunked"]
    lines.extend(conn.connection_headers(req, keep))
    conn.send(("\r\n".join(lines) + "\r\n\r\n").encode())
    if req.is_head:
        return keep
    for index, data in enumerate(pieces):
        if delay and index:
            conn.pause(delay)
        half = len(data) // 2
        for part in (data[:half], data[half:]):
            conn.send(b"%x\r\n" % len(part) + part + b"\r\n")
    conn.send(b"0\r\n\r\n")
    return keep


# Canned responses sent byte for byte, then the connection is closed: heads
# that only a broken or hostile server would send. Those that frame their
# body carry Connection: close so that no client pools the connection.
RAW_RESPONSES = {
    # A continuation line of a tab alone in the middle of the head.
    "blank-fold": b"HTTP/1.1 200 OK\r\nConnection: close\r\nX-A: 1\r\n\t\r\n"
                  b"Content-Length: 5\r\n\r\nhello",
    # The same with LF line ends and a space.
    "blank-fold-lf": b"HTTP/1.1 200 OK\nConnection: close\nX-A: 1\n \n"
                     b"Content-Length: 5\n\nhello",
    # Two different lengths, a blank continuation line between them.
    "fold-between-lengths": b"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\n"
                            b"\t\r\nContent-Length: 6\r\n\r\nhello!",
    # A line of CR CR LF, which ends the head for some parsers only.
    "cr-cr-lf": b"HTTP/1.1 200 OK\r\nConnection: close\r\nX-A: 1\r\n\r\r\n"
                b"Content-Length: 5\r\n\r\nhello",
    "lower-case": b"http/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello",
    "lower-case-101": b"http/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\nupgraded bytes",
    "switching": b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: Upgrade\r\n\r\n"
                 b"upgraded bytes",
    "switching-then-200": b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n"
                          b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
}


def route_raw(conn, req):
    response = RAW_RESPONSES.get(req.path[len("/raw/"):])
    if response is None:
        return conn.respond(req, 404, b"not found\n")
    conn.send(response)
    return False


# --- Hostile servers -----------------------------------------------------------------
# Servers that never finish, flood, reset, stall or go away, for the tests that check a
# client survives them. Each ends once the client has gone, so none keeps a thread for long.

HOLD_LIMIT = 30.0  # seconds a hostile connection is kept at most once nothing moves


def trickle(conn, data_source, piece, delay):
    """Sends the endless byte stream `data_source` `piece` bytes at a time until the client goes."""
    pending = b""
    while True:
        while len(pending) < piece:
            pending += next(data_source)
        conn.send(pending[:piece])
        pending = pending[piece:]
        conn.pause(delay)


def endless_head_lines():
    k = 0
    while True:
        k += 1
        yield f"X-Trickle-{k}: {k}\r\n".encode()


def route_hostile_endless_head(conn, req):
    piece = req.int_param("piece", 16, 1, 1 << 20)
    delay = req.int_param("delay_ms", 10, 0, 600000) / 1000.0
    conn.send(b"HTTP/1.1 200 OK\r\n")
    trickle(conn, endless_head_lines(), piece, delay)
    return False


def endless_chunks(size):
    offset = 0
    while True:
        yield b"%x\r\n" % size + pattern(offset, size) + b"\r\n"
        offset += size


def route_hostile_endless_chunked(conn, req):
    size = req.int_param("chunk", 100, 1, 1 << 20)
    delay = req.int_param("delay_ms", 10, 0, 600000) / 1000.0
    conn.send(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n")
    trickle(conn, endless_chunks(size), size + len(b"%x\r\n\r\n" % size), delay)
    return False


def route_hostile_huge_header(conn, req):
    n = req.int_param("bytes", 10 << 20, 1, 1 << 30)
    conn.send(b"HTTP/1.1 200 OK\r\nX-Huge: ")
    filler = b"a" * STREAM_PIECE
    for offset in range(0, n, STREAM_PIECE):
        conn.send(filler[:min(STREAM_PIECE, n - offset)])
    conn.send(b"\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")
    return False


def route_count(conn, req):
    """Reads a Content-Length body as it arrives, keeping none of it: large uploads cost the
    server no memory and no copies."""
    lengths = req.header_values("Content-Length")
    if len(lengths) != 1 or not lengths[0].isdigit() or req.header_values("Transfer-Encoding"):
        raise BadRequest(400, "one Content-Length required")
    remaining = int(lengths[0])
    received = 0
    matches = True
    doubled = memoryview(_PERIOD_BYTES * 2)
    while remaining:
        if not conn.buf:
            conn._fill()
        piece = conn.buf[:min(remaining, PATTERN_PERIOD)]
        del conn.buf[:len(piece)]
        start = received % PATTERN_PERIOD
        matches = matches and doubled[start:start + len(piece)] == piece
        received += len(piece)
        remaining -= len(piece)
    body = f"bytes={received} pattern={'yes' if matches else 'no'}\n".encode()
    return conn.respond(req, 200, body)


def route_hostile_never_read(conn, req):
    """Never reads the request body and never answers, until the client goes."""
    hold = req.int_param("hold_ms", int(HOLD_LIMIT * 1000), 0, 600000) / 1000.0
    poller = select.poll()
    # Peer shutdown shows as RDHUP even with the unread body still queued.
    poller.register(conn.sock, select.POLLRDHUP | select.POLLERR | select.POLLHUP)
    poller.poll(hold * 1000)
    conn.sock.close()  # with the body unread: a reset, which also frees the client's side
    return False


def route_hostile_reset_mid_body(conn, req):
    route_drop_mid_body(conn, req)  # the same head and first bytes; then a reset, not a close
    # Everything sent must have reached the client before the reset, or the reset would
    # discard it on our side and the client would see less than promised.
    deadline = time.monotonic() + 5.0
    while unacknowledged(conn.sock) and time.monotonic() < deadline:
        time.sleep(0.001)
    conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.sock.close()  # linger 0: RST instead of FIN
    return False


def unacknowledged(sock):
    return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, b"\0\0\0\0"))[0]


# Listeners opened on request (/_listen/NAME): protocols the HTTP/1.x port cannot speak.
# Each gets a fresh port, returned as the response body, and serves every connection it
# accepts in a thread of its own; it closes after LISTEN_IDLE seconds without a connection.
# /_listened?port=P answers with its counters, "name=value" separated by spaces; with
# wait=NAME:N it first waits (at most 5 s) until counter NAME has reached N.

LISTEN_IDLE = 60.0


class Listener:
    registry = {}
    registry_lock = threading.Lock()

    def __init__(self, serve_one, params):
        self.serve_one = serve_one
        self.params = params
        self.counters = {"connections": 0}
        self.changed = threading.Condition()
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.sock.settimeout(LISTEN_IDLE)
        self.port = self.sock.getsockname()[1]
        with Listener.registry_lock:
            Listener.registry[self.port] = self
        threading.Thread(target=self.run, daemon=True).start()

    def signal(self, name):
        self.count("signal-" + name)

    def wait_signal(self, name):
        self.wait("signal-" + name, 1, HOLD_LIMIT)

    def count(self, name, by=1):
        with self.changed:
            self.counters[name] = self.counters.get(name, 0) + by
            self.changed.notify_all()

    def wait(self, name, value, timeout=5.0):
        with self.changed:
            self.changed.wait_for(lambda: self.counters.get(name, 0) >= value, timeout)

    def describe(self):
        with self.changed:
            return " ".join(f"{k}={v}" for k, v in sorted(self.counters.items()))

    def run(self):
        try:
            while True:
                try:
                    sock, _ = self.sock.accept()
                except socket.timeout:
                    return
                self.count("connections")
                threading.Thread(target=self.serve, args=(sock,), daemon=True).start()
        finally:
            with Listener.registry_lock:
                del Listener.registry[self.port]
            self.sock.close()

    def serve(self, sock):
        try:
            sock.settimeout(HOLD_LIMIT)
            self.serve_one(self, sock)
        except (OSError, ValueError) as e:
            self.count("errors")
            print(f"scripted_server: listener {self.port}: {e!r}", file=sys.stderr, flush=True)
        finally:
            sock.close()


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    return data


def hold_until_closed(sock):
    """Reads and drops whatever comes until the peer closes (or HOLD_LIMIT of silence)."""
    try:
        while sock.recv(65536):
            pass
    except OSError:
        pass


def serve_tls_stall(listener, sock):
    # One TLS record: the ClientHello. Read it whole, then never answer.
    record = recv_exact(sock, 5)
    body = recv_exact(sock, struct.unpack(">H", record[3:5])[0])
    if record[0] == 0x16 and body[:1] == b"\x01":
        listener.count("hellos")
    hold_until_closed(sock)


# HTTP/2 frames, written by hand so that every byte is ours.
H2_DATA, H2_HEADERS, H2_SETTINGS, H2_PING, H2_GOAWAY, H2_CONTINUATION = 0, 1, 4, 6, 7, 9
H2_END_STREAM, H2_ACK, H2_END_HEADERS = 0x1, 0x1, 0x4
H2_PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
# HPACK: ":status: 200" from the static table, then content-type (static name 31) with a
# literal value, not indexed.
H2_RESPONSE_HEADERS = b"\x88\x0f\x10\x0atext/plain"


def h2_frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + \
        struct.pack(">I", stream) + payload


def h2_read_frame(sock):
    head = recv_exact(sock, 9)
    length = struct.unpack(">I", b"\0" + head[:3])[0]
    stream = struct.unpack(">I", head[5:9])[0] & 0x7FFFFFFF
    return head[3], head[4], stream, recv_exact(sock, length)


def serve_h2_goaway(listener, raw):
    """Every stream gets its head and a first part of the body at once. When the Nth stream
    (streams=N, default 3) opens, its first part goes out, then (with signal=1 only once the
    listener got the signal "goaway") a GOAWAY whose last stream is the one before it, then
    the rest of every earlier stream: stream N is cut mid-body, the earlier ones complete. The
    connection stays open until the client closes it."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.abspath("server.pem"), os.path.abspath("server.key"))
    ctx.set_alpn_protocols(["h2"])
    sock = ctx.wrap_socket(raw, server_side=True)
    if sock.selected_alpn_protocol() != "h2":
        raise ValueError("the client did not choose h2")
    if recv_exact(sock, len(H2_PREFACE)) != H2_PREFACE:
        raise ValueError("no HTTP/2 preface")
    sock.sendall(h2_frame(H2_SETTINGS, 0, 0))
    goaway_at = listener.params["streams"]
    streams = []
    while True:
        kind, flags, stream, payload = h2_read_frame(sock)
        if kind == H2_SETTINGS and not flags & H2_ACK:
            sock.sendall(h2_frame(H2_SETTINGS, H2_ACK, 0))
        elif kind == H2_PING and not flags & H2_ACK:
            sock.sendall(h2_frame(H2_PING, H2_ACK, 0, payload))
        elif kind == H2_HEADERS and stream not in streams:
            while not flags & H2_END_HEADERS:
                kind, flags, _, _ = h2_read_frame(sock)
                if kind != H2_CONTINUATION:
                    raise ValueError("a header block without its continuation")
            streams.append(stream)
            listener.count("streams")
            sock.sendall(h2_frame(H2_HEADERS, H2_END_HEADERS, stream, H2_RESPONSE_HEADERS) +
                         h2_frame(H2_DATA, 0, stream, f"stream {stream} part 1\n".encode()))
            if len(streams) == goaway_at:
                break
    if listener.params["signal"]:
        listener.wait_signal("goaway")
    last = streams[-2] if len(streams) > 1 else 0
    out = h2_frame(H2_GOAWAY, 0, 0, struct.pack(">II", last, 0))
    for stream in streams[:-1]:
        out += h2_frame(H2_DATA, H2_END_STREAM, stream, f"stream {stream} part 2\n".encode())
    sock.sendall(out)
    listener.count("goaways")
    hold_until_closed(sock)


LISTENERS = {
    "tls-stall": (serve_tls_stall, lambda req: {}),
    "h2-goaway": (serve_h2_goaway, lambda req: {"streams": req.int_param("streams", 3, 1, 100),
                                                 "signal": req.param("signal", "0") == "1"}),
}


def route_listen(conn, req):
    kind = LISTENERS.get(req.path[len("/_listen/"):])
    if kind is None:
        return conn.respond(req, 404, b"not found\n")
    serve_one, params = kind
    listener = Listener(serve_one, params(req))
    return conn.respond(req, 200, str(listener.port).encode())


def route_listened(conn, req):
    port = req.int_param("port", 0, 0, 65535)
    with Listener.registry_lock:
        listener = Listener.registry.get(port)
    if listener is None:
        return conn.respond(req, 404, b"no such listener\n")
    signal_name = req.param("signal", "")
    if signal_name:
        listener.signal(signal_name)
    wait = req.param("wait", "")
    if wait:
        name, _, value = wait.partition(":")
        if not value.isdigit():
            raise BadRequest(400, "wait must be NAME:N")
        listener.wait(name, int(value))
    return conn.respond(req, 200, listener.describe().encode())


def route_requests(conn, req):
    tag = req.param("tag", "")
    return conn.respond(req, 200, str(conn.server.request_count(tag)).encode())


def route_connections(conn, req):
    tag = req.param("tag", "")
    return conn.respond(req, 200, str(conn.server.connection_count(tag)).encode())


ROUTES = {
    "/ok": route_ok,
    "/echo": route_echo,
    "/sink": route_sink,
    "/interim": route_interim,
    "/no-final-head": route_no_final_head,
    "/close-delimited": route_close_delimited,
    "/http10": route_http10,
    "/conflicting-length": route_conflicting_length,
    "/chunked": route_chunked,
    "/chunked-trailers": route_chunked_trailers,
    "/drop/before": route_drop_before,
    "/drop/mid-head": route_drop_mid_head,
    "/drop/mid-body": route_drop_mid_body,
    "/big-head": route_big_head,
    "/slow": route_slow,
    "/large": route_large,
    "/redirect": route_redirect,
    "/retry-trap": route_retry_trap,
    "/sse": route_sse,
    "/_requests": route_requests,
    "/_connections": route_connections,
    "/hostile/endless-head": route_hostile_endless_head,
    "/hostile/endless-chunked": route_hostile_endless_chunked,
    "/hostile/huge-header": route_hostile_huge_header,
    "/hostile/reset-mid-body": route_hostile_reset_mid_body,
    "/_listen/tls-stall": route_listen,
    "/_listen/h2-goaway": route_listen,
    "/_listened": route_listened,
}

# Routes answered before the request body is read: they read it themselves, or never.
OWN_BODY_ROUTES = {
    "/count": route_count,
    "/hostile/never-read": route_hostile_never_read,
}

UNRECORDED = ("/_requests", "/_connections")


class Server:
    def __init__(self, listener, request_log):
        self.listener = listener
        self.port = listener.getsockname()[1]
        self.lock = threading.Lock()
        self.requests = {}  # tag -> count
        self.connections = {}  # tag -> set of connection serials
        self.log = open(request_log, "a", buffering=1) if request_log else None
        self.next_serial = 1

    def record(self, req, conn):
        if req.path in UNRECORDED:
            return
        with self.lock:
            for tag in set(req.query.get("tag", [])):
                self.requests[tag] = self.requests.get(tag, 0) + 1
                self.connections.setdefault(tag, set()).add(conn.serial)
            if self.log:
                # The nginx access log's columns; status and size are not known yet.
                self.log.write(f"{conn.serial} {conn.requests} {self.port} {req.version} "
                               f"{req.method} - - {req.target}\n")

    def request_count(self, tag):
        with self.lock:
            return self.requests.get(tag, 0)

    def connection_count(self, tag):
        with self.lock:
            return len(self.connections.get(tag, ()))

    def run(self, deadline):
        self.listener.settimeout(1.0)
        while time.monotonic() < deadline:
            try:
                sock, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                time.sleep(0.05)  # e.g. out of descriptors; do not spin
                continue
            sock.settimeout(IDLE_TIMEOUT)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            serial = self.next_serial
            self.next_serial += 1
            conn = Connection(self, sock, serial)
            threading.Thread(target=conn.serve, daemon=True).start()


def stop_companion(pid_file):
    """At the end of the lifetime, also stop the nginx the fixture started next to us."""
    try:
        with open(pid_file) as f:
            pid = int(f.read().strip())
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            if b"nginx" not in f.read():
                return
        os.kill(pid, signal.SIGTERM)
    except (OSError, ValueError):
        pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0, help="0 picks a free port")
    parser.add_argument("--listen-fd", type=int, help="an inherited listening socket")
    parser.add_argument("--port-file", help="write the bound port here once listening")
    parser.add_argument("--request-log", help="append one line per request here")
    parser.add_argument("--max-lifetime", type=float, default=1800.0, help="seconds")
    parser.add_argument("--stop-on-exit-pid-file",
                        help="pid file of a server to stop when the lifetime ends")
    args = parser.parse_args()

    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    signal.signal(signal.SIGINT, lambda *_: os._exit(0))
    deadline = time.monotonic() + args.max_lifetime

    if args.listen_fd is not None:
        listener = socket.socket(fileno=args.listen_fd)
    else:
        listener = socket.socket(socket.AF_INET6 if ":" in args.host else socket.AF_INET)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((args.host, args.port))
        listener.listen(128)
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(f"{listener.getsockname()[1]}\n")
        os.replace(tmp, args.port_file)

    Server(listener, args.request_log).run(deadline)
    if args.stop_on_exit_pid_file:
        stop_companion(args.stop_on_exit_pid_file)
    os._exit(0)


if __name__ == "__main__":
    main()
