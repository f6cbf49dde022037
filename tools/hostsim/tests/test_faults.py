# SPDX-License-Identifier: Apache-2.0
"""Fault injection as a client sees it."""

import http.client
import socket
import ssl
import unittest

from simtest import Sim, CimClient

V = "qor/qorov13"


class Faults(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Sim()

    @classmethod
    def tearDownClass(cls):
        cls.sim.close()

    def setUp(self):
        self.sim.ok("POST", "/reset?log=1")

    def fault(self, **f):
        self.sim.ok("POST", "/faults", f)

    def client(self, timeout=60):
        return CimClient("127.0.0.1", self.sim.port(), "admin", "secret", timeout)

    def test_answer_spoiling_faults(self):
        cases = [
            ("cim error", {"kind": "cim_error", "code": 6}, lambda a: self.assertEqual(a.error[0], 6)),
            ("401", {"kind": "unauthorized"}, lambda a: self.assertEqual(a.status, 401)),
            ("http status", {"kind": "http_status", "status": 503, "cim_error_header":
                             "request-not-valid"},
             lambda a: self.assertEqual((a.status, a.headers.getheader("CIMError")),
                                        (503, "request-not-valid"))),
            ("delay", {"kind": "delay", "seconds": 0.2}, lambda a: self.assertIsNone(a.error)),
        ]
        for desc, f, check in cases:
            with self.subTest(desc):
                self.sim.ok("POST", "/reset")
                self.fault(**f)
                c = self.client()
                check(c.enumerate(V, "QORVEX_OrvaneHBA"))
                c.close()

    def test_malformed_answer_is_not_xml(self):
        self.fault(kind="malformed")
        c = self.client()
        with self.assertRaises(Exception):
            c.enumerate(V, "QORVEX_OrvaneHBA")
        c.close()

    def test_criteria_skip_and_times(self):
        self.fault(kind="cim_error", code=5, operation="EnumerateInstances",
                   **{"class": "QORVEX_UlvarController"}, skip=1, times=1)
        c = self.client()
        results = [c.enumerate(V, cls).error for cls in (
            "QORVEX_OrvaneHBA", "QORVEX_UlvarController", "QORVEX_UlvarController",
            "QORVEX_UlvarController")]
        c.close()
        self.assertEqual([r and r[0] for r in results], [None, None, 5, None])
        self.assertEqual(len(self.sim.requests(fault="cim_error")), 1)

    def test_method_criterion(self):
        self.fault(kind="cim_error", code=1, method="InvokeCommandEx")
        c = self.client()
        a = c.invoke(V, "QORVEX_PravixCommandService", [("Name", "svc0")], "InvokeCommandEx",
                     '<PARAMVALUE NAME="cmd"><VALUE>AAAA</VALUE></PARAMVALUE>')
        b = c.get_class(V, "QORVEX_PravixCommandService")
        c.close()
        self.assertEqual(a.error[0], 1)
        self.assertIsNone(b.error)

    def test_connection_level_faults(self):
        cases = [
            ("drop", {"kind": "drop"}),
            ("truncated", {"kind": "truncated", "missing_bytes": 50}),
            ("close", {"kind": "close"}),
        ]
        for desc, f in cases:
            with self.subTest(desc):
                self.sim.ok("POST", "/reset")
                self.fault(**f)
                c = self.client()
                with self.assertRaises((http.client.HTTPException, OSError)):
                    c.enumerate(V, "QORVEX_OrvaneHBA")
                c.close()

    def test_stall_never_answers(self):
        self.fault(kind="stall", times=1)
        c = self.client(timeout=1)
        with self.assertRaises(socket.timeout):
            c.enumerate(V, "QORVEX_OrvaneHBA")
        c.close()
        self.assertEqual(self.sim.requests(fault="stall")[0]["status"], None)
        c = self.client()
        self.assertIsNone(c.enumerate(V, "QORVEX_OrvaneHBA").error, "spent after one request")
        c.close()

    def test_oversized_answer_has_the_size_asked_for(self):
        size = 3 * 1024 * 1024
        for chunked in (False, True):
            with self.subTest(chunked=chunked):
                self.sim.ok("POST", "/reset")
                self.fault(kind="oversized", bytes=size, chunked=chunked)
                a = self.client().enumerate(V, "QORVEX_OrvaneHBA")
                self.assertEqual(len(a.body), size)
                self.assertEqual(a.find(".//PROPERTY").get("NAME"), "Pad")
                self.assertEqual(a.headers.getheader("Content-Length") is None, chunked)

    def test_refuse_stops_listening_until_removed(self):
        self.fault(kind="refuse")
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", self.sim.port()), timeout=5).close()
        self.assertFalse(self.sim.ok("GET", "/servers")["servers"][0]["listening"])
        self.sim.ok("DELETE", "/faults")
        c = self.client()
        self.assertIsNone(c.enumerate(V, "QORVEX_OrvaneHBA").error)
        c.close()

    def test_refuse_from_the_start_keeps_the_printed_port(self):
        with Sim({"faults": [{"kind": "refuse"}]}) as sim:
            port = sim.port()
            self.assertNotEqual(port, 0)
            with self.assertRaises(ConnectionRefusedError):
                socket.create_connection(("127.0.0.1", port), timeout=5).close()
            sim.ok("DELETE", "/faults")
            c = CimClient("127.0.0.1", port, "admin", "secret")
            self.assertIsNone(c.get_class("root/cimv2", "CIM_ManagedElement").error)
            c.close()

    def test_reset_drops_connections_before_the_handshake_and_counts_them(self):
        self.fault(kind="reset", times=2)
        before = self.sim.ok("GET", "/servers")["servers"][0]["connections"]
        for _ in range(2):
            with self.assertRaises((ConnectionResetError, ssl.SSLError, OSError)):
                self.client().get_class("root/cimv2", "CIM_ManagedElement")
        c = self.client()
        self.assertIsNone(c.get_class("root/cimv2", "CIM_ManagedElement").error)
        c.close()
        self.assertEqual(self.sim.ok("GET", "/servers")["servers"][0]["connections"], before + 3)
        self.assertEqual(len([e for e in self.sim.log() if e.get("event") == "connection_reset"]), 2)

    def test_sessions_are_resumed_until_the_certificate_changes(self):
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        session = None
        resumed = []
        for new_cert in (False, False, True):
            if new_cert:
                self.sim.ok("POST", "/cert")
            s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", self.sim.port())),
                                session=session)
            s.sendall(b"POST /cimom HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n")
            answer = http.client.HTTPResponse(s)
            answer.begin()
            answer.read()
            session = s.session
            resumed.append(s.session_reused)
            s.close()
        self.assertEqual(resumed, [False, True, False])
        self.assertEqual([e["tls_resumed"] for e in self.sim.log() if "tls_resumed" in e],
                         [False, True, False])

    def test_new_certificate_changes_the_fingerprint(self):
        before = self.sim.ready["servers"][0]["cert_sha256"]
        after = self.sim.ok("POST", "/cert")["servers"][0]["cert_sha256"]
        self.assertNotEqual(before, after)
        der = ssl.get_server_certificate(("127.0.0.1", self.sim.port()))
        import hashlib
        digest = hashlib.sha256(ssl.PEM_cert_to_DER_cert(der)).hexdigest().upper()
        # The plug-in's form in known_servers: sha256: and the bytes in capitals, colon-separated.
        self.assertEqual("sha256:" + ":".join(digest[i:i + 2] for i in range(0, 64, 2)), after)


if __name__ == "__main__":
    unittest.main()
