#!/usr/bin/env python3
"""A throttling TCP relay on loopback for the benchmarks.

    relay.py --to 127.0.0.1:PORT --rate RATE (--per-connection | --shared)
             [--listen-port N] [--port-file FILE] [--burst BYTES] [--lifetime SECONDS]
             [--upstream-buffer BYTES]

Listens on 127.0.0.1 only and forwards every accepted connection to the server at --to (a
loopback address). Bytes from the server to the client pass a token bucket of RATE bytes per
second (suffixes k, M, G are powers of 1000; Ki, Mi, Gi powers of 1024):

  --per-connection   each accepted TCP connection has a bucket of its own, as a server or mirror
                     that caps every connection does (nginx's limit_rate caps each request instead,
                     and lets a request run ahead of its rate in its first second);
  --shared           one bucket for every connection together, as one slow link does.

The bucket holds at most --burst bytes (default: a fiftieth of a second at RATE, at least 16 KiB),
so no connection starts ahead of its rate. Requests from the client pass unthrottled.

--upstream-buffer caps the receive buffer of each connection to the server (SO_RCVBUF, set before
it connects). Without it loopback buffers grow to megabytes, so the server runs that far ahead of
the throttled client; a real link holds about its bandwidth-delay product in flight, and what the
server counts as sent then stays close to what the client received.

It prints the port it listens on (and writes it to --port-file when given) once it accepts
connections. It stops by itself when the process that started it is gone, after --lifetime seconds
(default 3600), or on SIGTERM/SIGINT.
"""
import argparse
import os
import re
import signal
import socket
import sys
import threading
import time

CHUNK = 256 * 1024


class Bucket:
    """Tokens in bytes, refilled at `rate`; a taker that finds too few waits for its share.

    A taker reserves what it takes even when that drives the level below zero and then sleeps off
    the debt outside the lock, so takers are served in the order they came and the total rate is
    exact however many connections share the bucket."""

    def __init__(self, rate, burst):
        self.rate = float(rate)
        self.burst = float(burst)
        self.level = self.burst
        self.stamp = time.monotonic()
        self.lock = threading.Lock()

    def take(self, n):
        with self.lock:
            now = time.monotonic()
            self.level = min(self.burst, self.level + (now - self.stamp) * self.rate)
            self.stamp = now
            self.level -= n
            debt = -self.level
        if debt > 0:
            time.sleep(debt / self.rate)


def parse_rate(text):
    match = re.fullmatch(r"(\d+(?:\.\d+)?)\s*([kKMG]i?)?(?:B(?:/s)?)?", text.strip())
    if not match:
        raise argparse.ArgumentTypeError("a rate is a number with an optional k, M, G, Ki, Mi or Gi")
    number, unit = float(match.group(1)), match.group(2) or ""
    scale = {"": 1, "k": 1e3, "K": 1e3, "M": 1e6, "G": 1e9,
             "ki": 2**10, "Ki": 2**10, "Mi": 2**20, "Gi": 2**30}[unit]
    rate = number * scale
    if rate <= 0:
        raise argparse.ArgumentTypeError("the rate must be above 0")
    return rate


def parse_target(text):
    host, _, port = text.rpartition(":")
    if host not in ("127.0.0.1", "localhost") or not port.isdigit():
        raise argparse.ArgumentTypeError("--to is 127.0.0.1:PORT: the relay serves loopback only")
    return ("127.0.0.1", int(port))


def shut(sock):
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass


def pump(source, sink, bucket):
    """Copies until either side ends; each chunk is paid for before it is sent."""
    buffer = bytearray(CHUNK)
    view = memoryview(buffer)
    limit = CHUNK if bucket is None else max(1, min(CHUNK, int(bucket.burst)))
    try:
        while True:
            n = source.recv_into(view[:limit])
            if n == 0:
                break
            if bucket is not None:
                bucket.take(n)
            sink.sendall(view[:n])
    except OSError:
        pass
    finally:
        # A half-close would do for HTTP, but a relay that keeps one side open after the other
        # broke only hides the break from the client.
        shut(sink)
        shut(source)


def connect(target, upstream_buffer):
    if upstream_buffer is None:
        return socket.create_connection(target)
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        server.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, upstream_buffer)
        server.connect(target)
    except OSError:
        server.close()
        raise
    return server


def serve(client, target, bucket_for, upstream_buffer=None):
    try:
        server = connect(target, upstream_buffer)
    except OSError:
        client.close()
        return
    for sock in (client, server):
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    bucket = bucket_for()
    up = threading.Thread(target=pump, args=(client, server, None), daemon=True)
    up.start()
    pump(server, client, bucket)
    up.join()
    client.close()
    server.close()


def watch_parent(parent, deadline):
    while os.getppid() == parent and time.monotonic() < deadline:
        time.sleep(0.5)
    os._exit(0)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--to", required=True, type=parse_target, help="127.0.0.1:PORT of the server")
    parser.add_argument("--rate", required=True, type=parse_rate, help="bytes per second, e.g. 10Mi")
    mode = parser.add_mutually_exclusive_group(required=True)
    mode.add_argument("--per-connection", action="store_true", help="a bucket per connection")
    mode.add_argument("--shared", action="store_true", help="one bucket for the whole link")
    parser.add_argument("--listen-port", type=int, default=0, help="port on 127.0.0.1 (0: any free)")
    parser.add_argument("--port-file", help="file that receives the port once it listens")
    parser.add_argument("--burst", type=parse_rate, help="bucket size in bytes")
    parser.add_argument("--lifetime", type=float, default=3600, help="seconds before it stops")
    parser.add_argument("--upstream-buffer", type=parse_rate,
                        help="receive buffer of each connection to the server, in bytes")
    args = parser.parse_args()

    burst = args.burst or max(16 * 1024, args.rate / 50)
    shared = Bucket(args.rate, burst) if args.shared else None
    bucket_for = (lambda: shared) if shared else (lambda: Bucket(args.rate, burst))

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.listen_port))
    listener.listen(128)
    port = listener.getsockname()[1]

    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: os._exit(0))
    threading.Thread(target=watch_parent,
                     args=(os.getppid(), time.monotonic() + args.lifetime), daemon=True).start()

    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write("%d\n" % port)
        os.replace(args.port_file + ".tmp", args.port_file)
    print(port, flush=True)
    while True:
        client, _ = listener.accept()
        upstream = None if args.upstream_buffer is None else int(args.upstream_buffer)
        threading.Thread(target=serve, args=(client, args.to, bucket_for, upstream),
                         daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
