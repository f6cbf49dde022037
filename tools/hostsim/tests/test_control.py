# SPDX-License-Identifier: Apache-2.0
"""The control interface: run-time scenario changes, reset, objects and log."""

import unittest

from simtest import Sim

AUTH_KEYS = [("CreationClassName", "VMware_UserAuthorizationService"), ("Name", "auth")]


class Control(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Sim({"servers": [{"name": "a"}, {"name": "b", "address": "127.0.0.2"}]})

    @classmethod
    def tearDownClass(cls):
        cls.sim.close()

    def setUp(self):
        self.sim.ok("POST", "/reset?log=1")

    def permission(self, server):
        c = self.sim.client(server)
        a = c.invoke("root/cimv2", "VMware_UserAuthorizationService", AUTH_KEYS,
                     "CheckPermissions", '<PARAMVALUE NAME="User"><VALUE>admin</VALUE></PARAMVALUE>')
        c.close()
        return a.error or a.find(".//RETURNVALUE").findtext("VALUE")

    def test_change_one_server_then_reset(self):
        self.sim.ok("POST", "/scenario?server=a", {"users": {"admin": {"permission": 1}}})
        self.assertEqual((self.permission("a"), self.permission("b")), ("1", "5"))
        self.sim.ok("POST", "/scenario", {"auth_service": {"present": False}})
        self.assertEqual(self.permission("a")[0], 5)
        self.sim.ok("POST", "/reset")
        self.assertEqual(self.permission("a"), "5")

    def test_scenario_read_back_hides_passwords(self):
        out = self.sim.ok("GET", "/scenario?server=b")["servers"]
        self.assertEqual(out[0]["address"], "127.0.0.2")
        self.assertEqual(out[0]["users"]["admin"]["password"], "***")

    def test_objects_lists_static_and_created_instances(self):
        objs = self.sim.ok("GET", "/objects?server=a&class=CIM_Controller")["objects"]
        self.assertEqual([o["class"] for o in objs], ["QORVEX_OrvaneHBA"] * 2 +
                         ["QORVEX_UlvarController"])
        self.assertEqual(objs[0]["properties"][-1], {"name": "Name", "type": "string",
                                                     "value": "C0", "array": False})

    def test_log_clear_empties_the_file(self):
        self.permission("a")
        self.assertTrue(self.sim.log())
        # The client has closed its connection; its end is logged once the server has seen it.
        self.sim.wait_connections_ended()
        self.sim.ok("POST", "/log/clear")
        self.assertEqual(self.sim.log(), [])
        self.permission("a")
        self.sim.wait_connections_ended()
        # Only what came after the clear: the request, then the end of its connection.
        for entries in (self.sim.log(), self.sim.ok("GET", "/log")["entries"]):
            self.assertEqual([(e.get("http_method"), e.get("event")) for e in entries],
                             [("POST", None), (None, "connection_closed")])

    def test_bad_calls(self):
        cases = [("unknown server", "GET", "/scenario?server=zz", None, 404),
                 ("unknown key", "POST", "/scenario", {"colour": 1}, 400),
                 ("port change", "POST", "/scenario?server=a", {"port": 1}, 400),
                 ("unknown fault", "POST", "/faults", {"kind": "boom"}, 400),
                 ("unknown route", "GET", "/nothing", None, 404)]
        for desc, method, path, body, status in cases:
            with self.subTest(desc):
                self.assertEqual(self.sim.control(method, path, body)[0], status)


if __name__ == "__main__":
    unittest.main()
