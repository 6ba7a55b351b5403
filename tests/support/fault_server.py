#!/usr/bin/env python3
"""A loopback HTTP(S) server for tests that need misbehaving peers.

Serves files from --root and applies per-path behaviours from a JSON file (--config), which is
re-read whenever it changes, so a test can rewrite it between requests (write a temporary file and
rename it over the old one). Every request is recorded (to --record as JSON lines, and at
GET /__requests). Absolute-URI requests and CONNECT make it a forward proxy to loopback hosts.

The chosen port is printed on the first line of standard output as {"port": N}. The server
exits by itself after --max-lifetime seconds.

Config format:
  {"routes": {"/path": {behaviour...}, "/prefix/*": {...}}}
Behaviour keys (all optional; a route without a body source serves the file at its path):
  status            answer this status instead of 200/206
  body              literal text body;  body_size: N  generated body of N bytes (byte i = i % 251)
  file              serve this file (relative to --root) instead of the request path
  headers           {name: value} added to the answer
  times             apply the behaviour to the first N requests only, then serve normally
  stall_before_headers  seconds to wait before answering
  stall_after       bytes of body sent before a mid-body stall of stall_seconds
  stall_seconds     length of the mid-body stall
  cut_after         close the connection after this many body bytes (Content-Length stays full)
  no_content_length send no Content-Length; the end of the body is the end of the connection
  content_length    send this Content-Length value instead of the true one
  content_range     send this Content-Range value on a 206 instead of the true one
  ignore_range      answer 200 with the whole body even when Range is asked
  drip              {"chunk": bytes, "interval": seconds} steady slow sending
  redirect          answer redirect_status (default 302) with this Location
  redirect_chain    N: redirect to the same path with ?hop=k+1 until hop N, then serve
"""

import argparse
import base64
import json
import os
import select
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOOPBACK_HOSTS = {"127.0.0.1", "localhost", "::1"}
MAX_RECORDED_BODY = 16 * 1024 * 1024


class State:
    def __init__(self, root, config_path, record_path):
        self.root = os.path.realpath(root) if root else None
        self.config_path = config_path
        self.record_path = record_path
        self.lock = threading.Lock()
        self.config_stamp = None
        self.routes = {}
        self.counts = {}
        self.requests = []
        self.record_file = open(record_path, "a", encoding="utf-8") if record_path else None

    def reload_if_changed(self):
        if not self.config_path:
            return
        try:
            st = os.stat(self.config_path)
            stamp = (st.st_mtime_ns, st.st_size, st.st_ino)
        except OSError:
            stamp = None
        with self.lock:
            if stamp == self.config_stamp:
                return
            self.config_stamp = stamp
            self.counts = {}
            if stamp is None:
                self.routes = {}
                return
            try:
                with open(self.config_path, encoding="utf-8") as f:
                    self.routes = json.load(f).get("routes", {})
            except (OSError, ValueError) as e:
                print(f"fault_server: bad config: {e}", file=sys.stderr, flush=True)
                self.routes = {}

    def set_routes(self, routes):
        with self.lock:
            self.routes = routes
            self.counts = {}

    def route_for(self, path):
        """The behaviour for a path, counting the use; None when none applies."""
        with self.lock:
            key = None
            if path in self.routes:
                key = path
            else:
                best = -1
                for pattern in self.routes:
                    if pattern.endswith("*") and path.startswith(pattern[:-1]) and len(pattern) > best:
                        key, best = pattern, len(pattern)
            if key is None:
                return None
            route = self.routes[key]
            used = self.counts.get(key, 0)
            self.counts[key] = used + 1
            if "times" in route and used >= int(route["times"]):
                return None
            return route

    def record(self, entry):
        line = json.dumps(entry)
        with self.lock:
            self.requests.append(entry)
            if self.record_file:
                self.record_file.write(line + "\n")
                self.record_file.flush()

    def recorded(self):
        with self.lock:
            return list(self.requests)

    def clear(self):
        with self.lock:
            self.requests = []


def generated_body(size):
    pattern = bytes(i % 251 for i in range(251))
    whole, rest = divmod(size, 251)
    return pattern * whole + pattern[:rest]


def parse_range(header, length):
    """(start, end) inclusive for a single satisfiable range, 'unsatisfiable', or None."""
    if not header or not header.startswith("bytes=") or "," in header:
        return None
    spec = header[len("bytes="):].strip()
    first, sep, last = spec.partition("-")
    if not sep:
        return None
    try:
        if first == "":
            n = int(last)
            if n <= 0:
                return "unsatisfiable"
            return (max(0, length - n), length - 1)
        start = int(first)
        end = int(last) if last else length - 1
    except ValueError:
        return None
    if start >= length:
        return "unsatisfiable"
    if end < start:
        return None
    return (start, min(end, length - 1))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "kestrel-fault"
    sys_version = ""
    timeout = 60

    def log_message(self, fmt, *args):
        pass

    @property
    def state(self):
        return self.server.state

    # --- recording -------------------------------------------------------------------------

    def read_body(self):
        length = self.headers.get("Content-Length")
        if length is not None:
            try:
                n = int(length)
            except ValueError:
                n = 0
            return self.rfile.read(n) if n > 0 else b""
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            chunks = []
            while True:
                size_line = self.rfile.readline(65537)
                size = int(size_line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline(65537) not in (b"\r\n", b"\n", b""):
                        pass
                    break
                chunks.append(self.rfile.read(size))
                self.rfile.readline(3)
            return b"".join(chunks)
        return b""

    def record(self, body, proxied=False, extra=None):
        entry = {
            "time": time.time(),
            "method": self.command,
            "target": self.path,
            "path": urllib.parse.urlsplit(self.path).path,
            "query": urllib.parse.urlsplit(self.path).query,
            "version": self.request_version,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body_size": len(body),
            "proxied": proxied,
            "client_port": self.client_address[1],
        }
        kept = body[:MAX_RECORDED_BODY]
        try:
            entry["body"] = kept.decode("utf-8")
        except UnicodeDecodeError:
            entry["body_base64"] = base64.b64encode(kept).decode("ascii")
        if extra:
            entry.update(extra)
        self.state.record(entry)

    # --- dispatch --------------------------------------------------------------------------

    def handle_any(self):
        body = self.read_body()
        if self.command == "CONNECT":
            self.record(body, proxied=True)
            return self.tunnel()
        if "://" in self.path.split("?", 1)[0]:
            self.record(body, proxied=True)
            return self.forward(body)
        path = urllib.parse.urlsplit(self.path).path
        if path.startswith("/__"):
            return self.control(path, body)
        self.state.reload_if_changed()
        self.record(body)
        route = self.state.route_for(path)
        self.serve(path, route or {})

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_OPTIONS = do_PATCH = handle_any
    do_CONNECT = handle_any

    def control(self, path, body):
        if path == "/__requests":
            return self.send_bytes(200, json.dumps(self.state.recorded()).encode(), "application/json")
        if path == "/__reset" and self.command == "POST":
            self.state.clear()
            return self.send_bytes(200, b"{}", "application/json")
        if path == "/__config" and self.command == "POST":
            try:
                self.state.set_routes(json.loads(body or b"{}").get("routes", {}))
            except ValueError:
                return self.send_bytes(400, b"bad json", "text/plain")
            return self.send_bytes(200, b"{}", "application/json")
        return self.send_bytes(404, b"no such control path", "text/plain")

    def send_bytes(self, status, data, content_type, extra_headers=None):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        for k, v in (extra_headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    # --- the origin server -------------------------------------------------------------------

    def body_for(self, path, route):
        if "body" in route:
            return route["body"].encode("utf-8")
        if "body_size" in route:
            return generated_body(int(route["body_size"]))
        if self.state.root is None:
            return None
        rel = route.get("file", path).lstrip("/")
        full = os.path.realpath(os.path.join(self.state.root, urllib.parse.unquote(rel)))
        if not (full == self.state.root or full.startswith(self.state.root + os.sep)):
            return None
        if not os.path.isfile(full):
            return None
        with open(full, "rb") as f:
            return f.read()

    def serve(self, path, route):
        if route.get("stall_before_headers"):
            time.sleep(float(route["stall_before_headers"]))

        chain = route.get("redirect_chain")
        if chain:
            query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
            hop = int(query.get("hop", ["0"])[0])
            if hop < int(chain):
                return self.send_bytes(int(route.get("redirect_status", 302)), b"", "text/plain",
                                       {"Location": f"{path}?hop={hop + 1}"})
        if "redirect" in route:
            return self.send_bytes(int(route.get("redirect_status", 302)), b"", "text/plain",
                                   {"Location": route["redirect"]})

        data = self.body_for(path, route)
        if data is None and "status" not in route:
            return self.send_bytes(404, b"not found", "text/plain")
        if data is None:
            data = b""

        status = int(route.get("status", 200))
        headers = {}
        payload = data
        if status == 200 and not route.get("ignore_range") and self.command in ("GET", "HEAD"):
            wanted = parse_range(self.headers.get("Range"), len(data))
            if wanted == "unsatisfiable":
                return self.send_bytes(416, b"", "text/plain",
                                       {"Content-Range": f"bytes */{len(data)}"})
            if wanted is not None:
                start, end = wanted
                status = 206
                payload = data[start:end + 1]
                headers["Content-Range"] = f"bytes {start}-{end}/{len(data)}"
        if status == 206 and "content_range" in route:
            headers["Content-Range"] = route["content_range"]

        self.send_response(status)
        self.send_header("Content-Type", route.get("content_type", "application/octet-stream"))
        if status in (200, 206):
            self.send_header("Accept-Ranges", "none" if route.get("ignore_range") else "bytes")
        no_length = bool(route.get("no_content_length"))
        if not no_length:
            self.send_header("Content-Length", str(route.get("content_length", len(payload))))
        closing = no_length or "cut_after" in route or "content_length" in route
        if closing:
            self.send_header("Connection", "close")
            self.close_connection = True
        for k, v in headers.items():
            self.send_header(k, v)
        for k, v in route.get("headers", {}).items():
            self.send_header(k, v)
        self.end_headers()
        if self.command == "HEAD":
            return
        self.send_payload(payload, route)

    def send_payload(self, payload, route):
        limit = len(payload)
        if "cut_after" in route:
            limit = min(limit, int(route["cut_after"]))
        stall_at = int(route["stall_after"]) if "stall_after" in route else None
        drip = route.get("drip")
        chunk = int(drip.get("chunk", 1024)) if drip else 65536
        interval = float(drip.get("interval", 0.1)) if drip else 0.0
        sent = 0
        try:
            while sent < limit:
                end = min(limit, sent + chunk)
                if stall_at is not None and sent < stall_at <= end:
                    end = stall_at
                self.wfile.write(payload[sent:end])
                self.wfile.flush()
                sent = end
                if stall_at is not None and sent == stall_at:
                    time.sleep(float(route.get("stall_seconds", 1)))
                    stall_at = None
                if interval and sent < limit:
                    time.sleep(interval)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, socket.timeout):
            self.close_connection = True
            return
        if sent < len(payload):
            self.close_connection = True
            try:
                self.wfile.flush()
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    # --- the forward proxy -------------------------------------------------------------------

    def tunnel(self):
        host, _, port = self.path.rpartition(":")
        host = host.strip("[]")
        if host not in LOOPBACK_HOSTS:
            return self.send_bytes(403, b"only loopback targets", "text/plain")
        try:
            upstream = socket.create_connection((host, int(port)), timeout=10)
        except (OSError, ValueError) as e:
            return self.send_bytes(502, str(e).encode(), "text/plain")
        self.send_response(200, "Connection Established")
        self.end_headers()
        self.wfile.flush()
        self.close_connection = True
        sockets = [self.connection, upstream]
        try:
            idle_deadline = time.monotonic() + 30
            while time.monotonic() < idle_deadline:
                readable, _, _ = select.select(sockets, [], [], 1.0)
                for s in readable:
                    data = s.recv(65536)
                    if not data:
                        return
                    (upstream if s is self.connection else self.connection).sendall(data)
                    idle_deadline = time.monotonic() + 30
        except OSError:
            pass
        finally:
            upstream.close()

    def forward(self, body):
        parts = urllib.parse.urlsplit(self.path)
        if parts.scheme != "http" or parts.hostname not in LOOPBACK_HOSTS:
            return self.send_bytes(403, b"only http to loopback", "text/plain")
        target = parts.path or "/"
        if parts.query:
            target += "?" + parts.query
        try:
            conn = socket.create_connection((parts.hostname, parts.port or 80), timeout=30)
        except OSError as e:
            return self.send_bytes(502, str(e).encode(), "text/plain")
        skip = {"proxy-connection", "connection", "keep-alive", "content-length",
                "transfer-encoding"}
        lines = [f"{self.command} {target} HTTP/1.1"]
        for k, v in self.headers.items():
            if k.lower() not in skip:
                lines.append(f"{k}: {v}")
        lines.append(f"Content-Length: {len(body)}" if body else "Content-Length: 0")
        lines.append("Connection: close")
        try:
            conn.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body)
            self.close_connection = True
            # The answer is relayed unchanged; the upstream closes after it.
            while True:
                data = conn.recv(65536)
                if not data:
                    break
                self.wfile.write(data)
            self.wfile.flush()
        except OSError:
            pass
        finally:
            conn.close()


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    tls_context = None

    def finish_request(self, request, client_address):
        # The TLS handshake runs here, in the connection's own thread, so one slow client
        # cannot hold up accept().
        if self.tls_context is not None:
            request.settimeout(30)
            try:
                request = self.tls_context.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
        super().finish_request(request, client_address)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--root", help="directory whose files are served")
    parser.add_argument("--config", help="JSON file of per-path behaviours")
    parser.add_argument("--record", help="JSON-lines file every request is appended to")
    parser.add_argument("--cert", help="PEM certificate: serve HTTPS")
    parser.add_argument("--key", help="PEM private key for --cert")
    parser.add_argument("--max-lifetime", type=float, default=120.0)
    args = parser.parse_args()

    if args.host not in LOOPBACK_HOSTS:
        parser.error("the fault server listens on loopback only")

    server = Server((args.host, args.port), Handler)
    server.state = State(args.root, args.config, args.record)
    # Loaded now, so routes posted to /__config stay until the file itself changes.
    server.state.reload_if_changed()
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        server.tls_context = ctx

    # Hard stop however the test ends; os._exit does not wait for stuck handler threads.
    timer = threading.Timer(args.max_lifetime, lambda: os._exit(0))
    timer.daemon = True
    timer.start()

    print(json.dumps({"port": server.server_address[1]}), flush=True)
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
