# SPDX-License-Identifier: Apache-2.0
"""SLPv2 (RFC 2608) for the simulated hosts: the service-agent side a user agent talks to, and
optionally a directory agent.

Each simulated address answers from its own socket (UDP and TCP port 427 on that address), so
a reply comes from the host it describes, as it would from 250 real hosts. Multicast requests
(239.255.255.253, joined on the loopback interface) are read by one socket and answered by
every address not in the previous-responder list. This binds port 427 and multicasts: run it
only inside a network namespace of its own (tests/netns/run.sh).
"""

import fnmatch
import ipaddress
import selectors
import socket
import struct
import threading
import time

import scenario

SLP_PORT = 427
SLP_GROUP = "239.255.255.253"
MTU = 1400

SRVRQST, SRVRPLY, SRVREG, SRVDEREG, SRVACK, ATTRRQST, ATTRRPLY, DAADVERT = 1, 2, 3, 4, 5, 6, 7, 8
FUNCTION_NAMES = {1: "SrvRqst", 2: "SrvRply", 3: "SrvReg", 4: "SrvDeReg", 5: "SrvAck",
                  6: "AttrRqst", 7: "AttrRply", 8: "DAAdvert", 9: "SrvTypeRqst",
                  10: "SrvTypeRply", 11: "SAAdvert"}
FLAG_OVERFLOW, FLAG_FRESH, FLAG_MCAST = 0x8000, 0x4000, 0x2000
PARSE_ERROR, SCOPE_NOT_SUPPORTED, VER_NOT_SUPPORTED, MSG_NOT_SUPPORTED = 2, 4, 9, 14
LIFETIME = 65535
DA_TYPE = "service:directory-agent"


class SLPParseError(Exception):
    pass


class Reader:
    """Bounded reads over one message."""

    def __init__(self, data, pos=0):
        self.data, self.pos = data, pos

    def take(self, n):
        if n > len(self.data) - self.pos:
            raise SLPParseError("message ends inside a field")
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def u16(self):
        return struct.unpack(">H", self.take(2))[0]

    def string(self):
        return self.take(self.u16()).decode("utf-8", "replace")


def parse_header(data):
    """(function, flags, xid, lang, body Reader) of one SLPv2 message."""
    if len(data) < 14:
        raise SLPParseError("shorter than an SLPv2 header")
    version, function = data[0], data[1]
    length = int.from_bytes(data[2:5], "big")
    if version != 2:
        raise SLPParseError("version %d" % version)
    if length > len(data) or length < 14:
        raise SLPParseError("length field %d, datagram %d" % (length, len(data)))
    flags, = struct.unpack(">H", data[5:7])
    xid, = struct.unpack(">H", data[10:12])
    r = Reader(data[:length], 12)
    lang = r.string()
    return function, flags, xid, lang, r


def header(function, xid, lang, body, flags=0):
    lang_b = lang.encode("ascii", "replace")
    length = 14 + len(lang_b) + len(body)
    return (bytes([2, function]) + length.to_bytes(3, "big") + struct.pack(">H", flags) +
            b"\0\0\0" + struct.pack(">HH", xid, len(lang_b)) + lang_b + body)


def s16(text):
    b = text.encode("utf-8")
    return struct.pack(">H", len(b)) + b


def url_entry(url):
    return b"\0" + struct.pack(">H", LIFETIME) + s16(url) + b"\0"


def encode_srvrply(xid, lang, urls, error=0):
    body = struct.pack(">HH", error, len(urls)) + b"".join(url_entry(u) for u in urls)
    return header(SRVRPLY, xid, lang, body)


def encode_attrrply(xid, lang, attrs, error=0):
    return header(ATTRRPLY, xid, lang, struct.pack(">H", error) + s16(attrs) + b"\0")


def encode_daadvert(xid, lang, url, boot, scopes="DEFAULT", flags=0):
    body = (struct.pack(">HI", 0, boot) + s16(url) + s16(scopes) + s16("") + s16("") + b"\0")
    return header(DAADVERT, xid, lang, body, flags)


def encode_error(function, xid, lang, error):
    """An error reply of the function that answers `function`."""
    if function == SRVRQST:
        return encode_srvrply(xid, lang, [], error)
    if function == ATTRRQST:
        return encode_attrrply(xid, lang, "", error)
    return header(SRVACK, xid, lang, struct.pack(">H", error))


# ---------------------------------------------------------------- attributes and predicates

def split_attributes(text):
    """Top-level items of an attribute list: '(a=1,2),b' -> ['(a=1,2)', 'b']."""
    items, depth, cur = [], 0, ""
    for ch in text:
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth = max(0, depth - 1)
        if ch == "," and depth == 0:
            if cur:
                items.append(cur)
            cur = ""
        else:
            cur += ch
    if cur:
        items.append(cur)
    return items


def attribute_map(text):
    """{lower-case tag: [values]} of an attribute list (keywords map to [])."""
    out = {}
    for item in split_attributes(text):
        item = item.strip()
        if item.startswith("(") and item.endswith(")"):
            tag, _, values = item[1:-1].partition("=")
            out[tag.strip().lower()] = [v.strip() for v in values.split(",")]
        else:
            out[item.lower()] = []
    return out


def filter_tags(text, tags):
    """The items of an attribute list whose tag matches one of the tag-list patterns."""
    pats = [t.strip().lower() for t in tags.split(",") if t.strip()]
    if not pats:
        return text
    keep = []
    for item in split_attributes(text):
        tag = item.strip().strip("()").partition("=")[0].strip().lower()
        if any(fnmatch.fnmatchcase(tag, p) for p in pats):
            keep.append(item)
    return ",".join(keep)


def predicate_matches(pred, attrs):
    """RFC 2608 section 8.1 LDAPv3 search filter over an attribute map; SLPParseError when it
    cannot be read."""
    pred = pred.strip()
    if not pred:
        return True
    result, rest = _filter(pred, attrs)
    if rest.strip():
        raise SLPParseError("text after the predicate")
    return result


def _filter(s, attrs):
    s = s.lstrip()
    if not s.startswith("("):
        raise SLPParseError("predicate must start with (")
    s = s[1:].lstrip()
    if s[:1] in ("&", "|"):
        op, s = s[0], s[1:]
        results = []
        while s.lstrip().startswith("("):
            r, s = _filter(s, attrs)
            results.append(r)
        s = s.lstrip()
        if not s.startswith(")") or not results:
            raise SLPParseError("bad compound predicate")
        return (all(results) if op == "&" else any(results)), s[1:]
    if s[:1] == "!":
        r, s = _filter(s[1:], attrs)
        s = s.lstrip()
        if not s.startswith(")"):
            raise SLPParseError("bad ! predicate")
        return (not r), s[1:]
    end = s.find(")")
    if end < 0:
        raise SLPParseError("unterminated predicate")
    item, s = s[:end], s[end + 1:]
    for op in ("<=", ">=", "~=", "="):
        if op in item:
            tag, _, want = item.partition(op)
            break
    else:
        raise SLPParseError("no operator in %r" % item)
    values = attrs.get(tag.strip().lower())
    if values is None:
        return False, s
    want = want.strip().lower()
    if op == "=" and want == "*":
        return True, s
    for v in values:
        v = v.lower()
        if op in ("=", "~=") and fnmatch.fnmatchcase(v, want):
            return True, s
        try:
            if op == "<=" and int(v) <= int(want) or op == ">=" and int(v) >= int(want):
                return True, s
        except ValueError:
            if op == "<=" and v <= want or op == ">=" and v >= want:
                return True, s
    return False, s


# ---------------------------------------------------------------- what a host advertises

def advertisement(server):
    """(service URL, attribute list text) of one simulated server, from its configuration."""
    cfg = server.cfg
    slp = cfg["slp"]
    scheme = "https" if cfg["https"] else "http"
    host = "[%s]" % server.address if ":" in server.address else server.address
    # Listed by its name instead, as widely deployed servers register themselves.
    host = slp.get("host_name") or host
    template = slp.get("template_url") or "%s://%s:%d" % (scheme, host, server.port)
    url = slp.get("url") or "service:wbem:" + template
    if slp.get("attributes") is not None:
        return url, slp["attributes"]
    ns = cfg["namespaces"]
    namespaces = slp.get("namespace_attr") or "root/cimv2,%s" % ns["vendor"]
    interop = slp.get("interop_attr") or ns["interop"]
    attrs = ("(template-type=wbem),(template-version=1.0),(template-url-syntax=%s),"
             "(service-hi-name=%s),(service-id=hostsim:%s),(CommunicationMechanism=CIM-XML),"
             "(InteropSchemaNamespace=%s),(ProtocolVersion=1.0),(Namespace=%s),"
             "(RegisteredProfilesSupported=%s)%s" % (
                 template, cfg["name"], cfg["name"], interop, namespaces,
                 slp.get("registered_profiles", ""), slp.get("extra") or ""))
    return url, attrs


def _type_matches(requested, url):
    """service:wbem matches service:wbem:https://... (abstract and concrete type)."""
    req = requested.strip().lower()
    if not req:
        return False
    url = url.lower()
    concrete = url.split("://", 1)[0]
    return concrete == req or concrete.startswith(req + ":")


def _scopes_ok(scopes):
    names = [s.strip().lower() for s in scopes.split(",") if s.strip()]
    return not names or "default" in names


class Responder:
    """Answers for one address: the servers that live there (or, for the directory agent,
    every server it lists)."""

    def __init__(self, address, servers, is_da=False, da_options=None):
        self.address = address
        self.servers = servers
        self.is_da = is_da
        self.da_options = da_options or {}
        self.boot = int(time.time())

    def advertised(self, multicast=False):
        """What this agent lists; a multicast request only what it answers by multicast."""
        out = []
        for s in self.servers:
            slp = s.cfg["slp"]
            mode = slp.get("advertise", True)
            if not self.is_da and (slp.get("agent", True) is False or
                                   (multicast and slp.get("multicast", True) is False)):
                continue
            if mode is True or (self.is_da and mode == "da"):
                out.append(advertisement(s))
        return out

    def answer(self, data, multicast_group):
        """(reply bytes or None, log dict) for one request; multicast_group: it came to the
        group address (the multicast flag is what counts, as for real agents)."""
        function, flags, xid, lang, r = parse_header(data)
        mcast = bool(flags & FLAG_MCAST) or multicast_group
        info = {"function": FUNCTION_NAMES.get(function, str(function)), "xid": xid,
                "multicast": mcast}
        try:
            if function == SRVRQST:
                prlist, srvtype, scopes = r.string(), r.string(), r.string()
                predicate, _spi = r.string(), r.string()
                info.update(prlist=prlist, srvtype=srvtype, scopes=scopes, predicate=predicate)
                if self.address in [a.strip() for a in prlist.split(",")]:
                    return None, info
                if not _scopes_ok(scopes):
                    return (None if mcast else encode_srvrply(xid, lang, [], SCOPE_NOT_SUPPORTED)), info
                if srvtype.strip().lower() == DA_TYPE:
                    if not self.is_da:
                        return None, info
                    url = "service:directory-agent://%s" % self.address
                    return encode_daadvert(xid, lang, url, self.boot), info
                if self.is_da and mcast and not self.da_options.get("answer_multicast", False):
                    return None, info
                urls = []
                for url, attrs in self.advertised(mcast):
                    if _type_matches(srvtype, url) and predicate_matches(predicate,
                                                                         attribute_map(attrs)):
                        urls.append(url)
                info["urls"] = urls
                if not urls and mcast:
                    return None, info
                return encode_srvrply(xid, lang, urls), info
            if function == ATTRRQST:
                prlist, url, scopes, tags, _spi = (r.string(), r.string(), r.string(),
                                                   r.string(), r.string())
                info.update(prlist=prlist, url=url, scopes=scopes, tags=tags)
                if self.address in [a.strip() for a in prlist.split(",")]:
                    return None, info
                if not _scopes_ok(scopes):
                    return (None if mcast else encode_attrrply(xid, lang, "", SCOPE_NOT_SUPPORTED)), info
                if self.is_da and mcast and not self.da_options.get("answer_multicast", False):
                    return None, info
                lists = []
                for u, attrs in self.advertised(mcast):
                    if u.lower() == url.strip().lower() or (
                            "://" not in url and _type_matches(url, u)):
                        lists.append(filter_tags(attrs, tags))
                text = ",".join(a for a in lists if a)
                info["found"] = bool(lists)
                if not lists and mcast:
                    return None, info
                return encode_attrrply(xid, lang, text), info
        except SLPParseError as e:
            info["error"] = str(e)
            return (None if mcast else encode_error(function, xid, lang, PARSE_ERROR)), info
        info["error"] = "function not served"
        return (None if mcast else encode_error(function, xid, lang, MSG_NOT_SUPPORTED)), info


class SLPResponder:
    """Sockets and the loop that serves every responder."""

    def __init__(self, sim, da_options=None):
        self.sim = sim
        self.log = sim.log
        self.sel = selectors.DefaultSelector()
        self.stopping = threading.Event()
        by_addr = {}
        for s in sim.servers.values():
            by_addr.setdefault(s.address, []).append(s)
        # An address whose servers all have "agent": false has no SLP agent: port 427 stays
        # closed there, so requests to it meet port unreachable.
        by_addr = {a: ss for a, ss in by_addr.items()
                   if any(s.cfg["slp"].get("agent", True) is not False for s in ss)}
        self.responders = [Responder(a, ss) for a, ss in by_addr.items()]
        if da_options:
            addr = da_options.get("address", "127.0.0.1")
            if addr in by_addr:
                raise OSError("directory agent address %s is also a server address" % addr)
            self.responders.append(Responder(addr, list(sim.servers.values()), True, da_options))
        self.udp = {}
        self.sockets = []
        for resp in self.responders:
            u = self._socket(socket.SOCK_DGRAM, resp.address)
            self.udp[resp.address] = u
            self.sel.register(u, selectors.EVENT_READ, ("udp", resp))
            t = self._socket(socket.SOCK_STREAM, resp.address)
            t.listen(16)
            self.sel.register(t, selectors.EVENT_READ, ("tcp", resp))
        self.group = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.group.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.group.bind((SLP_GROUP, SLP_PORT))
        # The group is joined on loopback and on the interface of every IPv4 responder address
        # outside it (a test network's), so requests multicast on either are heard.
        joined = {"127.0.0.1"}
        for a in by_addr:
            if ":" not in a and not ipaddress.ip_address(a).is_loopback:
                joined.add(a)
        for a in sorted(joined):
            mreq = socket.inet_aton(SLP_GROUP) + socket.inet_aton(a)
            self.group.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
        self.sockets.append(self.group)
        self.sel.register(self.group, selectors.EVENT_READ, ("group", None))
        self.thread = threading.Thread(target=self._loop, daemon=True, name="slp")

    def _socket(self, kind, address):
        family = socket.AF_INET6 if ":" in address else socket.AF_INET
        s = socket.socket(family, kind)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((address, SLP_PORT))
        if kind == socket.SOCK_DGRAM and family == socket.AF_INET:
            out = address if not ipaddress.ip_address(address).is_loopback else "127.0.0.1"
            s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(out))
        self.sockets.append(s)
        return s

    def start(self):
        for resp in self.responders:
            if resp.is_da and resp.da_options.get("announce", True):
                # The unsolicited DAAdvert a directory agent multicasts when it starts.
                msg = encode_daadvert(0, "en", "service:directory-agent://%s" % resp.address,
                                      resp.boot, flags=FLAG_MCAST)
                try:
                    self.udp[resp.address].sendto(msg, (SLP_GROUP, SLP_PORT))
                except OSError:
                    pass
        self.thread.start()

    def stop(self):
        self.stopping.set()
        self.thread.join(2)
        for s in self.sockets:
            s.close()

    def _loop(self):
        while not self.stopping.is_set():
            for key, _ in self.sel.select(0.5):
                kind, resp = key.data
                try:
                    if kind == "tcp":
                        conn, peer = key.fileobj.accept()
                        threading.Thread(target=self._tcp, args=(conn, peer, resp),
                                         daemon=True).start()
                        continue
                    data, peer = key.fileobj.recvfrom(65536)
                except OSError:
                    continue
                if kind == "group":
                    self._multicast(data, peer)
                else:
                    self._unicast(data, peer, resp)

    def _log(self, info, peer, to, answered, transport):
        entry = {"event": "slp", "transport": transport, "from": "%s:%d" % peer[:2], "to": to,
                 "answered_by": answered}
        entry.update(info)
        self.log.write(entry)

    def _multicast(self, data, peer):
        answered, info = [], None
        for resp in self.responders:
            try:
                reply, info = resp.answer(data, True)
            except SLPParseError as e:
                info = {"error": str(e)}
                break
            if reply is not None:
                self._send_udp(resp, reply, peer)
                answered.append(resp.address)
        self._log(info or {}, peer, SLP_GROUP, answered, "udp")

    def _unicast(self, data, peer, resp):
        try:
            reply, info = resp.answer(data, False)
        except SLPParseError as e:
            reply, info = None, {"error": str(e)}
        if reply is not None:
            self._send_udp(resp, reply, peer)
        self._log(info, peer, resp.address, [resp.address] if reply else [], "udp")

    def _send_udp(self, resp, reply, peer):
        if not scenario.allowed_address(ipaddress.ip_address(peer[0])):
            return   # answers go to this machine, or to a test network, only
        if len(reply) > MTU:
            # Too big for one datagram: sent whole with OVERFLOW set, as real agents do; the
            # client may ask again over TCP.
            flags = struct.unpack(">H", reply[5:7])[0] | FLAG_OVERFLOW
            reply = reply[:5] + struct.pack(">H", flags) + reply[7:]
        try:
            self.udp[resp.address].sendto(reply, peer[:2])
        except OSError:
            pass

    def _tcp(self, conn, peer, resp):
        conn.settimeout(10)
        try:
            while True:
                head = _recv_exact(conn, 5)
                if head is None:
                    return
                length = int.from_bytes(head[2:5], "big")
                if length < 14 or length > 65536:
                    return
                rest = _recv_exact(conn, length - 5)
                if rest is None:
                    return
                try:
                    reply, info = resp.answer(head + rest, False)
                except SLPParseError as e:
                    reply, info = None, {"error": str(e)}
                self._log(info, peer, resp.address, [resp.address] if reply else [], "tcp")
                if reply is None:
                    return
                conn.sendall(reply)
        except OSError:
            pass
        finally:
            conn.close()


def _recv_exact(conn, n):
    buf = b""
    while len(buf) < n:
        part = conn.recv(n - len(buf))
        if not part:
            return None
        buf += part
    return buf
