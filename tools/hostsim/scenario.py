# SPDX-License-Identifier: Apache-2.0
"""Scenario: the simulated hosts' configuration as plain JSON data, with a default for
everything so that a test's scenario names only what it changes.

A scenario is an object. Keys that configure a server (SERVER_DEFAULTS below) may stand at the
top level, where they apply to every server, or inside one entry of "servers", where they
apply to that server only. "generate" adds many similar servers. Nested objects are merged
key by key; lists and scalars replace.
"""

import copy
import ipaddress
import json

# Networks besides loopback that servers may bind to and alerts may go to: the private test
# networks of network namespaces a test made (tests/netns/bridged.sh), named with --test-network.
TEST_NETWORKS = []


def allow_test_network(cidr):
    """Adds a private network (for example "10.231.7.0/24") to TEST_NETWORKS; ValueError for a
    network that is not private or not a network."""
    net = ipaddress.ip_network(cidr, strict=False)
    if not net.is_private or net.is_loopback:
        raise ValueError("%s is not a private network" % cidr)
    TEST_NETWORKS.append(net)


def allowed_address(addr):
    """Whether the simulator may bind to or send to addr (an ipaddress address): loopback, or
    inside a test network."""
    if addr.is_loopback:
        return True
    if isinstance(addr, ipaddress.IPv6Address) and addr.ipv4_mapped is not None:
        return allowed_address(addr.ipv4_mapped)
    return any(addr.version == n.version and addr in n for n in TEST_NETWORKS)


SERVER_DEFAULTS = {
    "name": None,                   # default "host<N>" (N counted from 1)
    "address": "127.0.0.1",
    "port": 0,                      # 0: the system chooses
    "https": True,                  # False: plain HTTP (for large SLP fleets)
    "system_name": "hostsim",       # SystemName key the server gives to filters and handlers
    "users": {"admin": {"password": "secret", "permission": 5}},
    "namespaces": {"cimv2": "root/cimv2", "vendor": "qor/qorov13", "interop": "root/interop"},
    "auth_service": {"present": True, "instances": 1, "return_type": "uint16"},
    "command_service": {
        "present": True,            # class QORVEX_PravixCommandService exists
        "invoke_command_ex": True,  # its class lists method InvokeCommandEx
        "lib_types": [0, 1, 2, 4],  # one instance per entry, in this order
    },
    "invoke_command": {
        "return_value": 0,          # uint32 return value of InvokeCommand
        "return_code": 0,           # "ReturnCode" set on the command instance
        "return_code_type": "uint32",
        "omit_return_code": False,
        "omit_pdata": False,
        "pdata_hex": None,          # fixed "PData" answer instead of the request XOR 0xFF
    },
    "invoke_command_ex": {
        "return_value": 0,          # uint32 return value
        "return_value_type": "uint32",
        "return_code": 0,           # out-parameter "ReturnCode"
        "omit_out_params": False,
        "omit_return_code": False,
        "omit_cmd": False,
        "answer_base64": None,      # fixed answer image (base64 text, sent as is)
        "answer_hex": None,         # fixed answer image (hex bytes, base64-encoded on the way out)
        "cmd_type": "string",       # CIM type of the "cmd" out-parameter
        "cmd_value": None,          # its value when cmd_type is not string
        "out_params": None,         # full list [{"name","type","value"}] instead of the above
    },
    "pravix_cmd": {
        "present": True,
        "unique_ids": True,
        "list_order": "oldest_first",   # "newest_first": command instances listed newest first
        "created_path": "keys",         # "no_keys": CreateInstance answers a path without keys
    },
    "orvane": ["C0", "C1"],         # null: class absent
    "ulvar": ["U0"],                # null: class absent
    "delete_answer": "none",        # "none": no IRETURNVALUE; "empty": <IRETURNVALUE></IRETURNVALUE>
    "strict_headers": True,         # check CIMOperation, CIMMethod, CIMObject, Content-Type
    "subscription_checks_refs": True,  # refuse a subscription whose filter or handler is missing
    "faults": [],
    # How long a connection lives on this server: closed without a word (no answer, no TLS
    # close) once idle_timeout seconds pass with no request; closed after its max_requests-th
    # answer (null: no limit), which says "Connection: close" unless close_silently; with
    # keep_alive_header every answer that keeps the connection says "Keep-Alive: timeout=T"
    # (T = idle_timeout) and, with max_requests, ", max=N" (the requests it still takes).
    "connections": {
        "idle_timeout": 300,
        "max_requests": None,
        "close_silently": False,
        "keep_alive_header": False,
    },
    "slp": {
        "advertise": True,
        "url": None,                # default service:wbem:https://ADDR:PORT
        "attributes": None,         # raw attribute list text instead of the generated one
        "registered_profiles": "DMTF:Profile Registration,QOR Support,SNIA:Server",
        "namespace_attr": None,     # default "root/cimv2,<vendor>,root/qorov12"
        "interop_attr": None,       # default the interop namespace
        "template_url": None,       # default https://ADDR:PORT (http:// when https is false)
        "extra": "",                # appended to the generated list, e.g. ",(x=1)"
        "host_name": None,          # list the server by this name instead of its address
        "multicast": True,          # False: its agent ignores multicast requests
        "agent": True,              # False: no SLP agent at its address (port 427 closed)
    },
}

TOP_LEVEL_ONLY = {"servers", "generate", "alert", "directory_agent"}

ALERT_DEFAULTS = {
    "class": "QORVEX_AlertIndication",
    "identifier_prefix": "QORVEX:hsim:0000:",   # 17 characters, then the sequence number
    "sequence_width": 4,
    "sequence_identifiers": True,   # SequenceContext and SequenceNumber on every alert
    "retry": 0,                     # further attempts at an alert whose answer did not come
    "retry_interval": 0.5,          # seconds between attempts
    "connection_per_alert": False,  # a new connection for every alert (else kept alive)
    "answer_timeout": 30,           # seconds an attempt waits for its answer
    "connect_timeout": 10,          # seconds an attempt waits for its connection
}

FAULT_KINDS = {"refuse", "stall", "delay", "drop", "malformed", "cim_error", "oversized",
               "truncated", "unauthorized", "http_status", "close", "reset"}


class ScenarioError(Exception):
    pass


def merge(base, over):
    """Deep merge of JSON objects: dicts key by key, anything else replaced (copied)."""
    out = copy.deepcopy(base)
    for k, v in over.items():
        if isinstance(v, dict) and isinstance(out.get(k), dict):
            out[k] = merge(out[k], v)
        else:
            out[k] = copy.deepcopy(v)
    return out


def _normalise(cfg):
    users = {}
    for name, u in (cfg.get("users") or {}).items():
        if isinstance(u, str):
            u = {"password": u, "permission": 5}
        elif not isinstance(u, dict):
            raise ScenarioError("user %r: expected a password or an object" % name)
        users[name] = {"password": u.get("password", ""), "permission": u.get("permission", 5)}
    cfg["users"] = users
    if isinstance(cfg.get("auth_service"), bool):
        cfg["auth_service"] = merge(SERVER_DEFAULTS["auth_service"],
                                    {"present": cfg["auth_service"]})
    if isinstance(cfg.get("command_service"), bool):
        cfg["command_service"] = merge(SERVER_DEFAULTS["command_service"],
                                       {"present": cfg["command_service"]})
    if isinstance(cfg.get("pravix_cmd"), bool):
        cfg["pravix_cmd"] = merge(SERVER_DEFAULTS["pravix_cmd"], {"present": cfg["pravix_cmd"]})
    if cfg["pravix_cmd"].get("list_order") not in ("oldest_first", "newest_first"):
        raise ScenarioError("pravix_cmd.list_order must be \"oldest_first\" or \"newest_first\"")
    if cfg["pravix_cmd"].get("created_path") not in ("keys", "no_keys"):
        raise ScenarioError("pravix_cmd.created_path must be \"keys\" or \"no_keys\"")
    conns = cfg["connections"]
    idle = conns.get("idle_timeout")
    if isinstance(idle, bool) or not isinstance(idle, (int, float)) or idle <= 0:
        raise ScenarioError("connections.idle_timeout must be a number of seconds above 0")
    most = conns.get("max_requests")
    if most is not None and (isinstance(most, bool) or not isinstance(most, int) or most < 1):
        raise ScenarioError("connections.max_requests must be null or an integer of at least 1")
    if cfg["delete_answer"] not in ("none", "empty"):
        raise ScenarioError("delete_answer must be \"none\" or \"empty\"")
    for f in cfg.get("faults") or []:
        check_fault(f)
    return cfg


def check_fault(f):
    if not isinstance(f, dict) or f.get("kind") not in FAULT_KINDS:
        raise ScenarioError("fault %r: \"kind\" must be one of %s" % (f, sorted(FAULT_KINDS)))


def _generated(gen, index_base):
    count = int(gen.get("count", 0))
    if count < 0 or count > 4096:
        raise ScenarioError("generate.count must be between 0 and 4096")
    first = ipaddress.ip_address(gen.get("first_address", "127.0.0.2"))
    out = []
    for i in range(count):
        entry = {k: v for k, v in gen.items() if k not in ("count", "first_address", "name_prefix")}
        entry["address"] = str(first + i)
        entry["name"] = "%s%d" % (gen.get("name_prefix", "gen"), i + index_base)
        out.append(entry)
    return out


def build(scenario):
    """Scenario object -> (list of server configurations, top-level options)."""
    if not isinstance(scenario, dict):
        raise ScenarioError("a scenario is a JSON object")
    unknown = set(scenario) - set(SERVER_DEFAULTS) - TOP_LEVEL_ONLY
    if unknown:
        raise ScenarioError("unknown scenario keys: %s" % ", ".join(sorted(unknown)))
    common = merge(SERVER_DEFAULTS, {k: v for k, v in scenario.items() if k in SERVER_DEFAULTS})
    entries = list(scenario.get("servers") or [])
    if "generate" in scenario:
        entries += _generated(scenario["generate"], 1)
    if not entries:
        entries = [{}]
    servers = []
    names = set()
    for i, entry in enumerate(entries):
        unknown = set(entry) - set(SERVER_DEFAULTS)
        if unknown:
            raise ScenarioError("unknown server keys: %s" % ", ".join(sorted(unknown)))
        cfg = _normalise(merge(common, entry))
        if not cfg.get("name"):
            cfg["name"] = "host%d" % (i + 1)
        if cfg["name"] in names:
            raise ScenarioError("two servers named %r" % cfg["name"])
        names.add(cfg["name"])
        addr = ipaddress.ip_address(cfg["address"])
        if not allowed_address(addr):
            raise ScenarioError("server %r: address %s is not a loopback address"
                                " or in a --test-network" % (cfg["name"], cfg["address"]))
        servers.append(cfg)
    options = {
        "alert": merge(ALERT_DEFAULTS, scenario.get("alert") or {}),
        "directory_agent": scenario.get("directory_agent"),
    }
    da = options["directory_agent"]
    if da is not None and not allowed_address(ipaddress.ip_address(da.get("address", "127.0.0.1"))):
        raise ScenarioError("directory_agent.address must be a loopback address"
                            " or in a --test-network")
    return servers, options


def update(cfg, change):
    """A server configuration with a run-time change merged in (validated)."""
    unknown = set(change) - set(SERVER_DEFAULTS) - {"name"}
    if unknown:
        raise ScenarioError("unknown server keys: %s" % ", ".join(sorted(unknown)))
    for fixed in ("address", "port", "https"):
        if fixed in change and change[fixed] != cfg[fixed]:
            raise ScenarioError("%s cannot change at run time" % fixed)
    return _normalise(merge(cfg, change))


def redacted(cfg):
    """A configuration safe to print: passwords replaced."""
    out = copy.deepcopy(cfg)
    for u in out.get("users", {}).values():
        if "password" in u:
            u["password"] = "***"
    return out


def load(path):
    with open(path, encoding="utf-8") as f:
        try:
            return json.load(f)
        except json.JSONDecodeError as e:
            raise ScenarioError("%s: %s" % (path, e))
