"""SLP answers, as a user agent sees them. Needs UDP port 427 and multicast, so it runs only
inside a network namespace (tests/netns/run.sh, as root) and skips elsewhere.

Silence is checked without waiting on a clock: a request that must go unanswered is followed
by a marker request that must be answered; the responders handle datagrams in order, so once
every marker answer is in, any answer to the first request would already have arrived."""

import socket
import struct
import unittest

from simtest import Sim, in_netns
import slp

MARKER_XID = 9999


def srvrqst(srvtype, xid, prlist="", mcast=True, predicate="", scopes="DEFAULT"):
    body = (slp.s16(prlist) + slp.s16(srvtype) + slp.s16(scopes) + slp.s16(predicate) +
            slp.s16(""))
    return slp.header(slp.SRVRQST, xid, "en", body, slp.FLAG_MCAST if mcast else 0)


def attrrqst(url, xid, mcast=True, tags=""):
    body = slp.s16("") + slp.s16(url) + slp.s16("DEFAULT") + slp.s16(tags) + slp.s16("")
    return slp.header(slp.ATTRRQST, xid, "en", body, slp.FLAG_MCAST if mcast else 0)


def decode(data):
    fn, flags, xid, _, r = slp.parse_header(data)
    out = {"function": fn, "flags": flags, "xid": xid}
    if fn == slp.SRVRPLY:
        out["error"] = r.u16()
        urls = []
        for _ in range(r.u16()):
            r.take(3)
            urls.append(r.string())
            r.take(1)
        out["urls"] = urls
    elif fn == slp.ATTRRPLY:
        out["error"] = r.u16()
        out["attrs"] = r.string()
    elif fn == slp.DAADVERT:
        out["error"] = r.u16()
        r.take(4)
        out["url"] = r.string()
    return out


class UA:
    def __init__(self):
        self.s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.s.bind(("127.0.0.1", 0))
        self.s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
        self.s.settimeout(30)

    def close(self):
        self.s.close()

    def send(self, msg, to=slp.SLP_GROUP):
        self.s.sendto(msg, (to, slp.SLP_PORT))

    def collect(self, xid, markers):
        """Replies (source address, decoded) to xid, read until `markers` marker replies came."""
        got, seen = [], 0
        while seen < markers:
            data, peer = self.s.recvfrom(65536)
            d = decode(data)
            if d["xid"] == MARKER_XID:
                seen += 1
            elif d["xid"] == xid:
                got.append((peer, d))
        return got

    def ask(self, msg, xid, markers, to=slp.SLP_GROUP):
        self.send(msg, to)
        self.send(srvrqst("service:wbem", MARKER_XID, mcast=to == slp.SLP_GROUP), to)
        return self.collect(xid, markers)


@unittest.skipUnless(in_netns(), "SLP binds port 427 and multicasts: run under tests/netns/run.sh")
class SLP(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Sim({"https": False, "servers": [
            {"name": "a", "address": "127.0.0.2", "port": 5989},
            {"name": "b", "address": "127.0.0.3", "port": 5989,
             "namespaces": {"vendor": "qor/qorov12"}},
            {"name": "c", "address": "127.0.0.4", "port": 5989, "https": True,
             "slp": {"attributes": "(template-url-syntax=https://127.0.0.4:5989),(x=" +
                     "y" * 1500 + ")"}},
            {"name": "hidden", "address": "127.0.0.5", "slp": {"advertise": "da"}}],
            "directory_agent": {"address": "127.0.0.9"}}, slp=True)

    @classmethod
    def tearDownClass(cls):
        cls.sim.close()

    def setUp(self):
        self.ua = UA()

    def tearDown(self):
        self.ua.close()

    def test_multicast_service_request_answered_by_each_host_from_its_address(self):
        got = self.ua.ask(srvrqst("service:wbem", 1), 1, markers=3)
        by_addr = {peer[0]: d["urls"] for peer, d in got}
        self.assertEqual(by_addr, {"127.0.0.2": ["service:wbem:http://127.0.0.2:5989"],
                                   "127.0.0.3": ["service:wbem:http://127.0.0.3:5989"],
                                   "127.0.0.4": ["service:wbem:https://127.0.0.4:5989"]})
        self.assertEqual({peer[1] for peer, _ in got}, {427})

    def test_previous_responders_stay_silent(self):
        got = self.ua.ask(srvrqst("service:wbem", 2, prlist="127.0.0.2,127.0.0.4"), 2, markers=3)
        self.assertEqual([peer[0] for peer, _ in got], ["127.0.0.3"])

    def test_service_requests_that_match_nothing(self):
        cases = [("other type", srvrqst("service:printer", 3)),
                 ("other scope", srvrqst("service:wbem", 3, scopes="LAB")),
                 ("predicate false", srvrqst("service:wbem", 3, predicate="(ProtocolVersion=9)"))]
        for desc, msg in cases:
            with self.subTest(desc):
                self.assertEqual(self.ua.ask(msg, 3, markers=3), [])

    def test_predicate_selects_hosts(self):
        got = self.ua.ask(srvrqst("service:wbem", 4, predicate="(Namespace=qor/qorov12)"), 4, 3)
        self.assertEqual([peer[0] for peer, _ in got], ["127.0.0.3"])

    def test_attribute_requests(self):
        url = "service:wbem:http://127.0.0.3:5989"
        for desc, to in (("multicast", slp.SLP_GROUP), ("unicast", "127.0.0.3")):
            with self.subTest(desc):
                got = self.ua.ask(attrrqst(url, 5, mcast=to == slp.SLP_GROUP), 5,
                                  markers=3 if to == slp.SLP_GROUP else 1, to=to)
                self.assertEqual(len(got), 1)
                attrs = got[0][1]["attrs"]
                self.assertIn("(template-url-syntax=http://127.0.0.3:5989)", attrs)
                self.assertIn("(Namespace=root/cimv2,qor/qorov12)", attrs)
                self.assertIn("(InteropSchemaNamespace=root/interop)", attrs)
                self.assertIn("QOR Support", attrs)

    def test_unknown_url(self):
        url = "service:wbem:http://127.0.0.99:5989"
        self.assertEqual(self.ua.ask(attrrqst(url, 6), 6, markers=3), [])
        got = self.ua.ask(attrrqst(url, 6, mcast=False), 6, markers=1, to="127.0.0.2")
        self.assertEqual((got[0][1]["error"], got[0][1]["attrs"]), (0, ""))

    def test_large_attribute_list_overflows_udp_and_comes_whole_over_tcp(self):
        url = "service:wbem:https://127.0.0.4:5989"
        got = self.ua.ask(attrrqst(url, 7, mcast=False), 7, markers=1, to="127.0.0.4")
        self.assertTrue(got[0][1]["flags"] & slp.FLAG_OVERFLOW)
        with socket.create_connection(("127.0.0.4", slp.SLP_PORT), timeout=30) as t:
            t.sendall(attrrqst(url, 8, mcast=False))
            head = t.recv(5, socket.MSG_WAITALL)
            length = int.from_bytes(head[2:5], "big")
            d = decode(head + t.recv(length - 5, socket.MSG_WAITALL))
        self.assertFalse(d["flags"] & slp.FLAG_OVERFLOW)
        self.assertTrue(d["attrs"].endswith("y" * 100 + ")"))

    def test_directory_agent(self):
        got = self.ua.ask(srvrqst(slp.DA_TYPE, 9), 9, markers=3)
        self.assertEqual([(peer[0], d["url"]) for peer, d in got],
                         [("127.0.0.9", "service:directory-agent://127.0.0.9")])
        got = self.ua.ask(srvrqst("service:wbem", 10, mcast=False), 10, 1, to="127.0.0.9")
        hidden = "service:wbem:http://127.0.0.5:%d" % self.sim.port("hidden")
        self.assertEqual(len(got[0][1]["urls"]), 4, "every host, the DA-only one included")
        self.assertIn(hidden, got[0][1]["urls"])

    def test_slp_requests_are_logged(self):
        self.ua.ask(srvrqst("service:wbem", 11), 11, markers=3)
        entries = [e for e in self.sim.log() if e.get("event") == "slp" and e.get("xid") == 11]
        self.assertEqual(entries[0]["answered_by"], ["127.0.0.2", "127.0.0.3", "127.0.0.4"])
        self.assertTrue(entries[0]["multicast"])


if __name__ == "__main__":
    unittest.main()
