# SPDX-License-Identifier: Apache-2.0
"""The CIM-XML server of one simulated host: HTTP/1.1 over TLS (or plain HTTP), persistent
connections, Basic authentication, DSP0200 header checks, the intrinsic and extrinsic
operations of the repository, fault injection and the request log."""

import base64
import hashlib
import os
import select
import socket
import ssl
import struct
import subprocess
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler

import cimxml
from cimxml import CIMError, CIMXMLError, ObjectPath, Value
from repository import Repository, cim_error, _is_subclass, ERR_NOT_SUPPORTED, ERR_INVALID_PARAMETER

MAX_BODY = 64 * 1024 * 1024          # largest request body accepted
# Seconds a request may take to arrive once it has begun, and an answer to be taken. How long an
# idle connection is kept is the scenario's connections.idle_timeout.
REQUEST_TIMEOUT = 300
# Seconds the TLS handshake waits for each of the client's flights. With TLS 1.3 the client's
# handshake ends before its last flight has reached the server, and its request follows at once:
# a handshake given up here while TCP still resends that flight loses a request the client has
# already sent, which it must not send again. A minute lets TCP resend it four times (its wait
# starts at 0.2 s, or 3 s after a lost SYN, and doubles), as the listener allows for a request.
HANDSHAKE_TIMEOUT = 60
OVERSIZED_DEFAULT = 80 * 1024 * 1024
# Faults that act on a connection, not on a request.
CONNECTION_FAULTS = {"refuse", "reset"}

INTRINSIC_DEFAULTS = {
    "GetClass": {"LocalOnly": True, "IncludeQualifiers": True, "IncludeClassOrigin": False},
    "EnumerateClasses": {"DeepInheritance": False, "LocalOnly": True, "IncludeQualifiers": True,
                         "IncludeClassOrigin": False},
    "EnumerateClassNames": {"DeepInheritance": False},
    "EnumerateInstances": {"LocalOnly": True, "DeepInheritance": True,
                           "IncludeQualifiers": False, "IncludeClassOrigin": False},
    "EnumerateInstanceNames": {},
    "GetInstance": {"LocalOnly": True, "IncludeQualifiers": False, "IncludeClassOrigin": False},
    "CreateInstance": {},
    "DeleteInstance": {},
}


def make_certificate(addresses, directory):
    """A self-signed certificate and key made with the openssl command; returns the paths."""
    cert = os.path.join(directory, "hostsim.cert.pem")
    key = os.path.join(directory, "hostsim.key.pem")
    san = ",".join(["DNS:localhost", "DNS:cimtest"] +
                   ["IP:%s" % a for a in sorted(set(addresses))[:500]])
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "30", "-subj", "/CN=hostsim", "-addext", "subjectAltName=" + san],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return cert, key


def fingerprint(cert_path):
    """SHA-256 of the certificate as the plug-in writes it in known_servers: sha256:AB:CD:..."""
    with open(cert_path, encoding="ascii") as f:
        der = ssl.PEM_cert_to_DER_cert(f.read())
    digest = hashlib.sha256(der).hexdigest().upper()
    return "sha256:" + ":".join(digest[i:i + 2] for i in range(0, len(digest), 2))


class TLSMaterial:
    """Certificate, key and the server-side context made from them; replaceable at run time."""

    def __init__(self, cert, key, client_ca=None, owned_dir=None):
        self.cert, self.key, self.client_ca, self.owned_dir = cert, key, client_ca, owned_dir
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        if client_ca:
            # A client certificate is asked for and checked against client_ca, but not required.
            ctx.verify_mode = ssl.CERT_OPTIONAL
            ctx.load_verify_locations(client_ca)
        self.context = ctx
        self.sha256 = fingerprint(cert)


class SimServer:
    """One simulated host: configuration, repository, listener and fault state."""

    def __init__(self, cfg, log, tls_factory, alert_options):
        self.cfg = cfg
        self.name = cfg["name"]
        self.address = cfg["address"]
        self.port = cfg["port"]
        self.log = log
        self.repo = Repository(self)
        self.tls = tls_factory() if cfg["https"] else None
        self.tls_factory = tls_factory
        self.alert_options = alert_options
        self._lsock = None
        self._lthread = None
        self._lock = threading.Lock()
        self.fault_hits = {}
        self.conn_serial = 0
        # Connections being served: serial -> handler.
        self.open_connections = {}
        self.stopping = threading.Event()

    # ---------------------------------------------------------- listening

    def refuses(self):
        return any(f.get("kind") == "refuse" for f in self.cfg.get("faults") or [])

    def start(self):
        if self.refuses():
            if not self.port:
                # Reserve a port now so that the port printed at start stays the server's.
                self._bind().close()
            return
        self.listen()

    def _bind(self):
        family = socket.AF_INET6 if ":" in self.address else socket.AF_INET
        s = socket.socket(family, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((self.address, self.port))
        self.port = s.getsockname()[1]
        return s

    def listen(self):
        with self._lock:
            if self._lsock is not None:
                return
            s = self._bind()
            s.listen(128)
            self._lsock = s
            self._lthread = threading.Thread(target=self._accept_loop, args=(s,), daemon=True,
                                             name="accept-%s" % self.name)
            self._lthread.start()

    def unlisten(self):
        with self._lock:
            s, self._lsock = self._lsock, None
        if s is not None:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    @property
    def listening(self):
        return self._lsock is not None

    def _accept_loop(self, s):
        while True:
            try:
                conn, peer = s.accept()
            except OSError:
                return
            with self._lock:
                self.conn_serial += 1
                serial = self.conn_serial
            threading.Thread(target=self._serve, args=(conn, peer, serial), daemon=True).start()

    def _serve(self, conn, peer, serial):
        if self.match_connection_fault() is not None:
            # Reset before the TLS handshake: the client has sent nothing of a request yet.
            self.log.write({"server": self.name, "event": "connection_reset",
                            "peer": "%s:%d" % peer[:2], "connection": serial})
            try:
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                conn.close()
            except OSError:
                pass
            return
        try:
            # Small TLS records (session tickets, then the answer) must not wait for the
            # client's delayed acknowledgement.
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            CimHandler(conn, peer, self, serial)
        except Exception:   # a broken connection ends only that connection
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def reconfigure(self, cfg):
        """A new configuration (validated by the caller); faults start counting anew."""
        with self._lock:
            self.cfg = cfg
            self.fault_hits = {}
        if self.refuses():
            # A host that is down: nothing listens, and what was open has ended.
            self.unlisten()
            self.end_connections()
        else:
            self.listen()

    def end_connections(self):
        """Ends every open connection at once, without a word; returns their handlers."""
        with self._lock:
            handlers = list(self.open_connections.values())
            # Under the lock, so that a connection's end line and the count given here agree.
            for h in handlers:
                h.end_reason = "restart"
        for h in handlers:
            try:
                h.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        return handlers

    def restart(self):
        """A restart of the host's CIM server: it stops listening, every open connection ends
        at once without a word (the kernel closes the sockets of a process that ends), the TLS
        sessions it issued are forgotten, and it listens again on the same port."""
        self.unlisten()
        handlers = self.end_connections()
        if self.tls is not None:
            self.tls = TLSMaterial(self.tls.cert, self.tls.key, self.tls.client_ca)
        self.log.write({"server": self.name, "event": "restart", "connections_ended": len(handlers)})
        if not self.refuses():
            self.listen()

    def new_certificate(self):
        """A new certificate, as a host's CIM server gets it: by a restart, which ends the
        connections open under the old one."""
        if self.cfg["https"]:
            self.tls = self.tls_factory(fresh=True)
        self.end_connections()
        return self.tls.sha256 if self.tls else None

    def stop(self):
        self.stopping.set()
        self.unlisten()

    # ---------------------------------------------------------- faults

    def match_fault(self, info):
        """The first fault whose criteria match the request (and whose skip/times allow it)."""
        return self._match(lambda f: f.get("kind") not in CONNECTION_FAULTS and _fault_matches(f, info))

    def match_connection_fault(self):
        """The first fault on a new connection itself (skip/times count connections)."""
        return self._match(lambda f: f.get("kind") == "reset")

    def _match(self, applies):
        with self._lock:
            faults = self.cfg.get("faults") or []
            for i, f in enumerate(faults):
                if not applies(f):
                    continue
                hits = self.fault_hits.get(i, 0)
                self.fault_hits[i] = hits + 1
                if hits < int(f.get("skip", 0)):
                    continue
                times = f.get("times")
                if times is not None and hits - int(f.get("skip", 0)) >= int(times):
                    continue
                return f
        return None


def _fault_matches(f, info):
    for key in ("operation", "method", "class", "namespace", "user"):
        want = f.get(key)
        if want is None:
            continue
        have = info.get(key)
        if have is None or str(have).strip("/").lower() != str(want).strip("/").lower():
            return False
    return True


def _reason(status):
    return {200: "OK", 400: "Bad Request", 401: "Unauthorized", 403: "Forbidden",
            404: "Not Found", 405: "Method Not Allowed", 406: "Not Acceptable",
            411: "Length Required", 413: "Payload Too Large", 500: "Internal Server Error",
            501: "Not Implemented", 503: "Service Unavailable"}.get(status, "Status")


class CimHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "hostsim/1.0"
    timeout = REQUEST_TIMEOUT

    def __init__(self, conn, peer, sim, serial):
        self.sim = sim
        self.serial = serial
        self.request_count = 0
        # Why the connection ended, when the server ended it (None: the client closed it).
        self.end_reason = None
        # The last answer was sent without "Connection: close", but the connection ends now.
        self.close_silently = False
        self.in_request = False
        self.idle_timed_out = False
        super().__init__(conn, peer, sim)

    def log_message(self, fmt, *args):
        pass

    def log_error(self, fmt, *args):
        if fmt.startswith("Request timed out") and not self.in_request:
            self.idle_timed_out = True

    def handle(self):
        """Requests one after the other until the client closes the connection, asks for its
        end, or the server ends it (idle limit, request limit, a fault, a restart); then one
        log line says how it ended."""
        with self.sim._lock:
            self.sim.open_connections[self.serial] = self
        try:
            self.close_connection = False
            while not self.close_connection:
                self.in_request = False
                # The idle limit counts until the request line and header have come.
                self.connection.settimeout(float(self.sim.cfg["connections"]["idle_timeout"]))
                self.handle_one_request()
                if self.idle_timed_out:
                    self.end_reason = "idle_timeout"
                elif self.close_silently:
                    self.close_connection = True
        finally:
            with self.sim._lock:
                if self.end_reason is None and self.raw_requestline and self.close_connection:
                    # The client asked for the end (Connection: close), or the request could not
                    # be read.
                    self.end_reason = "connection_close"
                entry = {"server": self.sim.name, "event": "connection_closed",
                         "connection": self.serial, "requests": self.request_count,
                         "by": "client" if self.end_reason is None else "server"}
                if self.end_reason is not None:
                    entry["reason"] = self.end_reason
                # Logged before the connection leaves the open ones: once GET /servers counts
                # none open, the end of every connection is in the log (a client's close reaches
                # this thread only some time after the client has gone on).
                self.sim.log.write(entry)
                self.sim.open_connections.pop(self.serial, None)
            if self.end_reason is not None:
                # Without a word: no TLS close, only the end of the TCP stream.
                try:
                    self.connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def setup(self):
        if self.sim.tls is not None:
            self.request.settimeout(HANDSHAKE_TIMEOUT)
            try:
                self.request = self.sim.tls.context.wrap_socket(self.request, server_side=True)
            except (ssl.SSLError, OSError) as e:
                self.sim.log.write({"server": self.sim.name, "event": "tls_handshake_failed",
                                    "peer": "%s:%d" % self.client_address[:2],
                                    "connection": self.serial, "error": str(e)})
                raise
        super().setup()

    # ---------------------------------------------------------- raw output

    def _head(self, status, headers, length=None, chunked=False):
        lines = ["HTTP/1.1 %d %s" % (status, _reason(status))]
        lines.append("Server: hostsim/1.0")
        for k, v in headers:
            lines.append("%s: %s" % (k, v))
        if chunked:
            lines.append("Transfer-Encoding: chunked")
        elif length is not None:
            lines.append("Content-Length: %d" % length)
        if self.close_connection:
            lines.append("Connection: close")
        elif not self.close_silently and self.sim.cfg["connections"]["keep_alive_header"]:
            conns = self.sim.cfg["connections"]
            value = "timeout=%d" % int(conns["idle_timeout"])
            if conns["max_requests"] is not None:
                value += ", max=%d" % max(0, conns["max_requests"] - self.request_count)
            lines.append("Keep-Alive: " + value)
        return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")

    def _send(self, status, headers=(), body=b"", entry=None):
        """Writes one answer; entry, when given, is logged first, so that a client that has
        read the answer finds its log line."""
        if entry is not None:
            entry["status"] = status
            self.sim.log.write(entry)
        self.wfile.write(self._head(status, headers, len(body)) + body)
        self.wfile.flush()

    def _abort(self):
        """Ends the connection at once, without a TLS close."""
        self.close_connection = True
        self.end_reason = "fault"
        try:
            self.wfile.flush()
        except OSError:
            pass
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    # ---------------------------------------------------------- requests

    def do_GET(self):
        self._other_method()

    do_PUT = do_DELETE = do_HEAD = do_GET

    def _other_method(self):
        self.in_request = True
        self.connection.settimeout(REQUEST_TIMEOUT)
        self._read_body()
        self.close_connection = True
        self._send(405, [("Allow", "POST")], entry={
            "server": self.sim.name, "connection": self.serial, "http_method": self.command,
            "path": self.path})

    def _read_body(self):
        te = (self.headers.get("Transfer-Encoding") or "").lower()
        if "chunked" in te:
            out = bytearray()
            while True:
                line = self.rfile.readline(1024)
                size = int(line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                        pass
                    return bytes(out)
                if len(out) + size > MAX_BODY:
                    raise ValueError("request body too large")
                out += self.rfile.read(size)
                self.rfile.readline(16)
        length = self.headers.get("Content-Length")
        if length is None:
            return b""
        n = int(length)
        if n < 0 or n > MAX_BODY:
            raise ValueError("request body too large")
        return self.rfile.read(n)

    def _user(self):
        """(user or None, password ok?) from the Authorization header."""
        auth = self.headers.get("Authorization") or ""
        if not auth.lower().startswith("basic "):
            return None, False
        try:
            user, _, password = base64.b64decode(auth[6:].strip()).decode("utf-8").partition(":")
        except (ValueError, UnicodeDecodeError):
            return None, False
        u = self.sim.cfg["users"].get(user)
        return user, u is not None and u["password"] == password

    def do_POST(self):
        sim = self.sim
        self.in_request = True
        self.connection.settimeout(REQUEST_TIMEOUT)
        self.request_count += 1
        most = sim.cfg["connections"]["max_requests"]
        if most is not None and self.request_count >= most and not self.close_connection:
            self.end_reason = "max_requests"
            if sim.cfg["connections"]["close_silently"]:
                self.close_silently = True
            else:
                self.close_connection = True
        started = time.time()
        entry = {"server": sim.name, "connection": self.serial, "request": self.request_count,
                 "peer": "%s:%d" % self.client_address[:2], "http_method": "POST",
                 "tls_resumed": getattr(self.connection, "session_reused", None),
                 "path": self.path,
                 "headers": {k: self.headers.get(k) for k in (
                     "CIMOperation", "CIMMethod", "CIMObject", "CIMProtocolVersion",
                     "Content-Type") if self.headers.get(k) is not None}}
        try:
            body = self._read_body()
        except ValueError as e:
            self.close_connection = True
            entry["error"] = str(e)
            self._send(413 if "large" in str(e) else 400, entry=entry)
            return
        user, auth_ok = self._user()
        entry["user"] = user
        info = {"user": user, "operation": self.headers.get("CIMMethod")}
        req = None
        try:
            req = cimxml.parse_request(body)
            describe(req, info)
        except CIMXMLError as e:
            parse_error = e
        else:
            parse_error = None
        entry.update({k: v for k, v in info.items() if k not in ("user",)})
        if req is not None and req.kind == "method":
            entry["operation"] = "InvokeMethod"
            info["operation"] = "InvokeMethod"

        fault = sim.match_fault(info)
        if fault is not None:
            entry["fault"] = fault["kind"]
        if fault is not None and fault["kind"] == "unauthorized" or not auth_ok:
            entry["auth"] = "rejected" if user is not None else "missing"
            self._send(401, [("WWW-Authenticate", 'Basic realm="hostsim"')], entry=entry)
            return
        entry["auth"] = "ok"
        if fault is not None and self._pre_fault(fault, entry):
            return
        problem = parse_error and (400, parse_error.cim_error, str(parse_error))
        if problem is None and sim.cfg.get("strict_headers", True):
            problem = self._check_headers(req)
        if problem is not None:
            status, token, text = problem
            entry.update(http_error=token, error=text)
            self._send(status, [("CIMError", token)], entry=entry)
            return
        try:
            text = self._execute(req, entry, fault)
        except CIMError as e:
            entry["cim_error"] = e.code
            entry["cim_error_description"] = e.description
            text = self._error_text(req, e)
        except CIMXMLError as e:
            entry.update(http_error=e.cim_error, error=str(e))
            self._send(400, [("CIMError", e.cim_error)], entry=entry)
            return
        except Exception as e:   # a simulator bug answers 500 and shows in the log
            entry.update(error="%s: %s" % (type(e).__name__, e))
            self._send(500, entry=entry)
            return
        body = text.encode("utf-8")
        headers = [("Content-Type", 'application/xml; charset="utf-8"'),
                   ("CIMOperation", "MethodResponse")]
        entry["status"] = 200
        if fault is not None and self._post_fault(fault, headers, body, req, entry):
            return
        entry["elapsed"] = round(time.time() - started, 6)
        self._send(200, headers, body, entry)

    def _error_text(self, req, e):
        err = (e.code, e.description)
        if req.kind == "method":
            return cimxml.method_response(req.message_id, req.name, error=err)
        return cimxml.imethod_response(req.message_id, req.name, error=err)

    def _check_headers(self, req):
        """DSP0200 checks: (status, CIMError token, text) or None."""
        op = self.headers.get("CIMOperation")
        if req.kind == "export":
            return 400, "unsupported-operation", "export requests are not served here"
        if op is None or op.strip().lower() != "methodcall":
            return 400, "unsupported-operation", "CIMOperation must be MethodCall"
        ctype = (self.headers.get("Content-Type") or "").split(";")[0].strip().lower()
        if ctype not in ("application/xml", "text/xml"):
            return 406, "header-mismatch", "Content-Type must be application/xml or text/xml"
        method = self.headers.get("CIMMethod")
        if method is None or urllib.parse.unquote(method).strip().lower() != req.name.lower():
            return 400, "header-mismatch", "CIMMethod does not name the method in the body"
        obj = self.headers.get("CIMObject")
        if obj is None:
            return 400, "header-mismatch", "CIMObject header missing"
        obj = urllib.parse.unquote(obj).strip()
        ns = (req.namespace or "").strip("/").lower()
        if req.kind == "imethod":
            ok = obj.strip("/").lower() == ns
        else:
            head = obj.split(".", 1)[0].strip("/").lower()
            ok = head == "%s:%s" % (ns, req.target.classname.lower())
        if not ok:
            return 400, "header-mismatch", "CIMObject %r does not match the request" % obj
        version = self.headers.get("CIMProtocolVersion")
        if version is not None and not version.strip().startswith("1."):
            return 501, "unsupported-protocol-version", "CIMProtocolVersion %s" % version
        return None

    # ---------------------------------------------------------- faults

    def _pre_fault(self, fault, entry):
        """Faults that replace the answer; True when the request is done with."""
        kind = fault["kind"]
        sim = self.sim
        if kind in ("stall", "delay"):
            seconds = fault.get("seconds")
            if seconds is None and kind == "stall":
                entry["status"] = None
                sim.log.write(entry)
                self._hold()
                return True
            self._wait(float(seconds or 0))
            return False
        if kind == "close":
            entry["status"] = None
            sim.log.write(entry)
            self._abort()
            return True
        if kind == "http_status":
            status = int(fault.get("status", 500))
            headers = [("CIMError", fault["cim_error_header"])] if fault.get(
                "cim_error_header") else []
            self._send(status, headers, entry=entry)
            return True
        if kind == "malformed":
            text = fault.get("body") or (
                '<?xml version="1.0" encoding="utf-8" ?>\n<CIM CIMVERSION="2.0" DTDVERSION="2.0">'
                '<MESSAGE ID="%s" PROTOCOLVERSION="1.0"><SIMPLERSP><IMETHODRESPONSE NAME="%s">'
                "<IRETURNVALUE><CLASS NAME=\"Broken\"></IRETURNVALUE></SIMPLERSP>" % (
                    entry.get("message_id", ""), entry.get("operation") or ""))
            self._send(200, [("Content-Type", 'application/xml; charset="utf-8"'),
                             ("CIMOperation", "MethodResponse")], text.encode("utf-8"), entry)
            return True
        if kind == "oversized":
            entry["status"] = 200
            sim.log.write(entry)
            self._oversized(fault, entry)
            return True
        return False

    def _post_fault(self, fault, headers, body, req, entry):
        """Faults that spoil a computed answer; True when the request is done with."""
        kind = fault["kind"]
        if kind == "drop":
            head = self._head(200, headers, len(body))
            cut = fault.get("after_bytes")
            cut = len(head) + len(body) // 2 if cut is None else int(cut)
            entry["sent_bytes"] = min(cut, len(head) + len(body))
            self.sim.log.write(entry)
            self.wfile.write((head + body)[:cut])
            self._abort()
            return True
        if kind == "truncated":
            missing = int(fault.get("missing_bytes", 100))
            entry["declared_length"] = len(body) + missing
            self.sim.log.write(entry)
            self.wfile.write(self._head(200, headers, len(body) + missing) + body)
            self._abort()
            return True
        return False

    def _execute(self, req, entry, fault):
        if fault is not None and fault["kind"] == "cim_error":
            raise CIMError(int(fault.get("code", 1)), fault.get("description",
                                                                 "injected failure"))
        return execute(self.sim.repo, req, entry)

    def _wait(self, seconds):
        self.sim.stopping.wait(seconds)

    def _hold(self):
        """Never answer: keep the connection until the client closes it or we stop."""
        self.close_connection = True
        sock = self.connection
        while not self.sim.stopping.is_set():
            try:
                r, _, _ = select.select([sock], [], [], 0.5)
                if r and not sock.recv(65536):
                    return
            except (OSError, ValueError, ssl.SSLError):
                return

    def _oversized(self, fault, entry):
        size = int(fault.get("bytes", OVERSIZED_DEFAULT))
        chunked = bool(fault.get("chunked", False))
        start = ('<?xml version="1.0" encoding="utf-8" ?>\n<CIM CIMVERSION="2.0" DTDVERSION="2.0">'
                 '<MESSAGE ID="%s" PROTOCOLVERSION="1.0"><SIMPLERSP><IMETHODRESPONSE NAME="%s">'
                 '<IRETURNVALUE><INSTANCE CLASSNAME="Padding"><PROPERTY NAME="Pad" TYPE="string">'
                 "<VALUE>" % (cimxml.attr(entry.get("message_id", "")),
                              cimxml.attr(entry.get("operation") or ""))).encode()
        end = (b"</VALUE></PROPERTY></INSTANCE></IRETURNVALUE></IMETHODRESPONSE></SIMPLERSP>"
               b"</MESSAGE></CIM>\n")
        pad = max(0, size - len(start) - len(end))
        headers = [("Content-Type", 'application/xml; charset="utf-8"'),
                   ("CIMOperation", "MethodResponse")]
        self.close_connection = True
        w = self.wfile
        try:
            w.write(self._head(200, headers, len(start) + pad + len(end), chunked))
            block = b"A" * 65536
            parts = [start]
            left = pad
            while left > 0:
                parts.append(block[:min(left, len(block))])
                left -= len(parts[-1])
                if len(parts) >= 16 or left == 0:
                    self._write_parts(parts, chunked)
                    parts = []
            parts.append(end)
            self._write_parts(parts, chunked)
            if chunked:
                w.write(b"0\r\n\r\n")
            w.flush()
        except OSError:
            pass

    def _write_parts(self, parts, chunked):
        data = b"".join(parts)
        if chunked:
            data = b"%x\r\n" % len(data) + data + b"\r\n"
        self.wfile.write(data)


# ------------------------------------------------------------------ operations

def _flag(req, name, defaults, sent):
    p = req.param(name)
    if p is None:
        return defaults.get(name)
    sent[name] = cimxml.parse_bool_param(p[1], defaults.get(name))
    return sent[name]


def _classname(req):
    p = req.param("ClassName")
    if p is None or p[1] is None:
        return None
    if p[1].tag != "CLASSNAME":
        raise CIMXMLError("ClassName holds <%s>" % p[1].tag)
    return p[1].get("NAME", "")


def _instancename(req):
    p = req.param("InstanceName")
    if p is None or p[1] is None:
        raise cim_error(ERR_INVALID_PARAMETER, "InstanceName is required")
    return cimxml.parse_path_element(p[1])


def _property_list(req):
    p = req.param("PropertyList")
    if p is None or p[1] is None:
        return None
    v = cimxml.parse_value_element(p[1], "string")
    return list(v.value) if v.array else [v.value]


def describe(req, info):
    """Fills the log fields that can be known before the request runs."""
    info["message_id"] = req.message_id
    info["namespace"] = req.namespace
    if req.kind == "imethod":
        info["operation"] = req.name
        try:
            cn = _classname(req)
            if cn is not None:
                info["class"] = cn
            p = req.param("InstanceName")
            if p is not None and p[1] is not None:
                path = cimxml.parse_path_element(p[1])
                info["class"] = path.classname
                info["instance_path"] = path.to_json()
            p = req.param("NewInstance")
            if p is not None and p[1] is not None and p[1].tag == "INSTANCE":
                inst = cimxml.parse_instance(p[1])
                info["class"] = inst.classname
                info["properties"] = [x.to_json() for x in inst.properties]
        except CIMXMLError:
            pass
    elif req.kind == "method":
        info["method"] = req.name
        info["class"] = req.target.classname
        info["instance_path"] = req.target.to_json()
    else:
        info["operation"] = req.name


def execute(repo, req, entry):
    """Runs one request against the repository; returns the answer text. Raises CIMError for
    an answer that is a CIM error."""
    mid = req.message_id
    if req.kind == "method":
        method, parsed, ret, out, note = _invoke(repo, req, entry)
        entry["return_value"] = ret.to_json()
        entry["out_params"] = [dict(name=n, **v.to_json()) for n, v in out]
        if note is not None:
            entry["image"] = note
        return cimxml.method_response(mid, req.name, ret, out)
    name = req.name
    if name not in INTRINSIC_DEFAULTS:
        raise cim_error(ERR_NOT_SUPPORTED, "operation %s" % name)
    defaults = INTRINSIC_DEFAULTS[name]
    sent = {}
    flags = {k: _flag(req, k, defaults, sent) for k in defaults}
    if flags:
        entry["flags"] = flags
        entry["flags_sent"] = sent
    plist = _property_list(req)
    if req.param("PropertyList") is not None:
        entry["property_list"] = plist
    ns = req.namespace
    if name == "GetClass":
        cn = _classname(req)
        cls = repo.find_class(ns, cn)
        if cls is None:
            raise cim_error(6, "class %s" % cn)
        text = repo.class_xml(cls, flags["LocalOnly"], flags["IncludeQualifiers"],
                              flags["IncludeClassOrigin"], plist)
        return cimxml.imethod_response(mid, name, text)
    if name in ("EnumerateClassNames", "EnumerateClasses"):
        cn = _classname(req)
        classes = repo.classes_in(ns)
        if cn:
            if repo.find_class(ns, cn) is None:
                raise cim_error(5, cn)
        if flags["DeepInheritance"]:
            picked = [c for c in classes if cn is None or (
                _is_subclass(c.name, cn) and c.name.lower() != cn.lower())]
        else:
            picked = [c for c in classes if (c.superclass or "").lower() == (cn or "").lower()]
        if name == "EnumerateClassNames":
            text = "".join('<CLASSNAME NAME="%s"></CLASSNAME>' % cimxml.attr(c.name)
                           for c in picked)
        else:
            text = "".join(repo.class_xml(c, flags["LocalOnly"], flags["IncludeQualifiers"],
                                          flags["IncludeClassOrigin"], None) for c in picked)
        return cimxml.imethod_response(mid, name, text)
    if name in ("EnumerateInstances", "EnumerateInstanceNames"):
        cn = _classname(req)
        if not cn:
            raise cim_error(ERR_INVALID_PARAMETER, "ClassName is required")
        found = repo.enumerate(ns, cn, flags.get("DeepInheritance", True))
        entry["returned"] = len(found)
        if name == "EnumerateInstanceNames":
            return cimxml.imethod_response(mid, name, "".join(
                cimxml.write_instancename(p) for p, _ in found))
        origin = flags["IncludeClassOrigin"]
        return cimxml.imethod_response(mid, name, "".join(
            "<VALUE.NAMEDINSTANCE>%s%s</VALUE.NAMEDINSTANCE>" % (
                cimxml.write_instancename(p),
                cimxml.write_instance(repo.with_origin(i) if origin else i, origin, plist))
            for p, i in found))
    if name == "GetInstance":
        path = _instancename(req)
        _, inst = repo.find_instance(ns, path)
        origin = flags["IncludeClassOrigin"]
        return cimxml.imethod_response(mid, name, cimxml.write_instance(
            repo.with_origin(inst) if origin else inst, origin, plist))
    if name == "CreateInstance":
        p = req.param("NewInstance")
        if p is None or p[1] is None or p[1].tag != "INSTANCE":
            raise cim_error(ERR_INVALID_PARAMETER, "NewInstance is required")
        path = repo.create(ns, cimxml.parse_instance(p[1]))
        entry["created"] = path.to_json()
        if path.classname == "QORVEX_PravixCmd" and repo.cfg["pravix_cmd"].get(
                "created_path") == "no_keys":
            # A server that names the class of the new instance but not its keys.
            path = ObjectPath(path.classname, [], path.namespace)
        return cimxml.imethod_response(mid, name, cimxml.write_instancename(path))
    if name == "DeleteInstance":
        repo.delete(ns, _instancename(req))
        return cimxml.imethod_response(mid, name, None,
                                       empty_ireturn=repo.cfg.get("delete_answer") == "empty")
    raise cim_error(ERR_NOT_SUPPORTED, "operation %s" % name)


def _invoke(repo, req, entry):
    try:
        method, parsed, ret, out, note = repo.invoke(req.namespace, req.target, req.name,
                                                     req.params)
    except CIMError:
        try:
            entry["params"] = [dict(name=n, **v.to_json()) for n, v in
                               repo.parse_params(None, req.params)]
        except CIMXMLError:
            pass
        raise
    entry["params"] = [dict(name=n, **v.to_json()) for n, v in parsed]
    return method, parsed, ret, out, note


