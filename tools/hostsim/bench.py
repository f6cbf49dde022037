#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""How fast the simulator itself goes, so that a benchmark run against it knows when the
simulator, not the code under test, is the limit. Loopback only; bounded in count.

    python3 tools/hostsim/bench.py [--requests N] [--alerts N]

Prints requests per second on one persistent HTTPS connection against a new connection per
request, and alerts per second over 1 and 8 connections to a minimal listener, each pair as a
ratio measured in the same run.
"""

import argparse
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "tests"))
from simtest import Sim, CimClient  # noqa: E402


def sink():
    """A listener that answers every HTTP request with an empty 200, as cheaply as it can."""
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(64)
    reply = b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"

    def serve(conn):
        buf = b""
        with conn:
            while True:
                data = conn.recv(65536)
                if not data:
                    return
                buf += data
                while True:
                    head_end = buf.find(b"\r\n\r\n")
                    if head_end < 0:
                        break
                    head = buf[:head_end].lower()
                    i = head.find(b"content-length:")
                    length = int(head[i + 15:].split(b"\r\n")[0]) if i >= 0 else 0
                    if len(buf) < head_end + 4 + length:
                        break
                    buf = buf[head_end + 4 + length:]
                    conn.sendall(reply)

    def accept():
        while True:
            try:
                conn, _ = srv.accept()
            except OSError:
                return
            threading.Thread(target=serve, args=(conn,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    return srv


def rate(n, fn):
    start = time.perf_counter()
    fn()
    return n / (time.perf_counter() - start)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--requests", type=int, default=500)
    p.add_argument("--alerts", type=int, default=5000)
    a = p.parse_args()
    with Sim() as sim:
        c = sim.client()

        def persistent():
            for _ in range(a.requests):
                c.enumerate("qor/qorov13", "QORVEX_OrvaneHBA")

        def fresh():
            for _ in range(a.requests // 5):
                d = sim.client()
                d.enumerate("qor/qorov13", "QORVEX_OrvaneHBA")
                d.close()

        r_keep = rate(a.requests, persistent)
        r_new = rate(a.requests // 5, fresh)
        c.close()
        print("EnumerateInstances: %.0f/s on one connection, %.0f/s with a new TLS connection "
              "each; ratio %.1f" % (r_keep, r_new, r_keep / r_new))
        s = sink()
        dest = "http://127.0.0.1:%d/test" % s.getsockname()[1]
        results = {}
        for k in (1, 8):
            out = sim.ok("POST", "/alerts", {"count": a.alerts, "connections": k,
                                             "destination": dest})
            results[k] = out["ok"] / out["results"][0]["seconds"]
        s.close()
        print("alerts: %.0f/s over 1 connection, %.0f/s over 8; ratio %.2f" % (
            results[1], results[8], results[8] / results[1]))


if __name__ == "__main__":
    main()
