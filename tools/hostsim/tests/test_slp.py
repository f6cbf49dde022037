# SPDX-License-Identifier: Apache-2.0
"""SLP answers, as a user agent sees them. Needs UDP port 427 and multicast, so it runs only
inside a network namespace (tests/netns/run.sh; the ctest entry hostsim.test_slp.netns); run
anywhere else, its network tests report themselves skipped.

Silence is checked without waiting on a clock: a request that must go unanswered is followed
by a marker request that must be answered; the responders handle datagrams in order, so once
every marker answer is in, any answer to the first request would already have arrived."""

import socket
import struct
import unittest

from simtest import Sim, in_netns, ref_path

MARKER_XID = 9999
SLP_GROUP, SLP_PORT = "239.255.255.253", 427
FLAG_OVERFLOW, FLAG_MCAST = 0x8000, 0x2000
SRVRQST, SRVRPLY, ATTRRQST, ATTRRPLY, DAADVERT = 1, 2, 6, 7, 8

# The messages below are built and read by this file's own SLPv2 codec (RFC 2608, section 8), not
# by the simulator's, and the codec itself is checked against a real agent's exchanges in
# shared/ref/slp (class Captures).


def string16(text):
    data = text.encode("utf-8")
    return struct.pack(">H", len(data)) + data


def message(function, xid, body, flags=0, lang="en"):
    lang_bytes = lang.encode("ascii")
    length = 14 + len(lang_bytes) + len(body)
    return (struct.pack(">BB", 2, function) + length.to_bytes(3, "big") + struct.pack(">H", flags) +
            b"\x00\x00\x00" + struct.pack(">HH", xid, len(lang_bytes)) + lang_bytes + body)


def srvrqst(srvtype, xid, prlist="", mcast=True, predicate="", scopes="DEFAULT"):
    body = (string16(prlist) + string16(srvtype) + string16(scopes) + string16(predicate) +
            string16(""))
    return message(SRVRQST, xid, body, FLAG_MCAST if mcast else 0)


def attrrqst(url, xid, mcast=True, tags=""):
    body = string16("") + string16(url) + string16("DEFAULT") + string16(tags) + string16("")
    return message(ATTRRQST, xid, body, FLAG_MCAST if mcast else 0)


class Fields:
    def __init__(self, data, at):
        self.data, self.at = data, at

    def take(self, n):
        if self.at + n > len(self.data):
            raise ValueError("message ends %d bytes early" % (self.at + n - len(self.data)))
        out = self.data[self.at:self.at + n]
        self.at += n
        return out

    def u8(self):
        return self.take(1)[0]

    def u16(self):
        return struct.unpack(">H", self.take(2))[0]

    def u32(self):
        return struct.unpack(">I", self.take(4))[0]

    def string(self):
        return self.take(self.u16()).decode("utf-8")


def decode(data):
    version, function = data[0], data[1]
    length = int.from_bytes(data[2:5], "big")
    flags, = struct.unpack(">H", data[5:7])
    xid, lang_len = struct.unpack(">HH", data[10:14])
    out = {"version": version, "function": function, "length": length, "flags": flags, "xid": xid,
           "lang": data[14:14 + lang_len].decode("ascii"), "size": len(data)}
    r = Fields(data, 14 + lang_len)
    if function == SRVRPLY:
        out["error"] = r.u16()
        entries = []
        for _ in range(r.u16()):
            reserved, lifetime = r.u8(), r.u16()
            url = r.string()
            auths = r.u8()
            entries.append((reserved, lifetime, url, auths))
        out["entries"] = entries
        out["urls"] = [e[2] for e in entries]
    elif function == ATTRRPLY:
        out["error"] = r.u16()
        out["attrs"] = r.string()
        out["auths"] = r.u8()
    elif function == DAADVERT:
        out["error"] = r.u16()
        r.take(4)
        out["url"] = r.string()
    return out


def captured(name):
    """The UDP payloads of a capture in shared/ref/slp, in order: (source, destination, bytes)."""
    with open(ref_path("slp", name + ".pcap"), "rb") as f:
        data = f.read()
    magic, = struct.unpack("<I", data[:4])
    endian = "<" if magic == 0xA1B2C3D4 else ">"
    link, = struct.unpack(endian + "I", data[20:24])
    out, at = [], 24
    while at + 16 <= len(data):
        incl, = struct.unpack(endian + "I", data[at + 8:at + 12])
        frame = data[at + 16:at + 16 + incl]
        at += 16 + incl
        ip = frame[14:] if link == 1 else frame[16:] if link == 113 else frame[4:]
        if len(ip) < 20 or ip[0] >> 4 != 4 or ip[9] != 17:
            continue
        head = (ip[0] & 0x0F) * 4
        sport, dport, ulen = struct.unpack(">HHH", ip[head:head + 6])
        out.append(((socket.inet_ntoa(ip[12:16]), sport), (socket.inet_ntoa(ip[16:20]), dport),
                    bytes(ip[head + 8:head + ulen])))
    return out


def captured_message(name, function, n=0):
    for _, _, payload in captured(name):
        if len(payload) > 1 and payload[1] == function:
            if n == 0:
                return payload
            n -= 1
    raise AssertionError("no message %d of function %d in %s" % (n, function, name))


class Captures(unittest.TestCase):
    """This file's codec against what a real user agent sent and a real agent answered."""

    def test_requests_are_built_as_a_real_user_agent_builds_them(self):
        cases = [
            ("multicast SrvRqst", "02-findsrvs-mcast", SRVRQST, 1,
             lambda xid: srvrqst("service:wbem", xid)),
            ("retransmission with a responder", "02-findsrvs-mcast", SRVRQST, 2,
             lambda xid: srvrqst("service:wbem", xid, prlist="127.0.0.1")),
            ("unicast AttrRqst", "04-findattrs-ucast", ATTRRQST, 0,
             lambda xid: attrrqst("service:wbem:https://127.0.0.1:5989", xid, mcast=False)),
        ]
        for desc, name, function, n, build in cases:
            with self.subTest(desc):
                real = captured_message(name, function, n)
                xid, = struct.unpack(">H", real[10:12])
                self.assertEqual(build(xid), real)

    def test_replies_read_as_the_capture_shows(self):
        reply = decode(captured_message("02-findsrvs-mcast", SRVRPLY))
        self.assertEqual((reply["version"], reply["flags"], reply["xid"], reply["lang"], reply["error"]),
                         (2, 0, 45999, "en", 0))
        self.assertEqual(reply["length"], reply["size"])
        self.assertEqual(reply["entries"], [(0, 65535, "service:wbem:https://127.0.0.1:5989", 0),
                                            (0, 65535, "service:wbem:http://127.0.0.1:5988", 0),
                                            (0, 65535, "service:wbem:https://127.0.0.3:15989", 0)])
        attrs = decode(captured_message("04-findattrs-ucast", ATTRRPLY))
        self.assertEqual((attrs["xid"], attrs["error"], attrs["auths"], len(attrs["attrs"])), (9942, 0, 0, 371))
        self.assertTrue(attrs["attrs"].startswith("(template-type=wbem),(template-version=1.0),"))
        self.assertIn("(Namespace=root/cimv2,qor/qorov13,root/qorov12)", attrs["attrs"])
        empty = decode(captured_message("22-probe-attr-unknown-url-ucast", ATTRRPLY))
        self.assertEqual((empty["size"], empty["error"], empty["attrs"]), (21, 0, ""))
        big = decode(captured_message("37-forms-bigattrs-udp", ATTRRPLY))
        self.assertEqual((big["flags"], len(big["attrs"])), (FLAG_OVERFLOW, 1541))


class UA:
    def __init__(self):
        self.s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.s.bind(("127.0.0.1", 0))
        self.s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
        self.s.settimeout(30)

    def close(self):
        self.s.close()

    def send(self, msg, to=SLP_GROUP):
        self.s.sendto(msg, (to, SLP_PORT))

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

    def ask(self, msg, xid, markers, to=SLP_GROUP):
        self.send(msg, to)
        self.send(srvrqst("service:wbem", MARKER_XID, mcast=to == SLP_GROUP), to)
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
        for desc, to in (("multicast", SLP_GROUP), ("unicast", "127.0.0.3")):
            with self.subTest(desc):
                got = self.ua.ask(attrrqst(url, 5, mcast=to == SLP_GROUP), 5,
                                  markers=3 if to == SLP_GROUP else 1, to=to)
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
        self.assertTrue(got[0][1]["flags"] & FLAG_OVERFLOW)
        with socket.create_connection(("127.0.0.4", SLP_PORT), timeout=30) as t:
            t.sendall(attrrqst(url, 8, mcast=False))
            head = t.recv(5, socket.MSG_WAITALL)
            length = int.from_bytes(head[2:5], "big")
            d = decode(head + t.recv(length - 5, socket.MSG_WAITALL))
        self.assertFalse(d["flags"] & FLAG_OVERFLOW)
        self.assertTrue(d["attrs"].endswith("y" * 100 + ")"))

    def test_directory_agent(self):
        got = self.ua.ask(srvrqst("service:directory-agent", 9), 9, markers=3)
        self.assertEqual([(peer[0], d["url"]) for peer, d in got],
                         [("127.0.0.9", "service:directory-agent://127.0.0.9")])
        got = self.ua.ask(srvrqst("service:wbem", 10, mcast=False), 10, 1, to="127.0.0.9")
        hidden = "service:wbem:http://127.0.0.5:%d" % self.sim.port("hidden")
        self.assertEqual(len(got[0][1]["urls"]), 4, "every host, the DA-only one included")
        self.assertIn(hidden, got[0][1]["urls"])

    def test_a_real_user_agents_service_request_is_answered_as_a_real_agent_answers(self):
        # slptool's multicast SrvRqst, byte for byte, XID included.
        request = captured_message("02-findsrvs-mcast", SRVRQST, 1)
        real = decode(captured_message("02-findsrvs-mcast", SRVRPLY))
        got = self.ua.ask(request, real["xid"], markers=3)
        self.assertEqual(sorted(peer[0] for peer, _ in got), ["127.0.0.2", "127.0.0.3", "127.0.0.4"])
        for peer, reply in got:
            with self.subTest(peer[0]):
                self.assertEqual(peer[1], SLP_PORT)
                for field in ("version", "function", "flags", "xid", "lang", "error"):
                    self.assertEqual(reply[field], real[field], field)
                self.assertEqual(reply["length"], reply["size"])
                self.assertEqual([(e[0], e[1], e[3]) for e in reply["entries"]],
                                 [(e[0], e[1], e[3]) for e in real["entries"]][:1])

    def test_a_real_user_agents_requests_for_an_unknown_url(self):
        # Unicast: the very bytes the real agent answered with (an empty list); multicast: silence.
        request = captured_message("22-probe-attr-unknown-url-ucast", ATTRRQST)
        answer = captured_message("22-probe-attr-unknown-url-ucast", ATTRRPLY)
        xid, = struct.unpack(">H", request[10:12])
        self.ua.send(request, "127.0.0.2")
        data, peer = self.ua.s.recvfrom(65536)
        self.assertEqual((peer, data), (("127.0.0.2", SLP_PORT), answer))
        request = captured_message("21-probe-attr-unknown-url-mcast", ATTRRQST)
        xid, = struct.unpack(">H", request[10:12])
        self.assertEqual(self.ua.ask(request, xid, markers=3), [])

    def test_slp_requests_are_logged(self):
        self.ua.ask(srvrqst("service:wbem", 11), 11, markers=3)
        entries = [e for e in self.sim.log() if e.get("event") == "slp" and e.get("xid") == 11]
        self.assertEqual(entries[0]["answered_by"], ["127.0.0.2", "127.0.0.3", "127.0.0.4"])
        self.assertTrue(entries[0]["multicast"])


@unittest.skipUnless(in_netns(), "SLP binds port 427 and multicasts: run under tests/netns/run.sh")
class HowAHostIsReached(unittest.TestCase):
    """The keys for hosts that a lookup reaches in other ways: listed by name, answering only
    requests sent to it, or without an agent at all."""

    @classmethod
    def setUpClass(cls):
        cls.sim = Sim({"https": False, "servers": [
            {"name": "named", "address": "127.0.0.2", "port": 5989, "slp": {"host_name": "cimtest"}},
            {"name": "direct", "address": "127.0.0.3", "port": 5989, "slp": {"multicast": False}},
            {"name": "none", "address": "127.0.0.4", "port": 5989, "slp": {"agent": False}}]},
            slp=True)

    @classmethod
    def tearDownClass(cls):
        cls.sim.close()

    def setUp(self):
        self.ua = UA()

    def tearDown(self):
        self.ua.close()

    def test_only_the_named_host_answers_multicast_and_names_itself_by_its_name(self):
        got = self.ua.ask(srvrqst("service:wbem", 21), 21, markers=1)
        self.assertEqual([(peer[0], d["urls"]) for peer, d in got],
                         [("127.0.0.2", ["service:wbem:http://cimtest:5989"])])
        got = self.ua.ask(attrrqst("service:wbem:http://cimtest:5989", 22, mcast=False), 22, markers=1,
                          to="127.0.0.2")
        self.assertIn("(template-url-syntax=http://cimtest:5989)", got[0][1]["attrs"])

    def test_a_host_that_ignores_multicast_answers_what_is_sent_to_it(self):
        url = "service:wbem:http://127.0.0.3:5989"
        got = self.ua.ask(srvrqst("service:wbem", 23, mcast=False), 23, markers=1, to="127.0.0.3")
        self.assertEqual(got[0][1]["urls"], [url])
        self.assertEqual(self.ua.ask(attrrqst(url, 24), 24, markers=1), [])
        got = self.ua.ask(attrrqst(url, 25, mcast=False), 25, markers=1, to="127.0.0.3")
        self.assertIn("(template-url-syntax=http://127.0.0.3:5989)", got[0][1]["attrs"])

    def test_a_host_without_an_agent_answers_port_unreachable(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            u.settimeout(30)
            u.connect(("127.0.0.4", SLP_PORT))
            u.send(srvrqst("service:wbem", 26, mcast=False))
            with self.assertRaises(ConnectionRefusedError):
                u.recv(65536)
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.4", SLP_PORT), timeout=30).close()


if __name__ == "__main__":
    unittest.main()
