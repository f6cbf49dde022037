# SPDX-License-Identifier: Apache-2.0
"""Alert delivery to the handlers that subscriptions bind, single and in bursts."""

import os
import ssl
import threading
import unittest
import xml.etree.ElementTree as ET
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from simtest import Sim, instancename_xml, prop_xml

I = "root/interop"


class Listener:
    """A CIM listener stand-in: records every export request and the address it came from,
    answers 200 (or `status`, or what `status(n)` gives for its n-th request, from 1) with an
    empty body (or `body`)."""

    def __init__(self, status=200, body=b""):
        self.requests = []
        self.peers = []
        self.ports = []
        self.lock = threading.Lock()
        outer = self

        answer = body

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                with outer.lock:
                    outer.requests.append((self.path, dict(self.headers), body))
                    outer.peers.append(self.client_address[0])
                    outer.ports.append(self.client_address[1])
                    code = status(len(outer.requests)) if callable(status) else status
                self.send_response(code)
                self.send_header("Content-Length", str(len(answer)))
                self.end_headers()
                self.wfile.write(answer)

        class Server(ThreadingHTTPServer):
            def handle_error(self, request, client_address):
                pass  # a sender that dropped its answer unread resets the connection

        self.httpd = Server(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()

    def indications(self):
        out = []
        for _, _, body in self.requests:
            inst = ET.fromstring(body).find(".//EXPPARAMVALUE/INSTANCE")
            props = {}
            for p in inst:
                va = p.find("VALUE.ARRAY")
                value = [v.text for v in va] if va is not None else p.findtext("VALUE")
                props[p.get("NAME")] = (p.get("TYPE"), value)
            out.append((inst.get("CLASSNAME"), props))
        return out


def subscribe(client, fname, hname, dest, system_name="hostsim"):
    sys_keys = [("SystemCreationClassName", "OMC_UnitaryComputerSystem"),
                ("SystemName", system_name)]
    for cls, name, extra in (("CIM_IndicationFilter", fname, ""),
                             ("CIM_IndicationHandlerCIMXML", hname,
                              prop_xml("Destination", "string", dest))):
        a = client.create(I, cls, prop_xml("SystemCreationClassName", "string",
                                           "OMC_UnitaryComputerSystem") +
                          prop_xml("CreationClassName", "string", cls) +
                          prop_xml("Name", "string", name) + extra)
        assert a.error is None, a.error
    f = instancename_xml("CIM_IndicationFilter", sys_keys + [
        ("CreationClassName", "CIM_IndicationFilter"), ("Name", fname)])
    h = instancename_xml("CIM_IndicationHandlerCIMXML", sys_keys + [
        ("CreationClassName", "CIM_IndicationHandlerCIMXML"), ("Name", hname)])
    a = client.create(I, "CIM_IndicationSubscription",
                      '<PROPERTY.REFERENCE NAME="Filter"><VALUE.REFERENCE>%s</VALUE.REFERENCE>'
                      '</PROPERTY.REFERENCE><PROPERTY.REFERENCE NAME="Handler"><VALUE.REFERENCE>'
                      "%s</VALUE.REFERENCE></PROPERTY.REFERENCE>" % (f, h))
    assert a.error is None, a.error


class Alerts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Sim({"system_name": "esx1"})

    @classmethod
    def tearDownClass(cls):
        cls.sim.close()

    def setUp(self):
        self.sim.ok("POST", "/reset?log=1")
        self.listener = Listener()
        c = self.sim.client()
        subscribe(c, "F1", "H1", "http://127.0.0.1:%d/test" % self.listener.port, "esx1")
        c.close()

    def tearDown(self):
        self.listener.close()

    def test_one_alert_with_every_property(self):
        out = self.sim.ok("POST", "/alerts", {"properties": {"CtrlId": 16777216,
                                                             "ArgUnion": [1, 2, 3]}})
        self.assertEqual((out["sent"], out["ok"]), (1, 1))
        path, headers, _ = self.listener.requests[0]
        self.assertEqual(path, "/test")
        self.assertEqual((headers["CIMExport"], headers["CIMExportMethod"]),
                         ("MethodRequest", "ExportIndication"))
        self.assertTrue(headers["Content-Type"].startswith("application/xml"))
        cls, props = self.listener.indications()[0]
        self.assertEqual(cls, "QORVEX_AlertIndication")
        self.assertEqual(list(props), ["EventID", "IndicationIdentifier", "IndicationTime",
                                       "Locale", "ArgType", "ArgUnion", "Description",
                                       "IndicationFilterName", "SystemName", "NonPersistent",
                                       "CtrlId", "PerceivedSeverity", "SequenceContext",
                                       "SequenceNumber"])
        ident = props["IndicationIdentifier"][1]
        self.assertEqual((len(ident), ident[17:]), (21, "0001"))
        self.assertEqual(props["IndicationFilterName"], ("string", "F1"))
        self.assertEqual(props["SystemName"], ("string", "esx1"))
        self.assertEqual(props["CtrlId"], ("uint32", "16777216"))
        self.assertEqual(props["ArgUnion"], ("uint8", ["1", "2", "3"]))
        self.assertEqual(props["IndicationTime"][0], "datetime")
        self.assertEqual(props["SequenceContext"][0], "string")
        self.assertTrue(props["SequenceContext"][1].startswith("hostsim:host1:"))
        self.assertEqual(props["SequenceNumber"][0], "sint64")
        logged = [e for e in self.sim.log() if e.get("event") == "alerts"]
        self.assertEqual(logged[0]["ok"], 1)
        self.assertEqual([p["name"] for p in logged[0]["properties"]], list(props))

    def sequence_ids(self):
        return [(p["SequenceContext"][1], int(p["SequenceNumber"][1]))
                for _, p in self.listener.indications()]

    def message_ids(self):
        return [ET.fromstring(body).find("MESSAGE").get("ID") for _, _, body in self.listener.requests]

    def test_sequence_numbers_count_on_per_destination_under_one_context(self):
        self.sim.ok("POST", "/alerts", {"count": 4, "connections": 2})
        self.sim.ok("POST", "/alerts", {"count": 2})
        ids = self.sequence_ids()
        self.assertEqual(len({c for c, _ in ids}), 1)
        numbers = sorted(n for _, n in ids)
        self.assertEqual(numbers, list(range(numbers[0], numbers[0] + 6)))
        self.sim.ok("POST", "/alerts", {"sequence_identifiers": False})
        self.assertNotIn("SequenceContext", self.listener.indications()[-1][1])
        self.assertNotIn("SequenceNumber", self.listener.indications()[-1][1])

    def test_a_lost_answer_is_retried_with_the_same_indication(self):
        out = self.sim.ok("POST", "/alerts", {"count": 3, "lose_answers": 2, "retry": 2,
                                              "retry_interval": 0})
        r = out["results"][0]
        self.assertEqual((out["sent"], out["ok"], out["failed"]), (3, 3, 0))
        self.assertEqual((r["attempts"], r["retried"], r["lost_answers"]), (5, 2, 2))
        # Alerts 1 and 2 came twice: the same instance (identifier, time and all) in a request of
        # its own; alert 3 once.
        bodies = [ET.tostring(ET.fromstring(b).find(".//INSTANCE")) for _, _, b in self.listener.requests]
        self.assertEqual(len(bodies), 5)
        self.assertEqual([bodies.count(b) for b in bodies], [2, 2, 2, 2, 1])
        self.assertEqual(len(set(self.message_ids())), 5)
        ids = self.sequence_ids()
        self.assertEqual(len(set(ids)), 3)

    def test_without_retries_a_lost_answer_is_a_failure(self):
        out = self.sim.ok("POST", "/alerts", {"count": 2, "lose_answers": 1})
        self.assertEqual((out["ok"], out["failed"]), (1, 1))
        self.assertEqual(len(self.listener.requests), 2)
        self.assertIn("dropped unread", out["results"][0]["errors"][0])

    def test_a_listener_that_closes_without_answering_is_counted(self):
        import socket
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)

        def close_each():
            for _ in range(2):
                c, _ = silent.accept()
                c.recv(65536)
                c.close()
        t = threading.Thread(target=close_each, daemon=True)
        t.start()
        try:
            out = self.sim.ok("POST", "/alerts", {"count": 2, "connection_per_alert": True,
                                                  "destination": "http://127.0.0.1:%d/" %
                                                  silent.getsockname()[1]})
            self.assertEqual((out["ok"], out["results"][0]["closed_unanswered"]), (0, 2))
        finally:
            t.join(10)
            silent.close()

    def test_unreachable_listener_is_tried_again_then_counted_failed(self):
        self.listener.close()
        out = self.sim.ok("POST", "/alerts", {"count": 2, "retry": 2, "retry_interval": 0})
        self.assertEqual((out["ok"], out["failed"]), (0, 2))
        self.assertEqual((out["results"][0]["attempts"], out["results"][0]["retried"]), (6, 4))

    def test_a_connection_per_alert(self):
        self.sim.ok("POST", "/alerts", {"count": 4, "connection_per_alert": True})
        self.assertEqual(len(set(self.listener.ports)), 4)
        self.listener.ports.clear()
        self.sim.ok("POST", "/alerts", {"count": 4})
        self.assertEqual(len(set(self.listener.ports)), 1)

    def test_bad_delivery_options_are_refused(self):
        for order in ({"retry": -1}, {"retry": "x"}, {"answer_timeout": 0}, {"lose_answers": -2}):
            with self.subTest(order):
                status, out = self.sim.control("POST", "/alerts", order)
                self.assertEqual(status, 400)

    def test_other_class_types_and_missing_properties(self):
        self.sim.ok("POST", "/alerts", {"class": "Other_Indication", "omit": ["Locale", "CtrlId"],
                                        "types": {"EventID": "uint32"},
                                        "properties": {"NonPersistent": {"type": "string",
                                                                         "value": "yes"},
                                                       "ArgType": None}})
        cls, props = self.listener.indications()[0]
        self.assertEqual(cls, "Other_Indication")
        self.assertNotIn("Locale", props)
        self.assertNotIn("CtrlId", props)
        self.assertEqual(props["EventID"], ("uint32", "113"))
        self.assertEqual(props["NonPersistent"], ("string", "yes"))
        self.assertEqual(props["ArgType"], ("uint8", None), "null value")

    def test_burst_over_parallel_persistent_connections(self):
        out = self.sim.ok("POST", "/alerts", {"count": 300, "connections": 6})
        self.assertEqual((out["sent"], out["ok"], out["failed"]), (300, 300, 0))
        seqs = sorted(int(p["IndicationIdentifier"][1][17:])
                      for _, p in self.listener.indications())
        self.assertEqual(seqs, list(range(1, 301)))

    def test_answers_other_than_200_are_counted(self):
        bad = Listener(status=400)
        try:
            out = self.sim.ok("POST", "/alerts", {"count": 3,
                                                  "destination": "http://127.0.0.1:%d/" % bad.port})
            self.assertEqual((out["ok"], out["failed"]), (0, 3))
            self.assertEqual(out["results"][0]["statuses"], {"400": 3})
        finally:
            bad.close()

    def test_an_http_error_status_is_retried_and_counted(self):
        # A listener that could not hand an alert on answers 503: the alert is sent again.
        busy = Listener(status=lambda n: 503 if n <= 2 else 200)
        try:
            out = self.sim.ok("POST", "/alerts", {"count": 2, "retry": 2, "retry_interval": 0,
                                                  "destination": "http://127.0.0.1:%d/" % busy.port})
            r = out["results"][0]
            self.assertEqual((out["ok"], out["failed"]), (2, 0))
            self.assertEqual((r["attempts"], r["retried"]), (4, 2))
            self.assertEqual(r["statuses"], {"200": 2})
            self.assertEqual(r["retried_statuses"], {"503": 2})
            entry = [e for e in self.sim.log() if e.get("event") == "alerts"][-1]
            self.assertEqual(entry["retried_statuses"], {"503": 2})
            # Without retries the status is the outcome.
            out = self.sim.ok("POST", "/alerts", {"count": 1, "destination": "http://127.0.0.1:%d/" % busy.port})
            self.assertEqual(out["results"][0]["statuses"], {"200": 1})
        finally:
            busy.close()

    def test_unreachable_listener_counts_failures(self):
        self.listener.close()
        out = self.sim.ok("POST", "/alerts", {"count": 2})
        self.assertEqual((out["ok"], out["failed"]), (0, 2))

    def test_subscription_to_a_non_loopback_handler_is_skipped(self):
        c = self.sim.client()
        subscribe(c, "F2", "H2", "http://192.0.2.7:5990/test", "esx1")
        c.close()
        out = self.sim.ok("POST", "/alerts", {})
        self.assertEqual((out["sent"], out["ok"]), (1, 1))
        self.assertIn("192.0.2.7", out["results"][0]["refused"][0])
        self.assertEqual(len(self.listener.requests), 1)

    def test_non_loopback_destination_is_refused(self):
        for dest in ("http://192.0.2.7:5990/test", "https://192.0.2.7:5990/test", "ftp://127.0.0.1:5990/test"):
            with self.subTest(dest):
                status, out = self.sim.control("POST", "/alerts", {"destination": dest})
                self.assertEqual(status, 400)
                self.assertIn("not", out["error"])

    def test_alerts_go_from_the_source_address_and_cim_errors_are_counted(self):
        refusing = Listener(body=b'<?xml version="1.0" encoding="utf-8" ?><CIM CIMVERSION="2.0" '
                                 b'DTDVERSION="2.0"><MESSAGE ID="1001" PROTOCOLVERSION="1.0">'
                                 b'<SIMPLEEXPRSP><EXPMETHODRESPONSE NAME="ExportIndication">'
                                 b'<ERROR CODE="2" DESCRIPTION="not a managed host"/>'
                                 b'</EXPMETHODRESPONSE></SIMPLEEXPRSP></MESSAGE></CIM>')
        try:
            out = self.sim.ok("POST", "/alerts", {"count": 3, "source": "127.0.0.2",
                                                  "destination": "http://127.0.0.1:%d/" % refusing.port})
            self.assertEqual(refusing.peers, ["127.0.0.2"] * 3)
            self.assertEqual(out["results"][0]["cim_errors"], {"2": 3})
            self.assertEqual(self.sim.ok("POST", "/alerts", {})["results"][0]["cim_errors"], {})
            self.assertEqual(self.listener.peers, ["127.0.0.1"])
        finally:
            refusing.close()
        for source in ("192.0.2.7", "esx1"):
            with self.subTest(source):
                status, out = self.sim.control("POST", "/alerts", {"source": source})
                self.assertEqual(status, 400)
                self.assertIn("source", out["error"])


class TLSAlerts(unittest.TestCase):
    """Deliveries to an https:// destination: over TLS, presenting the host's own certificate,
    another one, or none, to a listener that asks for one and trusts only the host's."""

    @classmethod
    def setUpClass(cls):
        import shutil
        import subprocess
        import tempfile
        cls.dir = tempfile.mkdtemp(prefix="hostsim-tls-test-")
        cls.cleanup = lambda: shutil.rmtree(cls.dir, ignore_errors=True)
        cls.cert = os.path.join(cls.dir, "host.pem")
        cls.key = os.path.join(cls.dir, "host.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", cls.key, "-out",
                        cls.cert, "-days", "2", "-subj", "/CN=esx1"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.sim = Sim({"system_name": "esx1"}, extra_args=("--cert", cls.cert, "--key", cls.key))

    @classmethod
    def tearDownClass(cls):
        cls.sim.close()
        cls.cleanup()

    def setUp(self):
        self.sim.ok("POST", "/reset?log=1")
        self.listener = Listener()
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.cert, self.key)
        ctx.verify_mode = ssl.CERT_OPTIONAL
        ctx.load_verify_locations(self.cert)
        self.presented = []
        outer = self
        plain_get_request = self.listener.httpd.get_request

        def get_request():
            sock, addr = plain_get_request()
            tls = ctx.wrap_socket(sock, server_side=True)
            outer.presented.append(tls.getpeercert(binary_form=True))
            return tls, addr
        self.listener.httpd.get_request = get_request
        c = self.sim.client()
        subscribe(c, "F1", "H1", "https://127.0.0.1:%d/test" % self.listener.port, "esx1")
        c.close()

    def tearDown(self):
        self.listener.close()

    def host_der(self):
        with open(self.cert, encoding="ascii") as f:
            return ssl.PEM_cert_to_DER_cert(f.read())

    def test_the_host_presents_its_own_certificate_by_default(self):
        out = self.sim.ok("POST", "/alerts", {"count": 2})
        self.assertEqual((out["ok"], out["failed"]), (2, 0))
        self.assertEqual(len(self.listener.indications()), 2)
        self.assertEqual(self.presented, [self.host_der()])
        entry = [e for e in self.sim.log() if e.get("event") == "alerts"][-1]
        self.assertEqual(entry["tls"], ["https://127.0.0.1:%d/test" % self.listener.port])
        self.assertEqual(entry["client_certificate"], "own")

    def test_none_presents_no_certificate_and_other_one_the_listener_does_not_trust(self):
        out = self.sim.ok("POST", "/alerts", {"count": 1, "client_certificate": "none"})
        self.assertEqual(out["ok"], 1)
        self.assertEqual(self.presented, [None])
        out = self.sim.ok("POST", "/alerts", {"count": 1, "client_certificate": "other"})
        self.assertEqual((out["ok"], out["failed"]), (0, 1), "refused in the handshake")
        self.assertEqual(len(self.listener.indications()), 1)

    def test_a_bad_choice_is_refused(self):
        status, out = self.sim.control("POST", "/alerts", {"client_certificate": "mine"})
        self.assertEqual(status, 400)
        self.assertIn("client_certificate", out["error"])


if __name__ == "__main__":
    unittest.main()
