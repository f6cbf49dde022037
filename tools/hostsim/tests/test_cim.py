# SPDX-License-Identifier: Apache-2.0
"""The CIM server through a raw HTTPS client: login probe, permissions, inventory, the two
command relays, indication objects, errors, header checks and the request log."""

import base64
import struct
import unittest

from simtest import Sim, instancename_xml, instances, key_xml, prop_xml

V = "qor/qorov13"
I = "root/interop"
SVC = "QORVEX_PravixCommandService"
AUTH_KEYS = [("CreationClassName", "VMware_UserAuthorizationService"), ("Name", "auth")]


def cmd_props(pdata):
    return (prop_xml("InstanceID", "string", "Host_VMWare") +
            prop_xml("ElementName", "string", "Host_VMWare") + prop_xml("CmdType", "uint8", 1) +
            prop_xml("DataSize", "uint32", len(pdata)) + prop_xml("PData", "uint8", pdata))


def ref_param(name, cls, keys):
    return '<PARAMVALUE NAME="%s"><VALUE.REFERENCE>%s</VALUE.REFERENCE></PARAMVALUE>' % (
        name, instancename_xml(cls, keys))


def string_param(name, value, typed=True):
    return '<PARAMVALUE NAME="%s"%s><VALUE>%s</VALUE></PARAMVALUE>' % (
        name, ' PARAMTYPE="string"' if typed else "", value)


def out_params(answer):
    return {p.get("NAME"): (p.get("PARAMTYPE"), p.findtext("VALUE"))
            for p in answer.findall(".//METHODRESPONSE/PARAMVALUE")}


class CimServer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Sim({"users": {"admin": "secret", "reader": {"password": "pw",
                                                               "permission": 1}},
                       "command_service": {"lib_types": [0, 1, 1, None, "missing", 3]}})

    @classmethod
    def tearDownClass(cls):
        cls.sim.close()

    def setUp(self):
        self.sim.ok("POST", "/reset?log=1")
        self.c = self.sim.client()

    def tearDown(self):
        self.c.close()

    def test_credentials(self):
        for desc, user, password, status in [("good", "admin", "secret", 200),
                                             ("wrong password", "admin", "nope", 401),
                                             ("unknown user", "ghost", "secret", 401)]:
            with self.subTest(desc):
                c = self.sim.client(user=user, password=password)
                a = c.get_class("root/cimv2", "CIM_ManagedElement")
                c.close()
                self.assertEqual(a.status, status)
                if status == 401:
                    self.assertIn("Basic", a.headers.getheader("WWW-Authenticate"))
        rejected = self.sim.requests(auth="rejected")
        self.assertEqual({e["user"] for e in rejected}, {"admin", "ghost"})
        with open(self.sim.log_path) as f:
            self.assertNotIn("nope", f.read())

    def test_persistent_connection_serves_several_requests(self):
        for _ in range(3):
            self.assertEqual(self.c.get_class("root/cimv2", "CIM_ManagedElement").status, 200)
        entries = self.sim.requests(operation="GetClass")
        self.assertEqual(len({e["connection"] for e in entries}), 1)
        self.assertEqual([e["request"] for e in entries], [1, 2, 3])

    def test_check_permissions_by_user(self):
        for user, want in [("admin", "5"), ("reader", "1"), ("nobody", "0")]:
            with self.subTest(user):
                a = self.c.invoke("root/cimv2", "VMware_UserAuthorizationService", AUTH_KEYS,
                                  "CheckPermissions", string_param("User", user))
                rv = a.find(".//RETURNVALUE")
                self.assertEqual((rv.get("PARAMTYPE"), rv.findtext("VALUE")), ("uint16", want))

    def test_command_service_class_lists_invoke_command_ex_by_scenario(self):
        def methods():
            a = self.c.get_class(V, SVC, qualifiers=True)
            return [m.get("NAME") for m in a.findall(".//METHOD")]
        self.assertEqual(methods(), ["InvokeCommand", "InvokeCommandEx"])
        self.sim.ok("POST", "/scenario", {"command_service": {"invoke_command_ex": False}})
        self.assertEqual(methods(), ["InvokeCommand"])
        a = self.c.invoke(V, SVC, [("Name", "svc0")], "InvokeCommandEx", string_param("cmd", ""))
        self.assertEqual(a.error[0], 17)

    def test_lib_types_in_order_with_duplicates_null_and_missing(self):
        got = [(k["Name"], p.get("LibType", "absent"))
               for k, p in instances(self.c.enumerate(V, SVC))]
        self.assertEqual(got, [("svc0", "0"), ("svc1", "1"), ("svc2", "1"), ("svc3", None),
                               ("svc4", "absent"), ("svc5", "3")])

    def test_controllers_and_absent_class(self):
        names = lambda cls: [p["Name"] for _, p in instances(self.c.enumerate(V, cls))]
        self.assertEqual(names("QORVEX_OrvaneHBA"), ["C0", "C1"])
        self.assertEqual(names("QORVEX_UlvarController"), ["U0"])
        self.sim.ok("POST", "/scenario", {"ulvar": None, "orvane": ["A", "A"]})
        self.assertEqual(self.c.enumerate(V, "QORVEX_UlvarController").error[0], 5)
        self.assertEqual(names("QORVEX_OrvaneHBA"), ["A", "A"])

    def test_classic_relay_round_trip(self):
        for pdata in ([1, 2, 255], [0]):
            a = self.c.create(V, "QORVEX_PravixCmd", cmd_props(pdata))
            self.assertIsNone(a.error)
        listed = instances(self.c.enumerate(V, "QORVEX_PravixCmd"))
        self.assertEqual([p["PData"] for _, p in listed], [["1", "2", "255"], ["0"]],
                         "oldest first, newest last")
        first = listed[0][0]["InstanceID"]
        self.assertNotEqual(first, listed[1][0]["InstanceID"])
        path = instancename_xml("QORVEX_PravixCmd", [("InstanceID", first)])
        self.sim.ok("POST", "/scenario", {"invoke_command": {"return_code": 7}})
        a = self.c.invoke(V, SVC, [("Name", "svc0")], "InvokeCommand",
                          ref_param("cmd", "QORVEX_PravixCmd", [("InstanceID", first)]))
        self.assertEqual(a.find(".//RETURNVALUE").findtext("VALUE"), "0")
        inst = self.c.get_instance(V, path).find(".//INSTANCE")
        props = {p.get("NAME"): p for p in inst}
        self.assertEqual([v.text for v in props["PData"].iter("VALUE")], ["254", "253", "0"])
        self.assertEqual((props["ReturnCode"].get("TYPE"), props["ReturnCode"].findtext("VALUE")),
                         ("uint32", "7"))
        self.assertIsNone(self.c.delete(V, path).error)
        self.assertEqual(self.c.delete(V, path).error[0], 6)
        created = self.sim.requests(operation="CreateInstance")[0]
        self.assertEqual([p["name"] for p in created["properties"]],
                         ["InstanceID", "ElementName", "CmdType", "DataSize", "PData"])
        self.assertEqual(created["properties"][4], {"name": "PData", "type": "uint8",
                                                    "value": [1, 2, 255], "array": True})

    def test_invoke_command_ex_answers_the_xored_image(self):
        req = bytearray(32 + 64 + 4)
        req[0], req[1] = 6, 0
        struct.pack_into("<I", req, 28, 36)
        struct.pack_into("<I", req, 32 + 60, 4)
        text = base64.b64encode(bytes(req)).decode()
        for typed in (True, False):
            with self.subTest(paramtype=typed):
                a = self.c.invoke(V, SVC, [("Name", "svc1")], "InvokeCommandEx",
                                  string_param("cmd", text, typed))
                self.assertEqual(a.find(".//RETURNVALUE").findtext("VALUE"), "0")
                out = out_params(a)
                self.assertEqual(out["ReturnCode"], ("uint32", "0"))
                ans = base64.b64decode(out["cmd"][1])
                self.assertEqual(ans[:32], bytes(req[:32]))
                self.assertEqual(ans[92:96], bytes(req[92:96]), "dataSize kept")
                self.assertEqual(ans[32], 0xFF)
        logged = self.sim.requests(method="InvokeCommandEx")[-1]
        self.assertEqual(logged["params"][0]["type"], "string")
        self.assertEqual(logged["image"]["cmdType"], 6)

    def test_invoke_command_ex_overrides(self):
        head = bytearray(32)
        struct.pack_into("<I", head, 28, 12)
        cases = [
            ("fixed return value", {"return_value": 5}, "5", {"ReturnCode", "cmd"}),
            ("no out-parameters", {"omit_out_params": True}, "0", set()),
            ("return code only", {"omit_cmd": True, "return_code": 7}, "0", {"ReturnCode"}),
            ("fixed answer", {"answer_hex": (bytes(head) + bytes(12)).hex()}, "0",
             {"ReturnCode", "cmd"}),
            ("non-string cmd", {"cmd_type": "uint32", "cmd_value": 9}, "0", {"ReturnCode", "cmd"}),
        ]
        for desc, opts, rv, names in cases:
            with self.subTest(desc):
                self.sim.ok("POST", "/reset")
                self.sim.ok("POST", "/scenario", {"invoke_command_ex": opts})
                a = self.c.invoke(V, SVC, [("Name", "svc0")], "InvokeCommandEx",
                                  string_param("cmd", base64.b64encode(bytes(32)).decode()))
                self.assertEqual(a.find(".//RETURNVALUE").findtext("VALUE"), rv)
                out = out_params(a)
                self.assertEqual(set(out), names)
                if "answer_hex" in opts:
                    self.assertEqual(len(base64.b64decode(out["cmd"][1])), 44)
                if "cmd_type" in opts:
                    self.assertEqual(out["cmd"], ("uint32", "9"))

    def test_bad_base64_gets_a_non_zero_return_value(self):
        a = self.c.invoke(V, SVC, [("Name", "svc0")], "InvokeCommandEx",
                          string_param("cmd", "not base64!"))
        self.assertEqual(a.find(".//RETURNVALUE").findtext("VALUE"), "2")
        self.assertEqual(out_params(a), {})

    def subscribe(self, fname="F1", hname="H1", dest="http://127.0.0.1:5990/test"):
        common = prop_xml("SystemCreationClassName", "string", "OMC_UnitaryComputerSystem")
        self.assertIsNone(self.c.create(I, "CIM_IndicationFilter", common + prop_xml(
            "CreationClassName", "string", "CIM_IndicationFilter") + prop_xml(
            "Name", "string", fname) + prop_xml("Query", "string",
                                                "SELECT * FROM QORVEX_AlertIndication")).error)
        self.assertIsNone(self.c.create(I, "CIM_IndicationHandlerCIMXML", common + prop_xml(
            "CreationClassName", "string", "CIM_IndicationHandlerCIMXML") + prop_xml(
            "Name", "string", hname) + prop_xml("Destination", "string", dest)).error)

    def keys4(self, cls, name):
        return [("SystemCreationClassName", "OMC_UnitaryComputerSystem"),
                ("SystemName", "hostsim"), ("CreationClassName", cls), ("Name", name)]

    def subscription_xml(self, f, h):
        return ('<PROPERTY.REFERENCE NAME="Filter" REFERENCECLASS="CIM_IndicationFilter">'
                "<VALUE.REFERENCE>%s</VALUE.REFERENCE></PROPERTY.REFERENCE>"
                '<PROPERTY.REFERENCE NAME="Handler" REFERENCECLASS="CIM_IndicationHandlerCIMXML">'
                "<VALUE.REFERENCE>%s</VALUE.REFERENCE></PROPERTY.REFERENCE>" % (f, h))

    def test_indication_objects(self):
        self.subscribe()
        f = instancename_xml("CIM_IndicationFilter", self.keys4("CIM_IndicationFilter", "F1"))
        h = instancename_xml("CIM_IndicationHandlerCIMXML",
                             self.keys4("CIM_IndicationHandlerCIMXML", "H1"))
        a = self.c.create(I, "CIM_IndicationSubscription", self.subscription_xml(f, h))
        keys = a.findall(".//IRETURNVALUE/INSTANCENAME/KEYBINDING")
        self.assertEqual([k.get("NAME") for k in keys], ["Filter", "Handler"])
        self.assertTrue(all(k.find("VALUE.REFERENCE") is not None for k in keys))
        self.assertEqual(self.c.create(I, "CIM_IndicationSubscription",
                                       self.subscription_xml(f, h)).error[0], 11)
        filters = instances(self.c.enumerate(I, "CIM_IndicationFilter"))
        self.assertEqual(filters[0][0]["SystemName"], "hostsim", "the server adds SystemName")
        objs = self.sim.ok("GET", "/objects?class=CIM_IndicationSubscription")["objects"]
        self.assertEqual(len(objs), 1)
        self.assertIn("F1", objs[0]["path_text"])
        sub = a.find(".//IRETURNVALUE/INSTANCENAME")
        from xml.etree.ElementTree import tostring
        sub_xml = tostring(sub, encoding="unicode")
        self.assertIsNone(self.c.delete(I, sub_xml).error)
        for desc, path in [("deleted already", sub_xml),
                           ("empty path", '<INSTANCENAME CLASSNAME=""></INSTANCENAME>')]:
            with self.subTest(desc):
                self.assertEqual(self.c.delete(I, path).error[0], 6)

    def test_subscription_to_missing_objects_is_refused(self):
        f = instancename_xml("CIM_IndicationFilter", self.keys4("CIM_IndicationFilter", "no"))
        a = self.c.create(I, "CIM_IndicationSubscription", self.subscription_xml(f, f))
        self.assertEqual(a.error[0], 4)

    def test_cim_errors(self):
        cases = [
            ("unknown namespace", lambda: self.c.enumerate("root/nothere", "CIM_ManagedElement"), 3),
            ("unknown class, instances", lambda: self.c.enumerate(V, "QORVEX_Nothing"), 5),
            ("unknown class, GetClass", lambda: self.c.get_class(V, "QORVEX_Nothing"), 6),
            ("unknown instance", lambda: self.c.get_instance(V, instancename_xml(
                "QORVEX_PravixCmd", [("InstanceID", "x")])), 6),
            ("unknown method", lambda: self.c.invoke(V, SVC, [("Name", "svc0")], "Nope", ""), 17),
            ("unknown service instance", lambda: self.c.invoke(
                V, SVC, [("Name", "svc99")], "InvokeCommandEx", string_param("cmd", "")), 6),
            ("unsupported operation", lambda: self.c.imethod("ExecQuery", V), 7),
            ("static instance cannot be deleted", lambda: self.c.delete(
                V, instancename_xml(SVC, [("Name", "svc0")])), 7),
        ]
        for desc, call, code in cases:
            with self.subTest(desc):
                a = call()
                self.assertEqual(a.status, 200)
                self.assertEqual(a.error[0], code)
        self.assertEqual(len(self.sim.requests(cim_error=6)), 3)

    def test_delete_answer_forms(self):
        for form, want in [("none", 0), ("empty", 1)]:
            with self.subTest(form):
                self.sim.ok("POST", "/scenario", {"delete_answer": form})
                a = self.c.create(V, "QORVEX_PravixCmd", cmd_props([]))
                a = self.c.delete(V, "".join(__import__("xml.etree.ElementTree", fromlist=["x"])
                                             .tostring(a.find(".//INSTANCENAME"),
                                                       encoding="unicode")))
                self.assertEqual(len(a.findall(".//IRETURNVALUE")), want)
                self.assertNotIn(b"/>", a.body, "explicit end tags only")

    def test_header_checks(self):
        body = ('<IMETHODCALL NAME="GetClass"><LOCALNAMESPACEPATH><NAMESPACE NAME="root"/>'
                '<NAMESPACE NAME="cimv2"/></LOCALNAMESPACEPATH><IPARAMVALUE NAME="ClassName">'
                '<CLASSNAME NAME="CIM_ManagedElement"/></IPARAMVALUE></IMETHODCALL>')
        cases = [
            ("percent-encoded CIMObject", {"CIMObject": "root%2Fcimv2"}, 200, None),
            ("wrong CIMMethod", {"CIMMethod": "GetInstance"}, 400, "header-mismatch"),
            ("missing CIMObject", {"CIMObject": None}, 400, "header-mismatch"),
            ("other namespace in CIMObject", {"CIMObject": "root/interop"}, 400, "header-mismatch"),
            ("bad CIMOperation", {"CIMOperation": "MethodRequest"}, 400, "unsupported-operation"),
            ("text/plain", {"Content-Type": "text/plain"}, 406, "header-mismatch"),
            ("protocol 2.0", {"CIMProtocolVersion": "2.0"}, 501, "unsupported-protocol-version"),
        ]
        for desc, headers, status, token in cases:
            with self.subTest(desc):
                a = self.c.raw(body, "GetClass", "root/cimv2", headers)
                self.assertEqual(a.status, status)
                self.assertEqual(a.headers.getheader("CIMError"), token)

    def test_bad_bodies(self):
        for desc, body, token in [
                ("not XML", b"<CIM><oops>", "request-not-well-formed"),
                ("not CIM", b"<?xml version='1.0'?><HTML></HTML>", "request-not-valid"),
                ("entity declaration", b'<?xml version="1.0"?><!DOCTYPE CIM [<!ENTITY a "b">]>'
                                       b"<CIM>&a;</CIM>", "request-not-valid")]:
            with self.subTest(desc):
                a = self.c.post(body, {"CIMOperation": "MethodCall", "CIMMethod": "GetClass",
                                       "CIMObject": "root/cimv2"})
                self.assertEqual((a.status, a.headers.getheader("CIMError")), (400, token))

    def test_bad_values_are_refused_without_harm(self):
        a = self.c.create(V, "QORVEX_PravixCmd", prop_xml("CmdType", "uint8", "abc"))
        self.assertEqual((a.status, a.headers.getheader("CIMError")), (400, "request-not-valid"))
        a = self.c.delete(V, "<INSTANCENAME></INSTANCENAME>")
        self.assertEqual(a.error[0], 6, "a path without a class is the empty path")
        self.assertIsNone(self.c.get_class("root/cimv2", "CIM_ManagedElement").error)

    def test_property_list_and_class_origin(self):
        a = self.c.imethod("EnumerateInstances", V,
                           '<IPARAMVALUE NAME="ClassName"><CLASSNAME NAME="QORVEX_OrvaneHBA"/>'
                           '</IPARAMVALUE><IPARAMVALUE NAME="IncludeClassOrigin"><VALUE>TRUE'
                           '</VALUE></IPARAMVALUE><IPARAMVALUE NAME="PropertyList"><VALUE.ARRAY>'
                           "<VALUE>Name</VALUE></VALUE.ARRAY></IPARAMVALUE>")
        props = a.findall(".//VALUE.NAMEDINSTANCE/INSTANCE/PROPERTY")
        self.assertEqual([(p.get("NAME"), p.get("CLASSORIGIN")) for p in props][:1],
                         [("Name", "CIM_ManagedSystemElement")])
        self.assertEqual(len(props), 2)
        logged = self.sim.requests(operation="EnumerateInstances")[-1]
        self.assertEqual(logged["property_list"], ["Name"])
        self.assertEqual(logged["flags_sent"], {"IncludeClassOrigin": True})
        self.assertEqual(logged["flags"]["DeepInheritance"], True)

    def test_local_only_class_and_deep_inheritance(self):
        local = self.c.get_class(V, SVC, local_only=True)
        full = self.c.get_class(V, SVC, local_only=False)
        names = lambda a: [p.get("NAME") for p in a.findall(".//CLASS/PROPERTY")]
        self.assertEqual(names(local), ["Name", "LibType"])
        self.assertIn("Caption", names(full))
        base = instances(self.c.enumerate("root/cimv2", "CIM_ManagedElement", deep=False))
        self.assertEqual(len(base), 1)
        self.assertNotIn("CreationClassName", base[0][1], "only the base class's properties")


if __name__ == "__main__":
    unittest.main()
