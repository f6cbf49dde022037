"""Alert delivery: CIM export requests (DSP0200 ExportIndication) carrying alert indications,
POSTed over plain HTTP to the Destination of every handler that a subscription binds.

Destinations are used only when they name a loopback address or one inside a test network
given with --test-network: the simulator never sends anywhere else.
"""

import http.client
import ipaddress
import socket
import threading
import time
import urllib.parse

import cimxml
import scenario
from cimxml import Instance, Property, Value

# Type and default value of each alert property, in the order they are sent.
ALERT_PROPERTIES = [
    ("EventID", "string", "113"),
    ("IndicationIdentifier", "string", None),   # prefix + sequence number
    ("IndicationTime", "datetime", None),       # now, UTC
    ("Locale", "uint8", 1),
    ("ArgType", "uint8", 2),
    ("ArgUnion", "uint8", [1, 0, 0, 0]),
    ("Description", "string", None),            # "hostsim alert <seq>"
    ("IndicationFilterName", "string", None),   # the subscription's filter name
    ("SystemName", "string", None),             # the server's system name
    ("NonPersistent", "boolean", False),
    ("CtrlId", "uint32", 0),
    ("PerceivedSeverity", "uint16", 2),
]
ALERT_TYPES = {n: t for n, t, _ in ALERT_PROPERTIES}
CONNECT_TIMEOUT = 10
ANSWER_TIMEOUT = 30
MAX_BURST = 1000000
MAX_CONNECTIONS = 256


class AlertError(Exception):
    pass


def cim_datetime(t=None):
    t = time.time() if t is None else t
    micro = int(round((t - int(t)) * 1e6)) % 1000000
    return time.strftime("%Y%m%d%H%M%S", time.gmtime(int(t))) + ".%06d+000" % micro


def loopback_destination(url):
    """(host, port, path) of an http:// URL on a loopback address or one inside a test network;
    AlertError otherwise."""
    parts = urllib.parse.urlsplit(url or "")
    if parts.scheme.lower() != "http":
        raise AlertError("destination %r is not an http:// URL" % url)
    host = parts.hostname or ""
    try:
        addr = ipaddress.ip_address(host)
    except ValueError:
        try:
            addr = ipaddress.ip_address(socket.gethostbyname(host))
        except (OSError, ValueError):
            raise AlertError("destination %r: host %r does not resolve" % (url, host))
    if not scenario.allowed_address(addr):
        raise AlertError("destination %r is not a loopback address; not sent" % url)
    try:
        port = parts.port or 80
    except ValueError:
        raise AlertError("destination %r has a bad port" % url)
    return str(addr), port, (parts.path or "/") + ("?" + parts.query if parts.query else "")


def build_instance(order, seq, filter_name, system_name, options):
    """The indication for one sequence number. order: "properties" (name -> plain JSON value or
    {"type", "value", "array"}), "types" (name -> CIM type), "omit" (names), "class"."""
    props = dict(order.get("properties") or {})
    types = order.get("types") or {}
    omit = {n.lower() for n in order.get("omit") or []}
    prefix = options["identifier_prefix"]
    width = int(options.get("sequence_width", 4))
    defaults = {"IndicationIdentifier": "%s%0*d" % (prefix, width, seq),
                "IndicationTime": cim_datetime(),
                "Description": "hostsim alert %d" % seq,
                "IndicationFilterName": filter_name or "",
                "SystemName": system_name}
    inst = Instance(order.get("class") or options["class"])
    names = [n for n, _, _ in ALERT_PROPERTIES] + [n for n in props if n not in ALERT_TYPES]
    for name in names:
        if name.lower() in omit:
            continue
        if name in props:
            given = props[name]
        elif name in defaults:
            given = defaults[name]
        else:
            given = next(d for n, _, d in ALERT_PROPERTIES if n == name)
        if isinstance(given, dict):
            t = given.get("type") or types.get(name) or ALERT_TYPES.get(name, "string")
            value = given.get("value")
            array = bool(given.get("array", isinstance(value, list)))
        else:
            t = types.get(name) or ALERT_TYPES.get(name, "string")
            value = given
            array = isinstance(value, list)
        if isinstance(value, str) and "{seq}" in value:
            value = value.replace("{seq}", str(seq))
        if t not in ("string", "datetime", "char16", "boolean") and isinstance(value, str):
            try:
                value = int(value, 0)
            except ValueError:
                t = "string"
        inst.properties.append(Property(name, Value(t, value, array)))
    return inst


def export_body(instance, message_id):
    return cimxml.export_request(str(message_id), instance).encode("utf-8")


def _headers(host, port, length):
    return {"Host": "%s:%d" % (host, port),
            "Content-Type": 'application/xml; charset="utf-8"',
            "Content-Length": str(length),
            "CIMProtocolVersion": "1.0",
            "CIMExport": "MethodRequest",
            "CIMExportMethod": "ExportIndication"}


class Destination:
    def __init__(self, url, filter_name, handler_name):
        self.url, self.filter_name, self.handler_name = url, filter_name, handler_name
        self.host, self.port, self.path = loopback_destination(url)


def destinations(server, order):
    """([Destination], [refusal texts]) for the server's subscriptions, or the explicit
    "destination" of order (AlertError when that one is not allowed). A subscription whose
    destination is not allowed is skipped and named in the refusals."""
    if order.get("destination"):
        return [Destination(order["destination"], order.get("filter_name"), None)], []
    out, refused = [], []
    want = order.get("handler")
    for filt, handler in server.repo.subscriptions():
        hname = handler.get("Name").value.value if handler.get("Name") else None
        if want is not None and hname != want:
            continue
        dest = handler.get("Destination")
        url = dest.value.value if dest is not None else None
        fname = filt.get("Name").value.value if filt is not None and filt.get("Name") else None
        try:
            out.append(Destination(url, fname, hname))
        except AlertError as e:
            refused.append(str(e))
    return out, refused


def send(server, order, log):
    """Sends one alert or a burst; returns the result for the control interface."""
    count = int(order.get("count", 1))
    conns = int(order.get("connections", 1))
    if count < 0 or count > MAX_BURST:
        raise AlertError("count must be between 0 and %d" % MAX_BURST)
    if conns < 1 or conns > MAX_CONNECTIONS:
        raise AlertError("connections must be between 1 and %d" % MAX_CONNECTIONS)
    first = int(order.get("first_sequence", 1))
    source = source_address(order.get("source"))
    targets, refused = destinations(server, order)
    result = {"server": server.name, "count": count, "connections": conns,
              "destinations": [t.url for t in targets], "refused": refused, "sent": 0, "ok": 0,
              "failed": 0, "statuses": {}, "cim_errors": {}, "errors": []}
    started = time.time()
    for t in targets:
        r = _burst(server, order, t, count, conns, first, source)
        result["sent"] += r["sent"]
        result["ok"] += r["ok"]
        result["failed"] += r["failed"]
        for k, v in r["statuses"].items():
            result["statuses"][k] = result["statuses"].get(k, 0) + v
        for k, v in r["cim_errors"].items():
            result["cim_errors"][k] = result["cim_errors"].get(k, 0) + v
        result["errors"] += r["errors"][:10]
    result["seconds"] = round(time.time() - started, 6)
    entry = {"server": server.name, "event": "alerts", "operation": "ExportIndication",
             "direction": "out", "count": count, "connections": conns,
             "destinations": result["destinations"], "refused": refused, "ok": result["ok"],
             "failed": result["failed"], "statuses": result["statuses"],
             "cim_errors": result["cim_errors"]}
    if source is not None:
        entry["source"] = source[0]
    if count == 1 and targets:
        entry["properties"] = [p.to_json() for p in build_instance(
            order, first, targets[0].filter_name, server.cfg["system_name"],
            server.alert_options).properties]
    log.write(entry)
    return result


def source_address(text):
    """(address, 0) to send from, for an order's "source" (None: the system's choice); the
    address must be one the simulator may use (loopback or a --test-network)."""
    if text is None:
        return None
    try:
        addr = ipaddress.ip_address(str(text))
    except ValueError:
        raise AlertError("source %r is not an IP address" % text)
    if not scenario.allowed_address(addr):
        raise AlertError("source %s is not a loopback address or in a --test-network" % addr)
    return (str(addr), 0)


def cim_error_code(body):
    """The CODE of the ERROR in an EXPMETHODRESPONSE answer, or None."""
    at = body.find(b"<ERROR ")
    if at < 0:
        return None
    code = body.find(b'CODE="', at)
    end = body.find(b'"', code + 6) if code >= 0 else -1
    return body[code + 6:end].decode("ascii", "replace") if end > 0 else "?"


def _burst(server, order, target, count, conns, first, source=None):
    lock = threading.Lock()
    state = {"next": first, "sent": 0, "ok": 0, "failed": 0, "statuses": {}, "cim_errors": {},
             "errors": []}
    last = first + count

    def take():
        with lock:
            if state["next"] >= last:
                return None
            seq = state["next"]
            state["next"] += 1
            return seq

    def record(status, error=None, cim_error=None):
        with lock:
            state["sent"] += 1
            if cim_error is not None:
                state["cim_errors"][cim_error] = state["cim_errors"].get(cim_error, 0) + 1
            key = str(status) if status is not None else "error"
            state["statuses"][key] = state["statuses"].get(key, 0) + 1
            if status == 200:
                state["ok"] += 1
            else:
                state["failed"] += 1
                if error and len(state["errors"]) < 10:
                    state["errors"].append(error)

    def worker():
        conn, reused = None, False
        while True:
            seq = take()
            if seq is None:
                break
            inst = build_instance(order, seq, target.filter_name, server.cfg["system_name"],
                                  server.alert_options)
            body = export_body(inst, 1000 + seq)
            while True:
                try:
                    if conn is None:
                        conn = http.client.HTTPConnection(target.host, target.port,
                                                          timeout=CONNECT_TIMEOUT,
                                                          source_address=source)
                        conn.connect()
                        conn.sock.settimeout(ANSWER_TIMEOUT)
                        conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                        reused = False
                    conn.request("POST", target.path, body,
                                 _headers(target.host, target.port, len(body)))
                    resp = conn.getresponse()
                    answer = resp.read()
                    record(resp.status, cim_error=cim_error_code(answer))
                    reused = True
                    if resp.will_close:
                        conn.close()
                        conn = None
                    break
                except (OSError, http.client.HTTPException) as e:
                    if conn is not None:
                        conn.close()
                    conn = None
                    # A kept-alive connection that the listener had closed while idle is
                    # retried once on a new connection; any other failure counts as failed.
                    if reused and isinstance(e, (http.client.RemoteDisconnected,
                                                 BrokenPipeError, ConnectionResetError)):
                        reused = False
                        continue
                    record(None, "%s: %s" % (type(e).__name__, e))
                    break
        if conn is not None:
            conn.close()

    threads = [threading.Thread(target=worker, daemon=True) for _ in range(min(conns, max(count, 1)))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return state
