# SPDX-License-Identifier: Apache-2.0
"""What one simulated host offers over CIM: its namespaces, classes and instances, and the
intrinsic and extrinsic operations on them.

Static content (authorisation service, command services, controllers) is derived from the
server's current configuration on every request, so that a run-time change of the scenario
takes effect at once. Objects that clients create (command instances, indication filters,
handlers and subscriptions) are kept here, in creation order, until deleted or reset.
"""

import base64
import binascii
import struct
import threading

from cimxml import (CIMError, Instance, ObjectPath, Property, Value, attr, parse_value_element,
                    write_value)

ERR_FAILED = 1
ERR_INVALID_NAMESPACE = 3
ERR_INVALID_PARAMETER = 4
ERR_INVALID_CLASS = 5
ERR_NOT_FOUND = 6
ERR_NOT_SUPPORTED = 7
ERR_ALREADY_EXISTS = 11
ERR_METHOD_NOT_FOUND = 17

ERROR_NAMES = {1: "CIM_ERR_FAILED", 2: "CIM_ERR_ACCESS_DENIED", 3: "CIM_ERR_INVALID_NAMESPACE",
               4: "CIM_ERR_INVALID_PARAMETER", 5: "CIM_ERR_INVALID_CLASS", 6: "CIM_ERR_NOT_FOUND",
               7: "CIM_ERR_NOT_SUPPORTED", 8: "CIM_ERR_CLASS_HAS_CHILDREN",
               9: "CIM_ERR_CLASS_HAS_INSTANCES", 10: "CIM_ERR_INVALID_SUPERCLASS",
               11: "CIM_ERR_ALREADY_EXISTS", 12: "CIM_ERR_NO_SUCH_PROPERTY",
               13: "CIM_ERR_TYPE_MISMATCH", 14: "CIM_ERR_QUERY_LANGUAGE_NOT_SUPPORTED",
               15: "CIM_ERR_INVALID_QUERY", 16: "CIM_ERR_METHOD_NOT_AVAILABLE",
               17: "CIM_ERR_METHOD_NOT_FOUND"}


def cim_error(code, text):
    return CIMError(code, "%s: %s" % (ERROR_NAMES.get(code, "CIM_ERR_%d" % code), text))


class P:
    """A property declaration."""

    def __init__(self, name, type_, key=False, array=False, refclass=None, description=None):
        self.name, self.type, self.key, self.array = name, type_, key, array
        self.refclass, self.description = refclass, description


class Param:
    def __init__(self, name, type_, direction="in", array=False, refclass=None):
        self.name, self.type, self.direction = name, type_, direction
        self.array, self.refclass = array, refclass


class M:
    def __init__(self, name, type_, params):
        self.name, self.type, self.params = name, type_, params

    def param(self, name):
        for p in self.params:
            if p.name.lower() == name.lower():
                return p
        return None


class C:
    """A class declaration: group says which namespace holds it ("all", "cimv2", "vendor",
    "interop")."""

    def __init__(self, name, superclass, group, properties=(), methods=(), description=None,
                 association=False):
        self.name, self.superclass, self.group = name, superclass, group
        self.properties, self.methods = list(properties), list(methods)
        self.description, self.association = description, association


SERVICE_KEYS = [P("SystemCreationClassName", "string", key=True),
                P("SystemName", "string", key=True),
                P("CreationClassName", "string", key=True),
                P("Name", "string", key=True)]

CMD_PROPERTIES = [
    P("InstanceID", "string", key=True), P("CmdType", "uint8"), P("Cmd", "uint8"),
    P("DeviceDescriminant", "uint8"), P("PdDeviceId", "uint16"), P("PdSeqNum", "uint16"),
    P("EnclDeviceId", "uint16"), P("EnclElementIndex", "uint16"), P("ArraySeqNum", "uint16"),
    P("ArrayRef", "uint16"), P("LdSeqNum", "uint16"), P("LdTargetId", "uint8"),
    P("EventSeqNum", "uint32"), P("ConfigGuidIndex", "uint8"), P("GenericRef", "uint64"),
    P("CmdParam", "uint64"), P("DataSize", "uint32"), P("PData", "uint8", array=True),
    P("ReturnCode", "uint32")]

ALERT_PROPERTIES = [
    P("EventID", "string"), P("IndicationIdentifier", "string"), P("IndicationTime", "datetime"),
    P("Locale", "uint8"), P("ArgType", "uint8"), P("ArgUnion", "uint8", array=True),
    P("Description", "string"), P("IndicationFilterName", "string"), P("SystemName", "string"),
    P("NonPersistent", "boolean"), P("CtrlId", "uint32"), P("PerceivedSeverity", "uint16")]

CLASSES = [
    C("CIM_ManagedElement", None, "all",
      [P("InstanceID", "string"), P("Caption", "string"), P("Description", "string"),
       P("ElementName", "string")],
      description="ManagedElement is an abstract class that provides a common superclass "
                  "for the non-association classes in the CIM Schema."),
    C("CIM_ManagedSystemElement", "CIM_ManagedElement", "all",
      [P("Name", "string"), P("OperationalStatus", "uint16", array=True)]),
    C("CIM_LogicalElement", "CIM_ManagedSystemElement", "all"),
    C("CIM_EnabledLogicalElement", "CIM_LogicalElement", "all", [P("EnabledState", "uint16")]),
    C("CIM_Service", "CIM_EnabledLogicalElement", "all",
      [P("SystemCreationClassName", "string"), P("SystemName", "string"),
       P("CreationClassName", "string")]),
    C("CIM_LogicalDevice", "CIM_EnabledLogicalElement", "all",
      [P("SystemCreationClassName", "string", key=True), P("SystemName", "string", key=True),
       P("CreationClassName", "string", key=True), P("DeviceID", "string", key=True)]),
    C("CIM_Controller", "CIM_LogicalDevice", "all"),
    C("VMware_UserAuthorizationService", "CIM_Service", "cimv2",
      [P("CreationClassName", "string", key=True), P("Name", "string", key=True)],
      [M("CheckPermissions", "uint16", [Param("User", "string"), Param("Privilege", "string")])]),
    C("QORVEX_PravixCommandService", "CIM_Service", "vendor",
      [P("Name", "string", key=True), P("LibType", "uint32")],
      [M("InvokeCommand", "uint32",
         [Param("cmd", "reference", refclass="QORVEX_PravixCmd")]),
       M("InvokeCommandEx", "uint32",
         [Param("cmd", "string", "inout"), Param("ReturnCode", "uint32", "out")])]),
    C("QORVEX_PravixCmd", "CIM_ManagedElement", "vendor", CMD_PROPERTIES),
    C("QORVEX_OrvaneHBA", "CIM_Controller", "vendor"),
    C("QORVEX_UlvarController", "CIM_Controller", "vendor"),
    C("CIM_Indication", None, "vendor",
      [P("IndicationIdentifier", "string"), P("IndicationTime", "datetime"),
       P("PerceivedSeverity", "uint16")]),
    C("QORVEX_AlertIndication", "CIM_Indication", "vendor",
      [p for p in ALERT_PROPERTIES
       if p.name not in ("IndicationIdentifier", "IndicationTime", "PerceivedSeverity")]),
    C("CIM_IndicationFilter", "CIM_ManagedElement", "interop",
      SERVICE_KEYS + [P("SourceNamespace", "string"), P("Query", "string"),
                      P("QueryLanguage", "string")]),
    C("CIM_ListenerDestination", "CIM_ManagedElement", "interop",
      SERVICE_KEYS + [P("Destination", "string"), P("PersistenceType", "uint16")]),
    C("CIM_IndicationHandler", "CIM_ListenerDestination", "interop", [P("Owner", "string")]),
    C("CIM_IndicationHandlerCIMXML", "CIM_IndicationHandler", "interop"),
    C("CIM_IndicationSubscription", None, "interop",
      [P("Filter", "reference", key=True, refclass="CIM_IndicationFilter"),
       P("Handler", "reference", key=True, refclass="CIM_IndicationHandler"),
       P("SubscriptionState", "uint16")], association=True),
]
CLASS_BY_NAME = {c.name.lower(): c for c in CLASSES}

# Where the lengths of a pass-through record sit, as offsets inside the body of a request
# image (the image minus its 32-byte header), by the record header's cmd when cmdType is 6:
# SCSI dataSize; SMP responseLen and requestLen; STP fisResponseLen and dataLen; DCMD
# dataTransferLength. The answer keeps these four-byte fields as they came.
PASSTHRU_LENGTH_FIELDS = {0: (60,), 1: (16, 20), 2: (32, 36), 3: (0,)}
CMDTYPE_PASSTHRU = 6
IMAGE_HEADER = 32


def answer_image(image):
    """The answer to an InvokeCommandEx request image: the same 32-byte header, then the body
    with every byte XOR 0xFF except the length fields of a pass-through record."""
    header, body = image[:IMAGE_HEADER], bytearray(b ^ 0xFF for b in image[IMAGE_HEADER:])
    if len(header) == IMAGE_HEADER and header[0] == CMDTYPE_PASSTHRU:
        for off in PASSTHRU_LENGTH_FIELDS.get(header[1], ()):
            end = min(off + 4, len(body))
            if off < end:
                body[off:end] = image[IMAGE_HEADER + off:IMAGE_HEADER + end]
    return bytes(header) + bytes(body)


def describe_image(image):
    """A short account of a request image for the log."""
    if len(image) < IMAGE_HEADER:
        return {"size": len(image), "note": "shorter than the 32-byte header"}
    cmd_type, cmd = image[0], image[1]
    ctrl_id, = struct.unpack_from("<I", image, 4)
    data_size, = struct.unpack_from("<I", image, 28)
    return {"size": len(image), "cmdType": cmd_type, "cmd": cmd, "ctrlId": ctrl_id,
            "dataSize": data_size, "header_hex": image[:IMAGE_HEADER].hex()}


def _is_subclass(name, ancestor):
    c = CLASS_BY_NAME.get(name.lower())
    while c is not None:
        if c.name.lower() == ancestor.lower():
            return True
        c = CLASS_BY_NAME.get(c.superclass.lower()) if c.superclass else None
    return False


def _chain(cls):
    """Declarations from the root class down to cls."""
    out = []
    c = cls
    while c is not None:
        out.append(c)
        c = CLASS_BY_NAME.get(c.superclass.lower()) if c.superclass else None
    return list(reversed(out))


def all_properties(cls):
    """(declaration, class of origin) in root-to-leaf order; a redeclaration overrides."""
    seen = {}
    order = []
    for c in _chain(cls):
        for p in c.properties:
            if p.name.lower() not in seen:
                order.append(p.name.lower())
            seen[p.name.lower()] = (p, c.name)
    return [seen[n] for n in order]


def all_methods(cls):
    seen = {}
    order = []
    for c in _chain(cls):
        for m in c.methods:
            if m.name.lower() not in seen:
                order.append(m.name.lower())
            seen[m.name.lower()] = (m, c.name)
    return [seen[n] for n in order]


def key_names(cls):
    return [p.name for p, _ in all_properties(cls) if p.key]


def _s(text):
    return Value("string", text)


class Repository:
    """The CIM content of one simulated server. All methods are thread-safe."""

    def __init__(self, server):
        self.server = server            # the SimServer: its .cfg is read on each request
        self.lock = threading.RLock()
        self.dynamic = {"vendor": [], "interop": []}   # lists of (ObjectPath, Instance)
        self.cmd_serial = 0

    # ---------------------------------------------------------- configuration views

    @property
    def cfg(self):
        return self.server.cfg

    def groups(self, namespace):
        ns = namespace.strip("/").lower()
        return [g for g, name in self.cfg["namespaces"].items() if name.strip("/").lower() == ns]

    def class_present(self, cls):
        cfg = self.cfg
        n = cls.name
        if n == "VMware_UserAuthorizationService":
            return cfg["auth_service"].get("present", True)
        if n == "QORVEX_PravixCommandService":
            return cfg["command_service"].get("present", True)
        if n == "QORVEX_PravixCmd":
            return cfg["pravix_cmd"].get("present", True)
        if n == "QORVEX_OrvaneHBA":
            return cfg.get("orvane") is not None
        if n == "QORVEX_UlvarController":
            return cfg.get("ulvar") is not None
        return True

    def find_class(self, namespace, name):
        """The declaration, or CIMError 3 (namespace) / None (no such class here)."""
        groups = self.groups(namespace)
        if not groups:
            raise cim_error(ERR_INVALID_NAMESPACE, namespace)
        cls = CLASS_BY_NAME.get((name or "").lower())
        if cls is None or not self.class_present(cls):
            return None
        if cls.group != "all" and cls.group not in groups:
            return None
        return cls

    def need_class(self, namespace, name, code=ERR_INVALID_CLASS):
        cls = self.find_class(namespace, name)
        if cls is None:
            raise cim_error(code, name or "(empty class name)")
        return cls

    def classes_in(self, namespace):
        groups = self.groups(namespace)
        if not groups:
            raise cim_error(ERR_INVALID_NAMESPACE, namespace)
        return [c for c in CLASSES if (c.group == "all" or c.group in groups)
                and self.class_present(c)]

    # ---------------------------------------------------------- instances

    def _make(self, namespace, classname, props):
        cls = CLASS_BY_NAME[classname.lower()]
        inst = Instance(cls.name, [Property(n, v) for n, v in props])
        keys = [(k, inst.get(k).value) for k in key_names(cls) if inst.get(k) is not None]
        return ObjectPath(cls.name, keys, namespace), inst

    def static_instances(self, namespace):
        cfg = self.cfg
        groups = self.groups(namespace)
        out = []
        sysname = _s(cfg["system_name"])
        if "cimv2" in groups and cfg["auth_service"].get("present", True):
            for i in range(int(cfg["auth_service"].get("instances", 1))):
                out.append(self._make(namespace, "VMware_UserAuthorizationService", [
                    ("CreationClassName", _s("VMware_UserAuthorizationService")),
                    ("Name", _s("auth" if i == 0 else "auth%d" % i)),
                    ("ElementName", _s("User authorization service"))]))
        if "vendor" in groups:
            if cfg["command_service"].get("present", True):
                for i, lt in enumerate(cfg["command_service"].get("lib_types") or []):
                    props = [("Name", _s("svc%d" % i)),
                             ("CreationClassName", _s("QORVEX_PravixCommandService"))]
                    if lt == "missing":
                        pass
                    elif isinstance(lt, dict):
                        props.append(("LibType", Value(lt.get("type", "uint32"), lt.get("value"))))
                    else:
                        props.append(("LibType", Value("uint32", lt)))
                    out.append(self._make(namespace, "QORVEX_PravixCommandService", props))
            for classname, key, prefix in (("QORVEX_OrvaneHBA", "orvane", "ov"),
                                           ("QORVEX_UlvarController", "ulvar", "uv")):
                for i, name in enumerate(cfg.get(key) or []):
                    out.append(self._make(namespace, classname, [
                        ("SystemCreationClassName", _s("OMC_UnitaryComputerSystem")),
                        ("SystemName", sysname),
                        ("CreationClassName", _s(classname)),
                        ("DeviceID", _s("%s%d" % (prefix, i))),
                        ("Name", Value("string", name))]))
        return out

    def instances(self, namespace):
        out = self.static_instances(namespace)
        newest_first = self.cfg["pravix_cmd"].get("list_order") == "newest_first"
        with self.lock:
            for g in self.groups(namespace):
                if g in self.dynamic:
                    # The vendor group holds only command instances.
                    out.extend(reversed(self.dynamic[g]) if g == "vendor" and newest_first
                               else self.dynamic[g])
        return out

    def enumerate(self, namespace, classname, deep=True):
        """[(path, instance)] of classname and its subclasses, in server order; with deep
        false, subclass instances carry only the properties of classname."""
        cls = self.need_class(namespace, classname)
        out = []
        for path, inst in self.instances(namespace):
            if not _is_subclass(inst.classname, cls.name):
                continue
            if not deep and inst.classname.lower() != cls.name.lower():
                allowed = {p.name.lower() for p, _ in all_properties(cls)}
                inst = Instance(inst.classname,
                                [p for p in inst.properties if p.name.lower() in allowed])
            out.append((path, inst))
        return out

    def find_instance(self, namespace, path):
        if not path.classname:
            raise cim_error(ERR_NOT_FOUND, "empty object path")
        self.need_class(namespace, path.classname)
        for p, inst in self.instances(namespace):
            if p.matches(path):
                return p, inst
        raise cim_error(ERR_NOT_FOUND, path.to_text())

    def with_origin(self, inst):
        """A copy of inst whose properties name their class of origin."""
        cls = CLASS_BY_NAME.get(inst.classname.lower())
        origins = {p.name.lower(): o for p, o in all_properties(cls)} if cls else {}
        return Instance(inst.classname, [Property(p.name, p.value, p.refclass,
                                                  origins.get(p.name.lower(), inst.classname))
                                         for p in inst.properties])

    def create(self, namespace, inst):
        cls = self.need_class(namespace, inst.classname)
        groups = self.groups(namespace)
        with self.lock:
            if cls.name == "QORVEX_PravixCmd" and "vendor" in groups:
                return self._create_cmd(namespace, inst)
            if "interop" in groups and cls.group == "interop":
                return self._create_interop(namespace, cls, inst)
        raise cim_error(ERR_NOT_SUPPORTED, "instances of %s cannot be created" % cls.name)

    def instance_from_json(self, order):
        """(namespace, Instance) for the control interface's POST /objects: "class", optional
        "namespace" (default: the one that holds the class), "properties" {name: plain JSON value
        or {"type", "value", "array"}}, plain values typed by the class's declarations."""
        cls = CLASS_BY_NAME.get(str(order.get("class") or "").lower())
        if cls is None:
            raise ValueError("unknown class %r" % order.get("class"))
        namespace = order.get("namespace") or self.cfg["namespaces"].get(cls.group)
        if not namespace:
            raise ValueError("name the namespace for class %s" % cls.name)
        declared = {p.name.lower(): p for p, _ in all_properties(cls)}
        inst = Instance(cls.name)
        for name, given in (order.get("properties") or {}).items():
            decl = declared.get(name.lower())
            if isinstance(given, dict):
                value = given.get("value")
                type_ = given.get("type") or (decl.type if decl else "string")
                array = bool(given.get("array", isinstance(value, list)))
            else:
                value = given
                type_ = decl.type if decl else "string"
                array = isinstance(value, list)
            inst.properties.append(Property(decl.name if decl else name, Value(type_, value, array),
                                            decl.refclass if decl else None))
        return namespace, inst

    def _create_cmd(self, namespace, inst):
        self.cmd_serial += 1
        stored = Instance(inst.classname, list(inst.properties))
        sent = inst.get("InstanceID")
        base = sent.value.value if sent is not None and sent.value.value is not None else "cmd"
        if self.cfg["pravix_cmd"].get("unique_ids", True):
            # Every command arrives with the same InstanceID, so the server makes it unique.
            ident = "%s:%d" % (base, self.cmd_serial)
            stored.set("InstanceID", _s(ident))
        else:
            ident = base
        path = ObjectPath("QORVEX_PravixCmd", [("InstanceID", _s(ident))], namespace)
        for p, _ in self.dynamic["vendor"]:
            if p.matches(path):
                raise cim_error(ERR_ALREADY_EXISTS, path.to_text())
        self.dynamic["vendor"].append((path, stored))
        return path

    def _create_interop(self, namespace, cls, inst):
        stored = Instance(cls.name, [Property(p.name, p.value, p.refclass) for p in
                                     inst.properties])
        if cls.name == "CIM_IndicationSubscription":
            keys = []
            for name in ("Filter", "Handler"):
                prop = stored.get(name)
                ref = prop.value.value if prop is not None else None
                if not isinstance(ref, ObjectPath) or not ref.classname:
                    raise cim_error(ERR_INVALID_PARAMETER, "property %s must be a reference" % name)
                target = None
                for p, _ in self.dynamic["interop"]:
                    if p.matches(ref):
                        target = p
                if target is None and self.cfg.get("subscription_checks_refs", True):
                    raise cim_error(ERR_INVALID_PARAMETER,
                                    "the %s %s does not exist" % (name, ref.to_text()))
                norm = target or ObjectPath(ref.classname, ref.keys, ref.namespace or namespace)
                prop.value = Value("reference", norm)
                prop.refclass = prop.refclass or ("CIM_IndicationFilter" if name == "Filter"
                                                  else "CIM_IndicationHandler")
                keys.append((name, Value("reference", norm)))
            path = ObjectPath(cls.name, keys, namespace)
        else:
            if cls.name in ("CIM_IndicationHandler", "CIM_ListenerDestination"):
                raise cim_error(ERR_NOT_SUPPORTED, "%s is abstract" % cls.name)
            name = stored.get("Name")
            if name is None or not name.value.value:
                raise cim_error(ERR_INVALID_PARAMETER, "property Name is required")
            if stored.get("SystemCreationClassName") is None:
                stored.set("SystemCreationClassName", _s("CIM_ComputerSystem"))
            if stored.get("CreationClassName") is None:
                stored.set("CreationClassName", _s(cls.name))
            if stored.get("SystemName") is None:
                stored.set("SystemName", _s(self.cfg["system_name"]))
            keys = [(k, stored.get(k).value) for k in
                    ("SystemCreationClassName", "SystemName", "CreationClassName", "Name")]
            path = ObjectPath(cls.name, keys, namespace)
        for p, _ in self.dynamic["interop"]:
            if p.matches(path):
                raise cim_error(ERR_ALREADY_EXISTS, path.to_text())
        self.dynamic["interop"].append((path, stored))
        return path

    def delete(self, namespace, path):
        if not path.classname:
            raise cim_error(ERR_NOT_FOUND, "empty object path")
        self.need_class(namespace, path.classname)
        with self.lock:
            for g in self.groups(namespace):
                items = self.dynamic.get(g, [])
                for i, (p, _) in enumerate(items):
                    if p.matches(path):
                        del items[i]
                        return
        for p, _ in self.static_instances(namespace):
            if p.matches(path):
                raise cim_error(ERR_NOT_SUPPORTED, "%s cannot be deleted" % p.classname)
        raise cim_error(ERR_NOT_FOUND, path.to_text())

    def reset(self):
        with self.lock:
            self.dynamic = {"vendor": [], "interop": []}

    def objects(self, classname=None, namespace=None):
        """Every instance (static and created) for the control interface."""
        out = []
        seen = set()
        for ns in self.cfg["namespaces"].values():
            if ns.lower() in seen or (namespace and ns.strip("/").lower() !=
                                      namespace.strip("/").lower()):
                continue
            seen.add(ns.lower())
            for path, inst in self.instances(ns):
                if classname and not _is_subclass(inst.classname, classname):
                    continue
                out.append({"namespace": ns, "path": path.to_json(), "path_text": path.to_text(),
                            **inst.to_json()})
        return out

    def subscriptions(self):
        """[(filter instance or None, handler instance)] for alert delivery."""
        with self.lock:
            items = list(self.dynamic["interop"])
        out = []
        for path, inst in items:
            if inst.classname != "CIM_IndicationSubscription":
                continue
            f = inst.get("Filter").value.value
            h = inst.get("Handler").value.value
            filt = next((i for p, i in items if p.matches(f)), None)
            handler = next((i for p, i in items if p.matches(h)), None)
            if handler is not None:
                out.append((filt, handler))
        return out

    # ---------------------------------------------------------- class text

    def class_xml(self, cls, local_only, include_qualifiers, include_origin, property_list):
        def quals(pairs):
            if not include_qualifiers:
                return ""
            return "".join('<QUALIFIER NAME="%s" TYPE="%s">%s</QUALIFIER>' % (
                n, t, write_value(Value(t, v))) for n, t, v in pairs)

        out = ['<CLASS NAME="%s"%s>' % (attr(cls.name), ' SUPERCLASS="%s"' % attr(cls.superclass)
                                        if cls.superclass else "")]
        q = []
        if cls.association:
            q.append(("Association", "boolean", True))
        if cls.description:
            q.append(("Description", "string", cls.description))
        out.append(quals(q))
        wanted = None if property_list is None else {n.lower() for n in property_list}
        for p, origin in all_properties(cls):
            if local_only and origin != cls.name:
                continue
            if wanted is not None and p.name.lower() not in wanted:
                continue
            extra = ""
            if include_origin:
                extra += ' CLASSORIGIN="%s"' % attr(origin)
            if origin != cls.name:
                extra += ' PROPAGATED="true"'
            pq = quals([("Key", "boolean", True)] if p.key else [])
            if p.type == "reference":
                out.append('<PROPERTY.REFERENCE NAME="%s" REFERENCECLASS="%s"%s>%s'
                           "</PROPERTY.REFERENCE>" % (attr(p.name), attr(p.refclass), extra, pq))
            elif p.array:
                out.append('<PROPERTY.ARRAY NAME="%s" TYPE="%s"%s>%s</PROPERTY.ARRAY>' % (
                    attr(p.name), p.type, extra, pq))
            else:
                out.append('<PROPERTY NAME="%s" TYPE="%s"%s>%s</PROPERTY>' % (
                    attr(p.name), p.type, extra, pq))
        for m, origin in all_methods(cls):
            if local_only and origin != cls.name:
                continue
            if m.name == "InvokeCommandEx" and not self.cfg["command_service"].get(
                    "invoke_command_ex", True):
                continue
            extra = ' CLASSORIGIN="%s"' % attr(origin) if include_origin else ""
            if origin != cls.name:
                extra += ' PROPAGATED="true"'
            params = []
            for prm in m.params:
                pq = []
                if prm.direction in ("in", "inout"):
                    pq.append(("IN", "boolean", True))
                if prm.direction in ("out", "inout"):
                    pq.append(("OUT", "boolean", True))
                if prm.type == "reference":
                    params.append('<PARAMETER.REFERENCE NAME="%s" REFERENCECLASS="%s">%s'
                                  "</PARAMETER.REFERENCE>" % (attr(prm.name), attr(prm.refclass),
                                                              quals(pq)))
                elif prm.array:
                    params.append('<PARAMETER.ARRAY NAME="%s" TYPE="%s">%s</PARAMETER.ARRAY>' % (
                        attr(prm.name), prm.type, quals(pq)))
                else:
                    params.append('<PARAMETER NAME="%s" TYPE="%s">%s</PARAMETER>' % (
                        attr(prm.name), prm.type, quals(pq)))
            out.append('<METHOD NAME="%s" TYPE="%s"%s>%s</METHOD>' % (
                attr(m.name), m.type, extra, "".join(params)))
        out.append("</CLASS>")
        return "".join(out)

    # ---------------------------------------------------------- methods

    def parse_params(self, method, params):
        """PARAMVALUEs -> [(name, Value)], typed by PARAMTYPE or else by the declaration."""
        out = []
        for name, ptype, elem in params:
            decl = method.param(name) if method else None
            t = ptype or (decl.type if decl else None)
            if elem is None:
                out.append((name, Value(t or "string", None)))
                continue
            if elem.tag in ("VALUE.REFERENCE", "VALUE.REFARRAY"):
                t = "reference"
            out.append((name, parse_value_element(elem, None if t == "reference" else t)))
        return out

    def invoke(self, namespace, target, method_name, params):
        """-> (method declaration or None, parsed params, return Value, [(name, Value)] out)."""
        cls = self.need_class(namespace, target.classname)
        method = None
        for m, _ in all_methods(cls):
            if m.name.lower() == method_name.lower():
                method = m
        if method is not None and method.name == "InvokeCommandEx" and not self.cfg[
                "command_service"].get("invoke_command_ex", True):
            method = None
        parsed = self.parse_params(method, params)
        if method is None:
            raise cim_error(ERR_METHOD_NOT_FOUND, "%s.%s" % (cls.name, method_name))
        if target.keys:
            self.find_instance(namespace, target)
        handler = {"CheckPermissions": self._check_permissions,
                   "InvokeCommand": self._invoke_command,
                   "InvokeCommandEx": self._invoke_command_ex}[method.name]
        ret, out, note = handler(namespace, dict((n.lower(), v) for n, v in parsed))
        return method, parsed, ret, out, note

    def _check_permissions(self, namespace, params):
        user = params.get("user")
        if user is None or user.value is None:
            raise cim_error(ERR_INVALID_PARAMETER, "parameter User is required")
        u = self.cfg["users"].get(str(user.value))
        perm = u["permission"] if u else 0
        return Value(self.cfg["auth_service"].get("return_type", "uint16"), perm), [], None

    def _invoke_command(self, namespace, params):
        opts = self.cfg["invoke_command"]
        ref = params.get("cmd")
        if ref is None or not isinstance(ref.value, ObjectPath):
            raise cim_error(ERR_INVALID_PARAMETER, "parameter cmd must be a reference")
        with self.lock:
            _, inst = self.find_instance(namespace, ref.value)
            if not opts.get("omit_return_code"):
                inst.set("ReturnCode", Value(opts.get("return_code_type", "uint32"),
                                             opts.get("return_code", 0)))
            if not opts.get("omit_pdata"):
                if opts.get("pdata_hex") is not None:
                    inst.set("PData", Value("uint8", list(bytes.fromhex(opts["pdata_hex"])), True))
                else:
                    pdata = inst.get("PData")
                    if pdata is not None and isinstance(pdata.value.value, list):
                        inst.set("PData", Value("uint8", [None if b is None else (b ^ 0xFF) & 0xFF
                                                          for b in pdata.value.value], True))
        return Value("uint32", opts.get("return_value", 0)), [], None

    def _invoke_command_ex(self, namespace, params):
        opts = self.cfg["invoke_command_ex"]
        cmd = params.get("cmd")
        text = cmd.value if cmd is not None else None
        note = None
        answer_text = None
        if isinstance(text, str):
            try:
                image = base64.b64decode(text.strip(), validate=True)
                note = describe_image(image)
                answer_text = base64.b64encode(answer_image(image)).decode("ascii")
            except (binascii.Error, ValueError):
                note = {"note": "cmd is not valid base64"}
        else:
            note = {"note": "cmd is missing or not a string"}
        if opts.get("answer_base64") is not None:
            answer_text = opts["answer_base64"]
        elif opts.get("answer_hex") is not None:
            answer_text = base64.b64encode(bytes.fromhex(opts["answer_hex"])).decode("ascii")
        ret = Value(opts.get("return_value_type", "uint32"), opts.get("return_value", 0))
        if opts.get("out_params") is not None:
            out = [(p["name"], Value(p.get("type", "string"), p.get("value"),
                                     bool(p.get("array", False)))) for p in opts["out_params"]]
            return ret, out, note
        if answer_text is None:
            # An image that cannot be read is refused the way a provider would: a non-zero
            # return value and no out-parameters.
            return Value("uint32", 2), [], note
        out = []
        if not opts.get("omit_out_params"):
            if not opts.get("omit_return_code"):
                out.append(("ReturnCode", Value("uint32", opts.get("return_code", 0))))
            if not opts.get("omit_cmd"):
                if opts.get("cmd_type", "string") == "string":
                    out.append(("cmd", Value("string", answer_text)))
                else:
                    out.append(("cmd", Value(opts["cmd_type"], opts.get("cmd_value"))))
        return ret, out, note

