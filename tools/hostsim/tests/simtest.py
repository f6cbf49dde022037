# SPDX-License-Identifier: Apache-2.0
"""Helpers for the simulator's self-tests: start hostsim as a subprocess with a scenario, talk
CIM-XML to it over one persistent HTTPS connection, drive its control interface, read its log."""

import base64
import http.client
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
HOSTSIM_DIR = os.path.dirname(HERE)
REPO = os.path.dirname(os.path.dirname(HOSTSIM_DIR))
SHARED_REF = os.path.join(os.path.dirname(REPO), "shared", "ref")
sys.path.insert(0, HOSTSIM_DIR)

START_TIMEOUT = 60


def ref_path(*parts):
    """A file of the shared reference data; skips the test when shared/ is absent."""
    path = os.path.join(SHARED_REF, *parts)
    if not os.path.exists(path):
        raise unittest.SkipTest("reference data not found at %s" % SHARED_REF)
    return path


def in_netns():
    return os.environ.get("CIMPLUGIN_IN_NETNS") == "1"


class Sim:
    """A running simulator. Use as a context manager."""

    def __init__(self, scenario=None, slp=False, extra_args=()):
        self.dir = tempfile.mkdtemp(prefix="hostsim-test-")
        self.scenario_path = os.path.join(self.dir, "scenario.json")
        self.log_path = os.path.join(self.dir, "log.jsonl")
        with open(self.scenario_path, "w") as f:
            json.dump(scenario or {}, f)
        args = [sys.executable, os.path.join(HOSTSIM_DIR, "hostsim.py"), "--scenario",
                self.scenario_path, "--log", self.log_path] + list(extra_args)
        if slp:
            args.append("--slp")
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     stdin=subprocess.DEVNULL)
        line = self.proc.stdout.readline()
        if not line:
            err = self.proc.stderr.read().decode(errors="replace")
            self.close()
            raise RuntimeError("hostsim did not start: %s" % err)
        self.ready = json.loads(line)
        self.servers = {s["name"]: s for s in self.ready["servers"]}
        self.control_port = self.ready["control_port"]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for stream in (self.proc.stdout, self.proc.stderr):
            if stream:
                stream.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def port(self, name=None):
        if name is None:
            name = next(iter(self.servers))
        return self.servers[name]["port"]

    def control(self, method, path, body=None):
        """(status, decoded JSON) of one control call."""
        conn = http.client.HTTPConnection("127.0.0.1", self.control_port, timeout=120)
        try:
            data = json.dumps(body).encode() if body is not None else None
            conn.request(method, path, data, {"Content-Type": "application/json"})
            resp = conn.getresponse()
            return resp.status, json.loads(resp.read() or b"{}")
        finally:
            conn.close()

    def ok(self, method, path, body=None):
        status, out = self.control(method, path, body)
        if status != 200:
            raise AssertionError("control %s %s: %d %s" % (method, path, status, out))
        return out

    def log(self):
        """Log entries from the file (flushed per line)."""
        with open(self.log_path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def wait_connections_ended(self, timeout=30):
        """Waits until no connection is being served, so that the end of each one a client has
        closed is in the log (the server sees a client's close only some time after it)."""
        deadline = time.monotonic() + timeout
        while True:
            servers = self.ok("GET", "/servers")["servers"]
            if all(s["open_connections"] == 0 for s in servers):
                return
            if time.monotonic() > deadline:
                raise AssertionError("connections still open: %s" % servers)
            time.sleep(0.01)

    def requests(self, **match):
        """Log entries of CIM requests whose fields equal the given values."""
        return [e for e in self.log() if "http_method" in e and
                all(e.get(k) == v for k, v in match.items())]

    def client(self, name=None, user="admin", password="secret"):
        server = self.servers[name or next(iter(self.servers))]
        return CimClient(server["address"], server["port"], user, password)


def ns_xml(ns):
    return "<LOCALNAMESPACEPATH>%s</LOCALNAMESPACEPATH>" % "".join(
        '<NAMESPACE NAME="%s"/>' % n for n in ns.split("/"))


def key_xml(name, value):
    return ('<KEYBINDING NAME="%s"><KEYVALUE VALUETYPE="string">%s</KEYVALUE></KEYBINDING>'
            % (name, value))


def instancename_xml(cls, keys):
    return '<INSTANCENAME CLASSNAME="%s">%s</INSTANCENAME>' % (
        cls, "".join(key_xml(k, v) for k, v in keys))


def prop_xml(name, type_, value):
    if isinstance(value, list):
        return '<PROPERTY.ARRAY NAME="%s" TYPE="%s"><VALUE.ARRAY>%s</VALUE.ARRAY></PROPERTY.ARRAY>' % (
            name, type_, "".join("<VALUE>%s</VALUE>" % v for v in value))
    return '<PROPERTY NAME="%s" TYPE="%s"><VALUE>%s</VALUE></PROPERTY>' % (name, type_, value)


class Answer:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body
        self.root = None
        if status == 200 and body:
            self.root = ET.fromstring(body)

    @property
    def error(self):
        """(code, description) of an ERROR answer, or None."""
        if self.root is None:
            return None
        e = self.root.find(".//ERROR")
        return None if e is None else (int(e.get("CODE")), e.get("DESCRIPTION"))

    def findall(self, path):
        return self.root.findall(path)

    def find(self, path):
        return self.root.find(path)


class CimClient:
    """CIM-XML over one persistent HTTPS connection (certificate not checked)."""

    def __init__(self, host, port, user, password, timeout=60):
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        self.ctx.check_hostname = False
        self.ctx.verify_mode = ssl.CERT_NONE
        self.host, self.port, self.timeout = host, port, timeout
        self.auth = "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()
        self.conn = None

    def close(self):
        if self.conn:
            self.conn.close()
            self.conn = None

    def post(self, body, headers):
        if self.conn is None:
            self.conn = http.client.HTTPSConnection(self.host, self.port, context=self.ctx,
                                                    timeout=self.timeout)
        h = {"Content-Type": 'application/xml; charset="utf-8"', "Authorization": self.auth}
        h.update(headers)
        h = {k: v for k, v in h.items() if v is not None}
        try:
            self.conn.request("POST", "/cimom", body, h)
            resp = self.conn.getresponse()
            data = resp.read()
        except (OSError, http.client.HTTPException):
            self.close()
            raise
        if resp.will_close:
            self.close()
        return Answer(resp.status, resp, data)

    def raw(self, inner, method, obj, headers=None):
        body = ('<?xml version="1.0" encoding="utf-8" ?><CIM CIMVERSION="2.0" DTDVERSION="2.0">'
                '<MESSAGE ID="1001" PROTOCOLVERSION="1.0"><SIMPLEREQ>%s</SIMPLEREQ></MESSAGE>'
                "</CIM>" % inner).encode()
        h = {"CIMOperation": "MethodCall", "CIMMethod": method, "CIMObject": obj}
        h.update(headers or {})
        return self.post(body, h)

    def imethod(self, name, ns, params=""):
        return self.raw('<IMETHODCALL NAME="%s">%s%s</IMETHODCALL>' % (name, ns_xml(ns), params),
                        name, ns)

    def get_class(self, ns, cls, local_only=True, qualifiers=False):
        return self.imethod("GetClass", ns,
                            '<IPARAMVALUE NAME="ClassName"><CLASSNAME NAME="%s"/></IPARAMVALUE>'
                            '<IPARAMVALUE NAME="LocalOnly"><VALUE>%s</VALUE></IPARAMVALUE>'
                            '<IPARAMVALUE NAME="IncludeQualifiers"><VALUE>%s</VALUE></IPARAMVALUE>'
                            % (cls, str(local_only).upper(), str(qualifiers).upper()))

    def enumerate(self, ns, cls, deep=True):
        return self.imethod("EnumerateInstances", ns,
                            '<IPARAMVALUE NAME="ClassName"><CLASSNAME NAME="%s"/></IPARAMVALUE>'
                            '<IPARAMVALUE NAME="DeepInheritance"><VALUE>%s</VALUE></IPARAMVALUE>'
                            % (cls, str(deep).upper()))

    def get_instance(self, ns, name_xml):
        return self.imethod("GetInstance", ns,
                            '<IPARAMVALUE NAME="InstanceName">%s</IPARAMVALUE>' % name_xml)

    def create(self, ns, cls, props_xml):
        return self.imethod("CreateInstance", ns,
                            '<IPARAMVALUE NAME="NewInstance"><INSTANCE CLASSNAME="%s">%s</INSTANCE>'
                            "</IPARAMVALUE>" % (cls, props_xml))

    def delete(self, ns, name_xml):
        return self.imethod("DeleteInstance", ns,
                            '<IPARAMVALUE NAME="InstanceName">%s</IPARAMVALUE>' % name_xml)

    def invoke(self, ns, cls, keys, method, params_xml):
        obj = "%s:%s.%s" % (ns, cls, ",".join('%s="%s"' % kv for kv in keys))
        inner = ('<METHODCALL NAME="%s"><LOCALINSTANCEPATH>%s%s</LOCALINSTANCEPATH>%s'
                 "</METHODCALL>" % (method, ns_xml(ns), instancename_xml(cls, keys), params_xml))
        return self.raw(inner, method, obj)


def instances(answer):
    """[(keys dict, {property: text or [texts]})] of an EnumerateInstances answer."""
    out = []
    for ni in answer.findall(".//VALUE.NAMEDINSTANCE"):
        keys = {kb.get("NAME"): (kb.findtext("KEYVALUE")) for kb in ni.find("INSTANCENAME")}
        props = {}
        for p in ni.find("INSTANCE"):
            if p.tag == "PROPERTY.ARRAY":
                va = p.find("VALUE.ARRAY")
                props[p.get("NAME")] = None if va is None else [v.text for v in va]
            else:
                props[p.get("NAME")] = p.findtext("VALUE")
        out.append((keys, props))
    return out

