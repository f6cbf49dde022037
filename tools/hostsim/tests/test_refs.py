# SPDX-License-Identifier: Apache-2.0
"""Real clients' requests (shared/ref/cim-xml, written by pywbem and wbemcli) replayed against
the simulator; every answer, and the export requests it sends, validated against the DTD."""

import os
import shutil
import subprocess
import tempfile
import unittest
import urllib.parse

from simtest import Sim, ref_path
import alerts
import cimxml

# file, expected CIM error (None = success), a check of the answer
REPLAYS = [
    ("getclass-managedelement.req.pywbem.xml", None, None),
    ("getclass-managedelement.req.wbemcli.xml", None, None),
    ("getclass-commandservice.req.pywbem.xml", None,
     lambda t, a: t.assertIn("InvokeCommandEx", [m.get("NAME") for m in a.iter("METHOD")])),
    ("enumerateinstances-authservice.req.pywbem.xml", None,
     lambda t, a: t.assertEqual(len(a.findall(".//VALUE.NAMEDINSTANCE")), 1)),
    ("invokemethod-checkpermissions.req.pywbem.xml", None,
     lambda t, a: t.assertEqual(a.find(".//RETURNVALUE").findtext("VALUE"), "5")),
    ("invokemethod-stringparam.req.pywbem.xml", None,
     lambda t, a: t.assertEqual(a.find(".//RETURNVALUE").findtext("VALUE"), "0")),
    ("invokemethod-stringparam.req.wbemcli.xml", None,
     lambda t, a: t.assertEqual(a.find(".//RETURNVALUE").findtext("VALUE"), "0")),
    ("invokemethod-refparam.req.pywbem.xml", None, None),
    ("invokemethod-refparam.req.wbemcli.xml", None, None),
    ("createinstance-filter.req.pywbem.xml", None, None),
    ("createinstance-handler.req.wbemcli.xml", None, None),
    ("createinstance-subscription.req.pywbem.xml", None, None),
    ("deleteinstance-subscription.req.pywbem.xml", None, None),
    ("deleteinstance-subscription.req.pywbem.xml", 6, None),
    ("error-3-invalid-namespace.req.sfcb-test.xml", 3, None),
]


def headers_for(body, percent):
    req = cimxml.parse_request(body)
    if req.kind == "imethod":
        obj = req.namespace
    else:
        obj = "%s:%s" % (req.namespace, req.target.to_text().split(":", 1)[-1])
    if percent:
        obj = urllib.parse.quote(obj, safe='."=,')
    return {"CIMOperation": "MethodCall", "CIMMethod": req.name, "CIMObject": obj}


class Replay(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        ref_path("cim-xml")
        cls.sim = Sim({"system_name": "esx1.example.com", "pravix_cmd": {"unique_ids": False}})
        cls.answers = []

    @classmethod
    def tearDownClass(cls):
        cls.sim.close()

    def test_replays_in_order(self):
        c = self.sim.client()
        a = c.create("qor/qorov13", "QORVEX_PravixCmd",
                     '<PROPERTY NAME="InstanceID" TYPE="string"><VALUE>cmd-17</VALUE></PROPERTY>')
        self.assertIsNone(a.error)
        for name, code, check in REPLAYS:
            with self.subTest(name):
                with open(ref_path("cim-xml", name), "rb") as f:
                    body = f.read()
                a = c.post(body, headers_for(body, percent="wbemcli" in name))
                self.assertEqual(a.status, 200)
                self.assertEqual(a.error and a.error[0], code)
                if check:
                    check(self, a.root)
                self.answers.append((name, a.body))
        c.close()
        handler = self.sim.requests(operation="CreateInstance", **{"class":
                                                                   "CIM_IndicationHandlerCIMXML"})
        self.assertEqual([p["name"] for p in handler[0]["properties"]],
                         ["SystemCreationClassName", "CreationClassName", "Destination", "Name"])
        ref = self.sim.requests(method="InvokeCommand")
        self.assertEqual({e["params"][0]["type"] for e in ref}, {"reference"})
        self.assertEqual(ref[1]["params"][0]["value"]["host"], "127.0.0.1")
        self.validate_all()

    def validate_all(self):
        xmllint = shutil.which("xmllint")
        if xmllint is None:
            self.skipTest("xmllint not installed (Debian libxml2-utils); answers not validated")
        dtd = ref_path("dtd", "CIM_DTD_V22.dtd")
        inst = alerts.build_instance({"properties": {"ArgUnion": [1, 2]}}, 7, "F1", "esx1",
                                     {"identifier_prefix": "QORVEX:hsim:0000:",
                                      "class": "QORVEX_AlertIndication"})
        docs = self.answers + [("export request", alerts.export_body(inst, 7))]
        with tempfile.TemporaryDirectory() as d:
            for name, body in docs:
                with self.subTest(validate=name):
                    path = os.path.join(d, "doc.xml")
                    with open(path, "wb") as f:
                        f.write(body)
                    r = subprocess.run([xmllint, "--noout", "--dtdvalid", dtd, path],
                                       capture_output=True, text=True)
                    self.assertEqual(r.returncode, 0, r.stderr)


if __name__ == "__main__":
    unittest.main()
