#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Managed-host simulator: stands in for a remote host's CIM server (CIM-XML over HTTPS),
its SLP advertisement and its alert delivery, for tests, benchmarks and demos.

    python3 tools/hostsim/hostsim.py --scenario FILE --log FILE [--slp]

Prints one JSON line on standard output when ready (servers, their ports, the control port),
then serves until SIGTERM, SIGINT or POST /shutdown on the control port. See README.md.
"""

import argparse
import ipaddress
import json
import os
import shutil
import signal
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import cimserver  # noqa: E402
import control  # noqa: E402
import reqlog  # noqa: E402
import scenario  # noqa: E402


class Simulator:
    def __init__(self, args):
        self.args = args
        raw = scenario.load(args.scenario) if args.scenario else {}
        configs, self.options = scenario.build(raw)
        self.initial = {c["name"]: c for c in configs}
        self.log = reqlog.RequestLog(args.log)
        self.tmpdir = tempfile.mkdtemp(prefix="hostsim-")
        self._shared_tls = None
        self._addresses = sorted({c["address"] for c in configs})
        self.servers = {}
        for cfg in configs:
            self.servers[cfg["name"]] = cimserver.SimServer(
                cfg, self.log, self._tls_factory, self.options["alert"])
        self.control = None
        self.slp = None
        self.done = threading.Event()

    def _tls_factory(self, fresh=False):
        a = self.args
        if fresh:
            d = tempfile.mkdtemp(dir=self.tmpdir)
            cert, key = cimserver.make_certificate(self._addresses, d)
            return cimserver.TLSMaterial(cert, key, a.client_ca)
        if self._shared_tls is None:
            if a.cert:
                cert, key = a.cert, a.key
            else:
                cert, key = cimserver.make_certificate(self._addresses, self.tmpdir)
            self._shared_tls = cimserver.TLSMaterial(cert, key, a.client_ca)
        return self._shared_tls

    def describe(self, s):
        return {"name": s.name, "address": s.address, "port": s.port, "https": s.cfg["https"],
                "listening": s.listening, "connections": s.conn_serial,
                "open_connections": len(s.open_connections),
                "cert_sha256": s.tls.sha256 if s.tls else None}

    def reset_server(self, s):
        s.repo.reset()
        s.reconfigure(self.initial[s.name])

    def start(self):
        for s in self.servers.values():
            s.start()
        self.control = control.Control(self, self.args.control_port, self.args.control_address)
        self.control.start()
        if self.args.slp:
            import slp
            self.slp = slp.SLPResponder(self, self.options.get("directory_agent"))
            self.slp.start()
        ready = {"ready": True, "servers": [self.describe(s) for s in self.servers.values()],
                 "control_port": self.control.port, "slp": bool(self.slp), "pid": os.getpid()}
        sys.stdout.write(json.dumps(ready) + "\n")
        sys.stdout.flush()

    def shutdown(self):
        self.done.set()

    def close(self):
        for s in self.servers.values():
            s.stop()
        if self.slp:
            self.slp.stop()
        if self.control:
            self.control.stop()
        self.log.close()
        shutil.rmtree(self.tmpdir, ignore_errors=True)


def main(argv=None):
    p = argparse.ArgumentParser(description="Managed-host simulator (CIM-XML, SLP, alerts).")
    p.add_argument("--scenario", help="JSON scenario file (default: the built-in defaults)")
    p.add_argument("--log", help="request log, JSON lines (truncated at start)")
    p.add_argument("--slp", action="store_true",
                   help="answer SLP on UDP 427 (multicast: run only inside tests/netns/run.sh)")
    p.add_argument("--cert", help="server certificate (PEM); default: made at start")
    p.add_argument("--key", help="private key of --cert (PEM)")
    p.add_argument("--client-ca", help="ask clients for a certificate and check it against "
                                       "this CA file (not required)")
    p.add_argument("--control-port", type=int, default=0, help="control port (default: chosen)")
    p.add_argument("--control-address", default="127.0.0.1",
                   help="address of the control interface: loopback (default 127.0.0.1) or one "
                        "inside a --test-network, for a test that steers the simulator from "
                        "another member of the network")
    p.add_argument("--test-network", action="append", default=[], metavar="CIDR",
                   help="a private network inside test namespaces (tests/netns/bridged.sh) that "
                        "servers may bind to and alerts may be sent to, besides loopback")
    p.add_argument("--exit-on-stdin-eof", action="store_true",
                   help="stop when standard input closes (parent process gone)")
    args = p.parse_args(argv)
    if bool(args.cert) != bool(args.key):
        p.error("--cert and --key go together")
    for cidr in args.test_network:
        try:
            scenario.allow_test_network(cidr)
        except ValueError as e:
            p.error("--test-network: %s" % e)
    try:
        control_ok = scenario.allowed_address(ipaddress.ip_address(args.control_address))
    except ValueError:
        control_ok = False
    if not control_ok:
        p.error("--control-address: %s is neither loopback nor inside a --test-network"
                % args.control_address)
    if args.log:
        open(args.log, "w").close()
    try:
        sim = Simulator(args)
        sim.start()
    except (scenario.ScenarioError, OSError) as e:
        sys.stderr.write("hostsim: %s\n" % e)
        return 2
    except Exception as e:   # openssl failures and the like: one clear line
        sys.stderr.write("hostsim: cannot start: %s\n" % e)
        return 2

    # The handler runs on the main thread between two of its steps, possibly inside sim.done.wait
    # holding the event's own (not reentrant) lock: setting the event right here could wait for
    # that lock forever, so a thread of its own sets it.
    def stop(signum, frame):
        threading.Thread(target=sim.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    if args.exit_on_stdin_eof:
        # Reads the descriptor itself, not sys.stdin's buffered reader: a daemon thread still
        # blocked inside that reader holds its lock, and the interpreter's shutdown, which flushes
        # and closes the standard streams, would then abort the process ("could not acquire lock").
        def watch():
            while os.read(sys.stdin.fileno(), 4096):
                pass
            sim.shutdown()
        threading.Thread(target=watch, daemon=True).start()
    while not sim.done.wait(0.5):
        pass
    sim.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
