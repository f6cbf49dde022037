# SPDX-License-Identifier: Apache-2.0
"""The control interface: plain HTTP with JSON bodies on 127.0.0.1, for tests to send alerts,
read back objects and the log, change the scenario at run time and reset state."""

import json
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import alerts
import scenario
from cimxml import CIMError, CIMXMLError

MAX_CONTROL_BODY = 16 * 1024 * 1024


class ControlError(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


class Control:
    def __init__(self, sim, port=0, address="127.0.0.1"):
        self.sim = sim          # the Simulator (hostsim.py)
        handler = type("Handler", (ControlHandler,), {"control": self})
        self.httpd = ThreadingHTTPServer((address, port), handler)
        self.httpd.daemon_threads = True
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True,
                                       name="control")

    def start(self):
        self.thread.start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()

    # ---------------------------------------------------------- helpers

    def pick(self, name, required=False):
        servers = self.sim.servers
        if name is None:
            if required and len(servers) != 1:
                raise ControlError(400, "name a server with ?server=NAME")
            return list(servers.values())
        if name not in servers:
            raise ControlError(404, "no server named %r" % name)
        return [servers[name]]

    # ---------------------------------------------------------- routes

    def route(self, method, path, query, body):
        q = {k: v[-1] for k, v in urllib.parse.parse_qs(query).items()}
        server = q.get("server") or (body.get("server") if isinstance(body, dict) else None)
        if method == "GET" and path == "/health":
            return {"ok": True}
        if method == "GET" and path == "/servers":
            return {"servers": [self.sim.describe(s) for s in self.sim.servers.values()]}
        if method == "GET" and path == "/objects":
            out = []
            for s in self.pick(server):
                for o in s.repo.objects(q.get("class"), q.get("namespace")):
                    o["server"] = s.name
                    out.append(o)
            return {"objects": out}
        if method == "POST" and path == "/objects":
            # An instance made as another client would make it with CreateInstance (another
            # console's command instance, say), in the server's own creation order.
            created = []
            for s in self.pick(server):
                try:
                    namespace, inst = s.repo.instance_from_json(body or {})
                    made = s.repo.create(namespace, inst)
                except (CIMError, ValueError, TypeError) as e:
                    raise ControlError(400, str(e))
                created.append({"server": s.name, "path": made.to_json(),
                                "path_text": made.to_text()})
            return {"created": created}
        if method == "DELETE" and path == "/objects":
            removed = 0
            for s in self.pick(server):
                with s.repo.lock:
                    for g, items in s.repo.dynamic.items():
                        keep = [(p, i) for p, i in items if q.get("class") and
                                i.classname.lower() != q["class"].lower()]
                        removed += len(items) - len(keep)
                        s.repo.dynamic[g] = keep
            return {"removed": removed}
        if method == "POST" and path == "/reset":
            for s in self.pick(server):
                self.sim.reset_server(s)
            if q.get("log") in ("1", "true", "yes"):
                self.sim.log.clear()
            return {"ok": True}
        if method == "GET" and path == "/scenario":
            return {"servers": [scenario.redacted(s.cfg) for s in self.pick(server)]}
        if method == "POST" and path == "/scenario":
            change = dict(body or {})
            change.pop("server", None)
            done = []
            for s in self.pick(server):
                try:
                    cfg = scenario.update(s.cfg, change)
                except scenario.ScenarioError as e:
                    raise ControlError(400, str(e))
                s.reconfigure(cfg)
                done.append(scenario.redacted(s.cfg))
            return {"servers": done}
        if path == "/faults" and method in ("POST", "DELETE"):
            if method == "DELETE":
                faults = None
            else:
                faults = body.get("faults") if isinstance(body, dict) and "faults" in body else body
                faults = faults if isinstance(faults, list) else [faults]
                for f in faults:
                    if isinstance(f, dict):
                        f.pop("server", None)
                    try:
                        scenario.check_fault(f)
                    except scenario.ScenarioError as e:
                        raise ControlError(400, str(e))
            for s in self.pick(server):
                cfg = dict(s.cfg)
                cfg["faults"] = [] if faults is None else list(cfg.get("faults") or []) + faults
                s.reconfigure(cfg)
            return {"ok": True}
        if method == "POST" and path == "/alerts":
            order = dict(body or {})
            order.pop("server", None)
            results = []
            for s in self.pick(server):
                try:
                    results.append(alerts.send(s, order, self.sim.log))
                except (alerts.AlertError, CIMXMLError, ValueError, TypeError) as e:
                    raise ControlError(400, str(e))
            total = {k: sum(r[k] for r in results) for k in ("sent", "ok", "failed")}
            total["results"] = results
            return total
        if method == "GET" and path == "/log":
            return {"entries": self.sim.log.entries(int(q.get("since", 0)))}
        if (method == "POST" and path == "/log/clear") or (method == "DELETE" and path == "/log"):
            self.sim.log.clear()
            return {"ok": True}
        if method == "POST" and path == "/cert":
            return {"servers": [{"name": s.name, "cert_sha256": s.new_certificate()}
                                for s in self.pick(server)]}
        if method == "POST" and path == "/restart":
            for s in self.pick(server):
                s.restart()
            return {"ok": True}
        if method == "POST" and path == "/shutdown":
            threading.Thread(target=self.sim.shutdown, daemon=True).start()
            return {"ok": True}
        raise ControlError(404, "no route %s %s" % (method, path))


class ControlHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    control = None

    def log_message(self, fmt, *args):
        pass

    def _handle(self):
        parts = urllib.parse.urlsplit(self.path)
        try:
            length = int(self.headers.get("Content-Length") or 0)
            if length < 0 or length > MAX_CONTROL_BODY:
                raise ControlError(413, "body too large")
            raw = self.rfile.read(length) if length else b""
            try:
                body = json.loads(raw) if raw.strip() else {}
            except ValueError as e:
                raise ControlError(400, "body is not JSON: %s" % e)
            status, out = 200, self.control.route(self.command, parts.path, parts.query, body)
        except ControlError as e:
            status, out = e.status, {"error": str(e)}
        data = json.dumps(out, default=str).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = do_DELETE = do_PUT = _handle
