# SPDX-License-Identifier: Apache-2.0
"""The simulator checked with an independent CIM client, Debian's wbemcli (sblim-wbemcli)."""

import base64
import shutil
import subprocess
import unittest

from simtest import Sim

WBEMCLI = shutil.which("wbemcli")
HANDLER = ('CIM_IndicationHandlerCIMXML.SystemCreationClassName="OMC_UnitaryComputerSystem",'
           'SystemName="hostsim",CreationClassName="CIM_IndicationHandlerCIMXML",Name="H1"')


@unittest.skipIf(WBEMCLI is None, "wbemcli not installed (Debian sblim-wbemcli); not checked")
class Wbemcli(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Sim()
        cls.base = "https://admin:secret@127.0.0.1:%d/" % cls.sim.port()

    @classmethod
    def tearDownClass(cls):
        cls.sim.close()

    def run_wbemcli(self, *args):
        r = subprocess.run([WBEMCLI, "-noverify"] + list(args), capture_output=True, text=True,
                           timeout=60)
        return r.returncode, r.stdout + r.stderr

    def ok(self, *args):
        rc, out = self.run_wbemcli(*args)
        self.assertEqual(rc, 0, out)
        return out

    def test_enumerate_instances(self):
        out = self.ok("ei", self.base + "qor/qorov13:QORVEX_OrvaneHBA")
        self.assertEqual(out.count('Name="C'), 2, out)
        out = self.ok("ei", self.base + "qor/qorov13:QORVEX_PravixCommandService")
        self.assertEqual([l.split("LibType=")[1] for l in out.splitlines() if "LibType=" in l],
                         ["0", "1", "2", "4"])

    def test_get_class(self):
        out = self.ok("gc", self.base + "root/cimv2:CIM_ManagedElement")
        self.assertIn("ElementName", out)
        self.ok("gc", self.base + "qor/qorov13:QORVEX_PravixCommandService")

    def test_create_and_delete_an_instance(self):
        self.ok("ci", self.base + "root/interop:" + HANDLER,
                'SystemCreationClassName="OMC_UnitaryComputerSystem",'
                'CreationClassName="CIM_IndicationHandlerCIMXML",Name="H1",'
                'Destination="http://127.0.0.1:5990/test"')
        self.assertIn('Name="H1"', self.ok("ein", self.base +
                                             "root/interop:CIM_IndicationHandlerCIMXML"))
        self.ok("di", self.base + "root/interop:" + HANDLER)
        rc, out = self.run_wbemcli("di", self.base + "root/interop:" + HANDLER)
        self.assertNotEqual(rc, 0)
        self.assertIn("CIM_ERR_NOT_FOUND", out)

    def test_call_methods(self):
        out = self.ok("cm", self.base + 'root/cimv2:VMware_UserAuthorizationService.'
                      'CreationClassName="VMware_UserAuthorizationService",Name="auth"',
                      "CheckPermissions.User=admin")
        self.assertIn("CheckPermissions: 5", out)
        image = bytes([1, 2]) + bytes(30)
        out = self.ok("cm", self.base + 'qor/qorov13:QORVEX_PravixCommandService.Name="svc0"',
                      "InvokeCommandEx.cmd=" + base64.b64encode(image).decode())
        self.assertIn("InvokeCommandEx: 0", out)
        self.assertIn("ReturnCode (uint32): 0", out)
        answer = out.split("cmd (string): ")[1].split()[0]
        self.assertEqual(base64.b64decode(answer), image, "32-byte header, empty body")
        logged = self.sim.requests(method="InvokeCommandEx")[-1]
        self.assertEqual(logged["headers"]["CIMObject"].count("%2F"), 1, "percent-encoded")

    def test_wrong_password(self):
        rc, out = self.run_wbemcli("ei", self.base.replace("secret", "wrong") +
                                   "qor/qorov13:QORVEX_OrvaneHBA")
        self.assertNotEqual(rc, 0)
        self.assertIn("username/password", out)


if __name__ == "__main__":
    unittest.main()
