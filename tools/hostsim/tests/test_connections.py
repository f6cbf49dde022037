# SPDX-License-Identifier: Apache-2.0
"""How long a connection lives on the simulated host: its idle limit, its request limit with and
without "Connection: close", the Keep-Alive header, a restart, and the log line of each end."""

import socket
import time
import unittest

from simtest import Sim, CimClient

V = "qor/qorov13"


def wait_for(predicate, seconds=10):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        got = predicate()
        if got:
            return got
        time.sleep(0.02)
    return predicate()


class Connections(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Sim()

    @classmethod
    def tearDownClass(cls):
        cls.sim.close()

    def setUp(self):
        self.sim.ok("POST", "/reset?log=1")

    def limits(self, **connections):
        self.sim.ok("POST", "/scenario", {"connections": connections})

    def client(self):
        return CimClient("127.0.0.1", self.sim.port(), "admin", "secret", 30)

    def closed(self, connection):
        return [e for e in self.sim.log() if e.get("event") == "connection_closed" and
                e.get("connection") == connection]

    def connections(self):
        """The connections that carried requests since the last reset, in order."""
        out = []
        for e in self.sim.requests():
            if e["connection"] not in out:
                out.append(e["connection"])
        return out

    def test_idle_connection_closed_without_a_word(self):
        self.limits(idle_timeout=0.5)
        c = self.client()
        self.assertIsNone(c.get_class(V, "QORVEX_PravixCommandService").error)
        sock = c.conn.sock
        [conn] = self.connections()
        ended = wait_for(lambda: self.closed(conn), 5)
        self.assertEqual(ended[0]["by"], "server")
        self.assertEqual(ended[0]["reason"], "idle_timeout")
        self.assertEqual(ended[0]["requests"], 1)
        # The end of the TCP stream, with no TLS close_notify before it.
        raw = socket.socket(fileno=sock.detach())
        raw.settimeout(5)
        data = raw.recv(4096)
        self.assertEqual(data, b"", "bytes (a TLS close) before the end of the stream")
        raw.close()
        c.conn = None

    def test_request_limit_and_keep_alive_header(self):
        cases = [
            # description, limits, per answer: (Connection, Keep-Alive), how the third ends
            ("limit with Connection: close",
             {"max_requests": 3, "keep_alive_header": True, "idle_timeout": 15},
             [(None, "timeout=15, max=2"), (None, "timeout=15, max=1"), ("close", None)]),
            ("limit closed silently",
             {"max_requests": 3, "close_silently": True, "keep_alive_header": True, "idle_timeout": 15},
             [(None, "timeout=15, max=2"), (None, "timeout=15, max=1"), (None, None)]),
            ("header without a limit",
             {"keep_alive_header": True, "idle_timeout": 7},
             [(None, "timeout=7"), (None, "timeout=7"), (None, "timeout=7")]),
            ("no header, no limit", {}, [(None, None), (None, None), (None, None)]),
        ]
        for desc, limits, expected in cases:
            with self.subTest(desc):
                self.sim.ok("POST", "/reset?log=1")
                if limits:
                    self.limits(**limits)
                c = self.client()
                got = []
                for _ in expected:
                    a = c.get_class(V, "QORVEX_PravixCommandService")
                    self.assertIsNone(a.error)
                    got.append((a.headers.getheader("Connection"), a.headers.getheader("Keep-Alive")))
                self.assertEqual(got, expected)
                self.assertEqual(len(self.connections()), 1)
                if "max_requests" in limits:
                    [conn] = self.connections()
                    ended = wait_for(lambda: self.closed(conn), 5)
                    self.assertEqual((ended[0]["by"], ended[0]["reason"], ended[0]["requests"]),
                                     ("server", "max_requests", 3))
                c.close()

    def test_client_close_is_logged(self):
        c = self.client()
        c.get_class(V, "QORVEX_PravixCommandService")
        c.get_class(V, "QORVEX_PravixCommandService")
        c.close()
        [conn] = self.connections()
        ended = wait_for(lambda: self.closed(conn), 5)
        self.assertEqual((ended[0]["by"], ended[0]["requests"]), ("client", 2))

    def test_restart_ends_every_connection_and_listens_again(self):
        first, second = self.client(), self.client()
        first.get_class(V, "QORVEX_PravixCommandService")
        second.get_class(V, "QORVEX_PravixCommandService")
        self.assertEqual(self.sim.ok("GET", "/servers")["servers"][0]["open_connections"], 2)
        self.sim.ok("POST", "/restart")
        conns = self.connections()
        self.assertEqual(len(conns), 2)
        ended = wait_for(lambda: [e for c in conns for e in self.closed(c)], 5)
        wait_for(lambda: len([e for c in conns for e in self.closed(c)]) == 2, 5)
        ended = [e for c in conns for e in self.closed(c)]
        self.assertEqual({(e["by"], e["reason"]) for e in ended}, {("server", "restart")})
        self.assertEqual([e["connections_ended"] for e in self.sim.log() if e.get("event") == "restart"], [2])
        with self.assertRaises(Exception):
            first.get_class(V, "QORVEX_PravixCommandService")
        third = self.client()
        self.assertIsNone(third.get_class(V, "QORVEX_PravixCommandService").error)
        third.close()
        for c in (first, second):
            c.close()

    def test_bad_limits_are_refused(self):
        for bad in ({"idle_timeout": 0}, {"idle_timeout": "5"}, {"max_requests": 0},
                    {"max_requests": 2.5}):
            with self.subTest(bad):
                status, _ = self.sim.control("POST", "/scenario", {"connections": bad})
                self.assertEqual(status, 400)


if __name__ == "__main__":
    unittest.main()
