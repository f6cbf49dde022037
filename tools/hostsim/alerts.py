# SPDX-License-Identifier: Apache-2.0
"""Alert delivery: CIM export requests (DSP0200 ExportIndication) carrying alert indications,
POSTed to the Destination of every handler that a subscription binds: over plain HTTP to an
http:// destination, over TLS to an https:// one, presenting the server's own certificate (the one
a console pins for it), another one, or none.

Destinations are used only when they name a loopback address or one inside a test network
given with --test-network: the simulator never sends anywhere else.
"""

import http.client
import ipaddress
import os
import select
import socket
import ssl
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
    ("SequenceContext", "string", None),        # per server, fixed for the run
    ("SequenceNumber", "sint64", None),         # per server and destination, from 0
]
ALERT_TYPES = {n: t for n, t, _ in ALERT_PROPERTIES}
SEQUENCE_PROPERTIES = ("SequenceContext", "SequenceNumber")
CONNECT_TIMEOUT = 10
ANSWER_TIMEOUT = 30
MAX_BURST = 1000000
MAX_CONNECTIONS = 256
MAX_RETRIES = 100

# The sequence identifier (DSP1054 indication delivery): a context that names the server and this
# run (a restarted simulator is a restarted server), and a number per destination that each new
# alert takes and a retried delivery keeps.
RUN_ID = "%x.%d" % (int(time.time() * 1000), os.getpid())
_numbers = {}
_numbers_lock = threading.Lock()


def sequence_context(server_name):
    return "hostsim:%s:%s" % (server_name, RUN_ID)


def next_sequence_number(server_name, url):
    with _numbers_lock:
        key = (server_name, url)
        number = _numbers.get(key, 0)
        _numbers[key] = number + 1
        return number


class AlertError(Exception):
    pass


def cim_datetime(t=None):
    t = time.time() if t is None else t
    micro = int(round((t - int(t)) * 1e6)) % 1000000
    return time.strftime("%Y%m%d%H%M%S", time.gmtime(int(t))) + ".%06d+000" % micro


def loopback_destination(url):
    """(host, port, path, tls) of an http:// or https:// URL on a loopback address or one inside
    a test network; AlertError otherwise."""
    parts = urllib.parse.urlsplit(url or "")
    if parts.scheme.lower() not in ("http", "https"):
        raise AlertError("destination %r is not an http:// or https:// URL" % url)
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
    tls = parts.scheme.lower() == "https"
    try:
        port = parts.port or (443 if tls else 80)
    except ValueError:
        raise AlertError("destination %r has a bad port" % url)
    return str(addr), port, (parts.path or "/") + ("?" + parts.query if parts.query else ""), tls


def build_instance(order, seq, filter_name, system_name, options, sequence=None):
    """The indication for one sequence number. order: "properties" (name -> plain JSON value or
    {"type", "value", "array"}), "types" (name -> CIM type), "omit" (names), "class". sequence:
    (SequenceContext, SequenceNumber), or None for an alert without them."""
    props = dict(order.get("properties") or {})
    types = order.get("types") or {}
    omit = {n.lower() for n in order.get("omit") or []}
    if sequence is None:
        omit |= {n.lower() for n in SEQUENCE_PROPERTIES if n not in props}
    prefix = options["identifier_prefix"]
    width = int(options.get("sequence_width", 4))
    defaults = {"IndicationIdentifier": "%s%0*d" % (prefix, width, seq),
                "IndicationTime": cim_datetime(),
                "Description": "hostsim alert %d" % seq,
                "IndicationFilterName": filter_name or "",
                "SystemName": system_name}
    if sequence is not None:
        defaults["SequenceContext"], defaults["SequenceNumber"] = sequence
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
        self.host, self.port, self.path, self.tls = loopback_destination(url)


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
    delivery = delivery_options(server.alert_options, order)
    targets, refused = destinations(server, order)
    tls_context = None
    if any(t.tls for t in targets):
        tls_context = client_tls_context(server, delivery["client_certificate"])
    result = {"server": server.name, "count": count, "connections": conns,
              "destinations": [t.url for t in targets], "refused": refused, "sent": 0, "ok": 0,
              "failed": 0, "attempts": 0, "retried": 0, "lost_answers": 0,
              "closed_unanswered": 0, "timed_out": 0, "statuses": {}, "retried_statuses": {},
              "cim_errors": {}, "errors": []}
    started = time.time()
    for t in targets:
        r = _burst(server, order, t, count, conns, first, source, delivery,
                   tls_context if t.tls else None)
        for k in ("sent", "ok", "failed", "attempts", "retried", "lost_answers",
                  "closed_unanswered", "timed_out"):
            result[k] += r[k]
        if "first_properties" in r:
            result.setdefault("first_properties", r["first_properties"])
        for k, v in r["statuses"].items():
            result["statuses"][k] = result["statuses"].get(k, 0) + v
        for k, v in r["retried_statuses"].items():
            result["retried_statuses"][k] = result["retried_statuses"].get(k, 0) + v
        for k, v in r["cim_errors"].items():
            result["cim_errors"][k] = result["cim_errors"].get(k, 0) + v
        result["errors"] += r["errors"][:10]
    result["seconds"] = round(time.time() - started, 6)
    entry = {"server": server.name, "event": "alerts", "operation": "ExportIndication",
             "direction": "out", "count": count, "connections": conns,
             "destinations": result["destinations"], "refused": refused, "ok": result["ok"],
             "failed": result["failed"], "statuses": result["statuses"],
             "retried_statuses": result["retried_statuses"],
             "cim_errors": result["cim_errors"], "attempts": result["attempts"],
             "retried": result["retried"], "lost_answers": result["lost_answers"],
             "closed_unanswered": result["closed_unanswered"], "timed_out": result["timed_out"]}
    if source is not None:
        entry["source"] = source[0]
    tls_targets = [t.url for t in targets if t.tls]
    if tls_targets:
        entry["tls"] = tls_targets
        entry["client_certificate"] = delivery["client_certificate"]
    if count == 1 and targets and "first_properties" in result:
        entry["properties"] = result["first_properties"]
    result.pop("first_properties", None)
    log.write(entry)
    return result


def delivery_options(options, order):
    """How alerts are delivered: the scenario's "alert" options, overridden by the order's.
    sequence_identifiers: carry SequenceContext and SequenceNumber; retry: further attempts after
    an attempt that got no answer or an HTTP error status, retry_interval seconds apart; connection_per_alert: a new
    connection for every attempt, closed after its answer (as many CIM servers deliver);
    lose_answers: the first attempt of the first N alerts of the burst sends its request, waits
    for the answer to start arriving, then closes without reading it, as if the answer had been
    lost on the way; answer_timeout, connect_timeout: seconds; client_certificate: what a TLS
    delivery presents, "own" (the server's own certificate), "other" (one made for the purpose,
    the same for the whole run) or "none"."""
    out = {}
    for key, default, kind in (("sequence_identifiers", True, bool), ("retry", 0, int),
                               ("retry_interval", 0.5, float), ("connection_per_alert", False, bool),
                               ("lose_answers", 0, int), ("answer_timeout", ANSWER_TIMEOUT, float),
                               ("connect_timeout", CONNECT_TIMEOUT, float)):
        value = order.get(key, options.get(key, default))
        try:
            out[key] = kind(value)
        except (TypeError, ValueError):
            raise AlertError("%s: %r is not a valid value" % (key, value))
    choice = order.get("client_certificate", options.get("client_certificate", "own"))
    if choice not in CLIENT_CERTIFICATES:
        raise AlertError("client_certificate: %r is not one of %s" % (choice, ", ".join(CLIENT_CERTIFICATES)))
    out["client_certificate"] = choice
    if not 0 <= out["retry"] <= MAX_RETRIES:
        raise AlertError("retry must be between 0 and %d" % MAX_RETRIES)
    if out["retry_interval"] < 0 or out["lose_answers"] < 0:
        raise AlertError("retry_interval and lose_answers must not be negative")
    if not (0 < out["answer_timeout"] <= 600 and 0 < out["connect_timeout"] <= 600):
        raise AlertError("answer_timeout and connect_timeout must be between 0 and 600 seconds")
    return out


CLIENT_CERTIFICATES = ("own", "other", "none")
_other_material = {}
_other_lock = threading.Lock()


def client_tls_context(server, choice):
    """The TLS context of deliveries to https:// destinations: TLS 1.2 or later, the listener's
    certificate not checked (a console's is self-signed), presenting the certificate chosen."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    material = None
    if choice == "own":
        material = server.tls
        if material is None:
            raise AlertError("client_certificate own: server %s has no certificate (https is off)"
                             % server.name)
    elif choice == "other":
        # Made once per run, so that every "other" delivery presents the same stranger.
        with _other_lock:
            if "material" not in _other_material:
                _other_material["material"] = server.tls_factory(fresh=True)
            material = _other_material["material"]
    if material is not None:
        ctx.load_cert_chain(material.cert, material.key)
    return ctx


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


class AnswerLost(Exception):
    """The sender dropped the answer unread (lose_answers)."""


CLOSED_BY_PEER = (http.client.RemoteDisconnected, BrokenPipeError, ConnectionResetError)


def _burst(server, order, target, count, conns, first, source, delivery, tls_context=None):
    lock = threading.Lock()
    state = {"next": first, "sent": 0, "ok": 0, "failed": 0, "attempts": 0, "retried": 0,
             "lost_answers": 0, "closed_unanswered": 0, "timed_out": 0,
             "lost_left": delivery["lose_answers"], "statuses": {}, "retried_statuses": {},
             "cim_errors": {}, "errors": []}
    last = first + count

    def take():
        with lock:
            if state["next"] >= last:
                return None
            seq = state["next"]
            state["next"] += 1
            lose = state["lost_left"] > 0
            if lose:
                state["lost_left"] -= 1
            return seq, lose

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

    def count_attempt(retry, error=None):
        with lock:
            state["attempts"] += 1
            state["retried"] += 1 if retry else 0
            if isinstance(error, AnswerLost):
                state["lost_answers"] += 1
            elif isinstance(error, socket.timeout):
                state["timed_out"] += 1
            elif isinstance(error, CLOSED_BY_PEER):
                # The listener closed the connection with no answer to this request.
                state["closed_unanswered"] += 1

    def open_connection():
        if tls_context is not None:
            conn = http.client.HTTPSConnection(target.host, target.port,
                                               timeout=delivery["connect_timeout"],
                                               source_address=source, context=tls_context)
        else:
            conn = http.client.HTTPConnection(target.host, target.port,
                                              timeout=delivery["connect_timeout"],
                                              source_address=source)
        conn.connect()
        conn.sock.settimeout(delivery["answer_timeout"])
        conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return conn

    def drop_answer(conn):
        # Waits until the listener has answered (so it has handled the request), then closes
        # without reading: to the sender the answer is lost.
        select.select([conn.sock], [], [], delivery["answer_timeout"])
        conn.close()
        raise AnswerLost("the answer was dropped unread")

    def worker():
        conn, reused = None, False
        while True:
            taken = take()
            if taken is None:
                break
            seq, lose = taken
            sequence = None
            if delivery["sequence_identifiers"]:
                sequence = (sequence_context(server.name), next_sequence_number(server.name, target.url))
            inst = build_instance(order, seq, target.filter_name, server.cfg["system_name"],
                                  server.alert_options, sequence)
            if seq == first:
                with lock:
                    state["first_properties"] = [p.to_json() for p in inst.properties]
            attempt = 0
            while True:
                started = time.time()
                # Each attempt is a request of its own (its own message ID) carrying the same
                # indication.
                body = export_body(inst, 1000 + seq + 1000000 * attempt)
                try:
                    if conn is None:
                        conn = open_connection()
                        reused = False
                    conn.request("POST", target.path, body,
                                 _headers(target.host, target.port, len(body)))
                    if lose and attempt == 0:
                        c, conn = conn, None
                        drop_answer(c)
                    resp = conn.getresponse()
                    answer = resp.read()
                    count_attempt(attempt > 0)
                    reused = True
                    if resp.will_close or delivery["connection_per_alert"]:
                        conn.close()
                        conn = None
                    # An HTTP error status says the alert was not delivered (a CIM error comes in
                    # a 200 answer, and counts as delivered): it is sent again, as after no answer.
                    if resp.status != 200 and attempt < delivery["retry"]:
                        with lock:
                            key = str(resp.status)
                            state["retried_statuses"][key] = state["retried_statuses"].get(key, 0) + 1
                        attempt += 1
                        time.sleep(delivery["retry_interval"])
                        continue
                    record(resp.status, cim_error=cim_error_code(answer))
                    break
                except (OSError, ssl.SSLError, http.client.HTTPException, AnswerLost) as e:
                    if conn is not None:
                        conn.close()
                    conn = None
                    # A kept-alive connection that the listener had closed while idle is
                    # retried once on a new connection, as a failure to connect.
                    if reused and isinstance(e, CLOSED_BY_PEER):
                        reused = False
                        continue
                    count_attempt(attempt > 0, e)
                    if attempt < delivery["retry"]:
                        attempt += 1
                        time.sleep(delivery["retry_interval"])
                        continue
                    record(None, "%s: %s (after %.1f s)" % (type(e).__name__, e, time.time() - started))
                    break
        if conn is not None:
            conn.close()

    threads = [threading.Thread(target=worker, daemon=True) for _ in range(min(conns, max(count, 1)))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    state.pop("lost_left")
    return state
