# SPDX-License-Identifier: Apache-2.0
"""Pure parts: the InvokeCommandEx answer image, the scenario builder, the SLP codec."""

import ipaddress
import os
import struct
import unittest

import simtest  # noqa: F401  (puts tools/hostsim on sys.path)
import repository
import scenario
import slp


def image(cmd_type, cmd, body, data_size=0):
    head = bytearray(32)
    head[0], head[1] = cmd_type, cmd
    struct.pack_into("<I", head, 4, 0x01000002)
    struct.pack_into("<I", head, 28, data_size)
    return bytes(head) + bytes(body)


def lengths(body_size, fields):
    body = bytearray(range(256)) * (body_size // 256 + 1)
    body = body[:body_size]
    for off, value in fields:
        struct.pack_into("<I", body, off, value)
    return bytes(body)


class AnswerImage(unittest.TestCase):
    # The bytes kept unchanged are the pass-through records' length fields, by their layouts (SCSI:
    # dataSize at 60; SMP: responseLen at 16, requestLen at 20; STP: fisResponseLen at 32, dataLen
    # at 36; DCMD: dataTransferLength at 0), written out here as offsets in the body, independently
    # of the simulator's own table.
    CASES = [
        # description, cmdType, cmd, body size, length fields (offset in body, value), kept bytes
        ("plain command", 1, 5, 12, [], []),
        ("plain command without data", 0, 0, 0, [], []),
        ("another cmdType with the same body is plain", 5, 0, 64 + 8, [(60, 8)], []),
        ("SCSI keeps dataSize", 6, 0, 64 + 8, [(60, 8)], [60, 61, 62, 63]),
        ("SMP keeps both lengths", 6, 1, 24 + 16 + 8, [(16, 16), (20, 8)],
         [16, 17, 18, 19, 20, 21, 22, 23]),
        ("STP keeps both lengths", 6, 2, 40 + 4 + 4, [(32, 4), (36, 4)],
         [32, 33, 34, 35, 36, 37, 38, 39]),
        ("DCMD keeps dataTransferLength", 6, 3, 28 + 8, [(0, 8)], [0, 1, 2, 3]),
        ("unknown pass-through is all XORed", 6, 7, 16, [], []),
        ("SCSI shorter than its fixed part keeps what it has of dataSize", 6, 0, 62, [(58, 1)],
         [60, 61]),
    ]

    def test_table(self):
        for desc, ct, cmd, size, fields, kept in self.CASES:
            with self.subTest(desc):
                req = image(ct, cmd, lengths(size, fields), data_size=size if ct != 6 else 36)
                ans = repository.answer_image(req)
                self.assertEqual(len(ans), len(req))
                self.assertEqual(ans[:32], req[:32], "header unchanged")
                body = [i - 32 for i in range(32, len(req)) if ans[i] == req[i]]
                self.assertEqual(body, kept, "bytes of the body left unchanged")
                for i in range(32, len(req)):
                    if i - 32 not in kept:
                        self.assertEqual(ans[i], req[i] ^ 0xFF, "byte %d" % i)

    def test_image_shorter_than_header_is_xor_free(self):
        self.assertEqual(repository.answer_image(b"\x06\x00\x01"), b"\x06\x00\x01")

    def test_describe_reads_header_fields(self):
        d = repository.describe_image(image(6, 1, b"", data_size=36))
        self.assertEqual((d["cmdType"], d["cmd"], d["ctrlId"], d["dataSize"]),
                         (6, 1, 0x01000002, 36))
        self.assertIn("note", repository.describe_image(b"short"))


class Scenario(unittest.TestCase):
    def test_defaults_give_one_server(self):
        servers, _ = scenario.build({})
        self.assertEqual(len(servers), 1)
        s = servers[0]
        self.assertEqual((s["name"], s["address"], s["port"]), ("host1", "127.0.0.1", 0))
        self.assertEqual(s["users"]["admin"], {"password": "secret", "permission": 5})
        self.assertEqual(s["command_service"]["lib_types"], [0, 1, 2, 4])
        self.assertEqual((s["orvane"], s["ulvar"]), (["C0", "C1"], ["U0"]))

    def test_top_level_applies_to_every_server_and_entries_override(self):
        servers, _ = scenario.build({"ulvar": None, "users": {"u": "p"},
                                     "servers": [{"name": "a"}, {"name": "b", "ulvar": ["X"]}]})
        self.assertEqual([s["ulvar"] for s in servers], [None, ["X"]])
        self.assertEqual(servers[1]["users"]["u"], {"password": "p", "permission": 5})

    def test_generate_makes_consecutive_addresses(self):
        servers, _ = scenario.build({"generate": {"count": 3, "first_address": "127.0.0.2",
                                                  "port": 5989, "https": False}})
        self.assertEqual([s["address"] for s in servers], ["127.0.0.2", "127.0.0.3", "127.0.0.4"])
        self.assertEqual({s["port"] for s in servers}, {5989})

    def test_refusals(self):
        cases = [
            ("non-loopback address", {"address": "10.1.2.3"}),
            ("unknown key", {"colour": "blue"}),
            ("unknown fault", {"faults": [{"kind": "explode"}]}),
            ("duplicate names", {"servers": [{"name": "a"}, {"name": "a"}]}),
            ("bad delete answer", {"delete_answer": "maybe"}),
            ("non-loopback directory agent", {"directory_agent": {"address": "192.0.2.1"}}),
        ]
        for desc, sc in cases:
            with self.subTest(desc):
                with self.assertRaises(scenario.ScenarioError):
                    scenario.build(sc)

    def test_shipped_scenarios_build(self):
        directory = os.path.join(simtest.HOSTSIM_DIR, "scenarios")
        for name in sorted(os.listdir(directory)):
            with self.subTest(name):
                servers, _ = scenario.build(scenario.load(os.path.join(directory, name)))
                self.assertTrue(servers)

    def test_redacted_hides_passwords(self):
        servers, _ = scenario.build({})
        self.assertNotIn("secret", str(scenario.redacted(servers[0])))

    def test_run_time_update_cannot_move_a_server(self):
        servers, _ = scenario.build({})
        with self.assertRaises(scenario.ScenarioError):
            scenario.update(servers[0], {"port": 1})
        updated = scenario.update(servers[0], {"users": {"admin": {"permission": 1}}})
        self.assertEqual(updated["users"]["admin"], {"password": "secret", "permission": 1})


class SLPCodec(unittest.TestCase):
    def test_reader_refuses_lengths_past_the_end(self):
        msg = slp.header(slp.SRVRQST, 1, "en", b"\x00\x05ab")
        fn, _, _, _, r = slp.parse_header(msg)
        self.assertEqual(fn, slp.SRVRQST)
        with self.assertRaises(slp.SLPParseError):
            r.string()

    def test_bad_headers(self):
        good = slp.header(slp.SRVRQST, 1, "en", b"")
        for desc, data in [("short", good[:10]), ("version 1", b"\x01" + good[1:]),
                           ("length past datagram", good[:2] + b"\x00\x01\x00" + good[5:])]:
            with self.subTest(desc):
                with self.assertRaises(slp.SLPParseError):
                    slp.parse_header(data)

    def test_predicates(self):
        attrs = slp.attribute_map("(RegisteredProfilesSupported=DMTF:Profile Registration,"
                                  "QOR Support),(ProtocolVersion=1.0),(x=5),keyword")
        cases = [("", True), ("(RegisteredProfilesSupported=QOR Support)", True),
                 ("(registeredprofilessupported=qor*)", True), ("(ProtocolVersion=2.0)", False),
                 ("(&(x>=4)(x<=5))", True), ("(|(x=1)(nothere=*))", False),
                 ("(!(x=1))", True), ("(keyword=*)", True)]
        for pred, want in cases:
            with self.subTest(pred):
                self.assertEqual(slp.predicate_matches(pred, attrs), want)
        with self.assertRaises(slp.SLPParseError):
            slp.predicate_matches("(x=1", attrs)

    def test_tag_filter_keeps_matching_items(self):
        text = "(a=1),(bb=2,3),(c=4)"
        self.assertEqual(slp.filter_tags(text, "b*,c"), "(bb=2,3),(c=4)")
        self.assertEqual(slp.filter_tags(text, ""), text)


class TestNetworks(unittest.TestCase):
    def tearDown(self):
        scenario.TEST_NETWORKS.clear()

    def test_only_loopback_and_the_named_test_networks_are_allowed(self):
        scenario.allow_test_network("10.231.7.0/24")
        scenario.allow_test_network("fd5a:11b:7::/64")
        cases = [
            # description, address, allowed
            ("IPv4 loopback", "127.0.0.1", True),
            ("IPv6 loopback", "::1", True),
            ("inside the test network", "10.231.7.111", True),
            ("IPv4-mapped, inside", "::ffff:10.231.7.11", True),
            ("inside the IPv6 test network", "fd5a:11b:7::11", True),
            ("next network", "10.231.8.1", False),
            ("another private range", "192.168.1.5", False),
            ("public", "8.8.8.8", False),
            ("IPv4-mapped, outside", "::ffff:10.231.8.1", False),
        ]
        for description, address, allowed in cases:
            with self.subTest(description):
                self.assertEqual(scenario.allowed_address(ipaddress.ip_address(address)), allowed)

    def test_a_public_network_cannot_be_named(self):
        with self.assertRaises(ValueError):
            scenario.allow_test_network("8.8.8.0/24")
        self.assertEqual(scenario.TEST_NETWORKS, [])

    def test_a_server_address_outside_them_is_refused(self):
        scenario.allow_test_network("10.231.7.0/24")
        scenario.build({"servers": [{"address": "10.231.7.1"}]})
        with self.assertRaises(scenario.ScenarioError):
            scenario.build({"servers": [{"address": "10.231.8.1"}]})


if __name__ == "__main__":
    unittest.main()
