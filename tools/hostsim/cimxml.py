# SPDX-License-Identifier: Apache-2.0
"""CIM-XML (DSP0201) for the simulator: a small object model, the reader for operation and
export requests, and the writer for answers and export requests.

The writer always writes explicit end tags (`<VALUE></VALUE>`, never `<VALUE/>`): some
clients (sblim wbemcli 1.6.3) cannot parse self-closing elements.
"""

import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape as _escape

INTEGER_TYPES = ("uint8", "uint16", "uint32", "uint64", "sint8", "sint16", "sint32", "sint64")
REAL_TYPES = ("real32", "real64")
TEXT_TYPES = ("string", "datetime", "char16")
CIM_TYPES = INTEGER_TYPES + REAL_TYPES + TEXT_TYPES + ("boolean", "reference")


class CIMXMLError(Exception):
    """The request text is not CIM-XML this simulator can read; maps to HTTP 400."""

    def __init__(self, message, cim_error="request-not-valid"):
        super().__init__(message)
        self.cim_error = cim_error


class CIMError(Exception):
    """A CIM status answered inside the response (ERROR CODE=.. DESCRIPTION=..)."""

    def __init__(self, code, description):
        super().__init__("%d: %s" % (code, description))
        self.code = code
        self.description = description


class Value:
    """A typed CIM value. `value` is None for null, a list for arrays (elements may be None),
    an ObjectPath for references, int/float/bool/str otherwise. `type` "numeric" stands for
    an untyped numeric key value."""

    __slots__ = ("type", "value", "array")

    def __init__(self, type_, value, array=False):
        self.type = type_
        self.value = value
        self.array = array

    def __repr__(self):
        return "Value(%r, %r, %r)" % (self.type, self.value, self.array)

    def to_json(self):
        return {"type": self.type, "value": _json_value(self.value), "array": self.array}


def _json_value(v):
    if isinstance(v, ObjectPath):
        return v.to_json()
    if isinstance(v, list):
        return [_json_value(x) for x in v]
    return v


class ObjectPath:
    """Class or instance path: optional host and namespace, class name, ordered key bindings
    (name, Value). An empty class name is the empty path."""

    __slots__ = ("host", "namespace", "classname", "keys")

    def __init__(self, classname, keys=None, namespace=None, host=None):
        self.classname = classname
        self.keys = list(keys or [])
        self.namespace = namespace
        self.host = host

    def key(self, name):
        for k, v in self.keys:
            if k.lower() == name.lower():
                return v
        return None

    def matches(self, other):
        """Same class and same key values; host and namespace are not compared."""
        if self.classname.lower() != other.classname.lower():
            return False
        if len(self.keys) != len(other.keys):
            return False
        for name, value in self.keys:
            theirs = other.key(name)
            if theirs is None or not values_equal(value, theirs):
                return False
        return True

    def to_json(self):
        out = {"class": self.classname,
               "keys": {k: _json_value(v.value) for k, v in self.keys}}
        if self.namespace is not None:
            out["namespace"] = self.namespace
        if self.host is not None:
            out["host"] = self.host
        return out

    def to_text(self):
        """The usual textual form: //host/ns:Class.Key="v",Key2=5 (reference keys nested)."""
        parts = []
        for k, v in self.keys:
            if isinstance(v.value, ObjectPath):
                text = '"%s"' % v.value.to_text().replace("\\", "\\\\").replace('"', '\\"')
            elif v.type in TEXT_TYPES:
                text = '"%s"' % str(v.value).replace("\\", "\\\\").replace('"', '\\"')
            elif v.type == "boolean":
                text = "TRUE" if v.value else "FALSE"
            else:
                text = str(v.value)
            parts.append("%s=%s" % (k, text))
        head = ""
        if self.host:
            head = "//%s/" % self.host
        if self.namespace:
            head += self.namespace + ":"
        return head + self.classname + ("." + ",".join(parts) if parts else "")


def values_equal(a, b):
    if isinstance(a.value, ObjectPath) or isinstance(b.value, ObjectPath):
        return (isinstance(a.value, ObjectPath) and isinstance(b.value, ObjectPath)
                and a.value.matches(b.value))
    return a.value == b.value


class Property:
    __slots__ = ("name", "value", "refclass", "origin")

    def __init__(self, name, value, refclass=None, origin=None):
        self.name = name
        self.value = value
        self.refclass = refclass
        self.origin = origin

    def to_json(self):
        out = {"name": self.name}
        out.update(self.value.to_json())
        return out


class Instance:
    """Class name and ordered properties (as sent, or as the server made them)."""

    def __init__(self, classname, properties=None):
        self.classname = classname
        self.properties = list(properties or [])

    def get(self, name):
        for p in self.properties:
            if p.name.lower() == name.lower():
                return p
        return None

    def set(self, name, value):
        p = self.get(name)
        if p is None:
            self.properties.append(Property(name, value))
        else:
            p.value = value

    def to_json(self):
        return {"class": self.classname, "properties": [p.to_json() for p in self.properties]}


# ---------------------------------------------------------------- reading

def parse_scalar(text, type_):
    """Text of one VALUE, converted by CIM type. Raises CIMXMLError on a bad number."""
    if text is None:
        text = ""
    if type_ in TEXT_TYPES or type_ is None:
        return text
    t = text.strip()
    try:
        if type_ in INTEGER_TYPES or type_ == "numeric":
            if type_ == "numeric" and any(c in t for c in ".eE") and not t.lower().startswith("0x"):
                return float(t)
            return int(t, 0) if t.lower().startswith(("0x", "-0x")) else int(t)
        if type_ in REAL_TYPES:
            return float(t)
        if type_ == "boolean":
            if t.lower() in ("true", "false"):
                return t.lower() == "true"
            raise ValueError(t)
    except ValueError:
        raise CIMXMLError("value %r is not a valid %s" % (text, type_))
    return text


def _children(elem, tag=None):
    return [c for c in elem if tag is None or c.tag == tag]


def _one(elem, tag):
    found = elem.find(tag)
    if found is None:
        raise CIMXMLError("expected <%s> inside <%s>" % (tag, elem.tag))
    return found


def parse_namespace(elem):
    """LOCALNAMESPACEPATH -> 'a/b'."""
    names = [n.get("NAME", "") for n in _children(elem, "NAMESPACE")]
    if not names:
        raise CIMXMLError("<LOCALNAMESPACEPATH> without <NAMESPACE>")
    return "/".join(names)


def parse_keyvalue(elem):
    vt = (elem.get("VALUETYPE") or "string").lower()
    t = elem.get("TYPE")
    text = elem.text or ""
    if vt == "string":
        return Value(t or "string", text if (t or "string") in TEXT_TYPES else parse_scalar(text, t))
    if vt == "boolean":
        return Value("boolean", parse_scalar(text, "boolean"))
    return Value(t or "numeric", parse_scalar(text, t or "numeric"))


def parse_instancename(elem, namespace=None, host=None):
    # An INSTANCENAME without CLASSNAME is read as the empty path, which operations answer
    # with CIM_ERR_NOT_FOUND.
    classname = elem.get("CLASSNAME", "")
    keys = []
    for kb in _children(elem, "KEYBINDING"):
        name = kb.get("NAME")
        if name is None:
            raise CIMXMLError("<KEYBINDING> without NAME")
        kv = kb.find("KEYVALUE")
        ref = kb.find("VALUE.REFERENCE")
        if kv is not None:
            keys.append((name, parse_keyvalue(kv)))
        elif ref is not None:
            keys.append((name, Value("reference", parse_reference(ref))))
        else:
            raise CIMXMLError("<KEYBINDING NAME=%r> without a value" % name)
    kv = elem.find("KEYVALUE")
    if kv is not None:
        keys.append(("", parse_keyvalue(kv)))
    ref = elem.find("VALUE.REFERENCE")
    if ref is not None:
        keys.append(("", Value("reference", parse_reference(ref))))
    return ObjectPath(classname, keys, namespace, host)


def parse_path_element(elem):
    """INSTANCENAME, LOCALINSTANCEPATH, INSTANCEPATH, CLASSNAME, LOCALCLASSPATH or CLASSPATH."""
    tag = elem.tag
    if tag == "INSTANCENAME":
        return parse_instancename(elem)
    if tag == "LOCALINSTANCEPATH":
        return parse_instancename(_one(elem, "INSTANCENAME"),
                                  parse_namespace(_one(elem, "LOCALNAMESPACEPATH")))
    if tag == "INSTANCEPATH":
        nsp = _one(elem, "NAMESPACEPATH")
        host = (_one(nsp, "HOST").text or "").strip()
        return parse_instancename(_one(elem, "INSTANCENAME"),
                                  parse_namespace(_one(nsp, "LOCALNAMESPACEPATH")), host)
    if tag == "CLASSNAME":
        return ObjectPath(elem.get("NAME", ""))
    if tag == "LOCALCLASSPATH":
        return ObjectPath(_one(elem, "CLASSNAME").get("NAME", ""), [],
                          parse_namespace(_one(elem, "LOCALNAMESPACEPATH")))
    if tag == "CLASSPATH":
        nsp = _one(elem, "NAMESPACEPATH")
        return ObjectPath(_one(elem, "CLASSNAME").get("NAME", ""), [],
                          parse_namespace(_one(nsp, "LOCALNAMESPACEPATH")),
                          (_one(nsp, "HOST").text or "").strip())
    raise CIMXMLError("unexpected <%s> where an object path was expected" % tag)


def parse_reference(elem):
    """VALUE.REFERENCE -> ObjectPath."""
    kids = _children(elem)
    if len(kids) != 1:
        raise CIMXMLError("<VALUE.REFERENCE> must hold exactly one path")
    return parse_path_element(kids[0])


def parse_value_element(elem, type_):
    """VALUE, VALUE.ARRAY, VALUE.REFERENCE, VALUE.REFARRAY or VALUE.NULL -> Value."""
    tag = elem.tag
    if tag == "VALUE":
        return Value(type_ or "string", parse_scalar(elem.text, type_ or "string"))
    if tag == "VALUE.NULL":
        return Value(type_ or "string", None)
    if tag == "VALUE.ARRAY":
        items = []
        for c in _children(elem):
            if c.tag == "VALUE.NULL":
                items.append(None)
            elif c.tag == "VALUE":
                items.append(parse_scalar(c.text, type_ or "string"))
            else:
                raise CIMXMLError("unexpected <%s> inside <VALUE.ARRAY>" % c.tag)
        return Value(type_ or "string", items, True)
    if tag == "VALUE.REFERENCE":
        return Value("reference", parse_reference(elem))
    if tag == "VALUE.REFARRAY":
        return Value("reference", [None if c.tag == "VALUE.NULL" else parse_reference(c)
                                   for c in _children(elem)], True)
    raise CIMXMLError("unexpected <%s> where a value was expected" % tag)


def parse_instance(elem):
    """INSTANCE -> Instance, properties in the order sent."""
    classname = elem.get("CLASSNAME")
    if not classname:
        raise CIMXMLError("<INSTANCE> without CLASSNAME")
    inst = Instance(classname)
    for p in _children(elem):
        name = p.get("NAME")
        if p.tag == "QUALIFIER":
            continue
        if name is None:
            raise CIMXMLError("<%s> without NAME" % p.tag)
        if p.tag == "PROPERTY":
            t = p.get("TYPE") or "string"
            v = p.find("VALUE")
            inst.properties.append(Property(name, Value(t, None if v is None else
                                                        parse_scalar(v.text, t))))
        elif p.tag == "PROPERTY.ARRAY":
            t = p.get("TYPE") or "string"
            va = p.find("VALUE.ARRAY")
            inst.properties.append(Property(name, Value(t, None, True) if va is None else
                                            parse_value_element(va, t)))
        elif p.tag == "PROPERTY.REFERENCE":
            vr = p.find("VALUE.REFERENCE")
            inst.properties.append(Property(name, Value("reference", None if vr is None else
                                                        parse_reference(vr)),
                                            refclass=p.get("REFERENCECLASS")))
        else:
            raise CIMXMLError("unexpected <%s> inside <INSTANCE>" % p.tag)
    return inst


class Request:
    """One simple request: kind 'imethod', 'method' or 'export'; name; message id; namespace;
    target (ObjectPath for extrinsic calls); params: ordered list of (name, PARAMTYPE or None,
    element holding the value, or None)."""

    def __init__(self, kind, name, message_id, namespace=None, target=None, params=None):
        self.kind = kind
        self.name = name
        self.message_id = message_id
        self.namespace = namespace
        self.target = target
        self.params = params or []

    def param(self, name):
        for n, t, e in self.params:
            if n.lower() == name.lower():
                return t, e
        return None


def parse_request(body):
    """Bytes of a CIM-XML request -> Request. Raises CIMXMLError (request-not-well-formed or
    request-not-valid)."""
    head = body[:4096].upper()
    if b"<!DOCTYPE" in head or b"<!ENTITY" in body.upper():
        raise CIMXMLError("document type declarations are not accepted", "request-not-valid")
    try:
        root = ET.fromstring(body)
    except ET.ParseError as e:
        raise CIMXMLError("request is not well-formed XML: %s" % e, "request-not-well-formed")
    if root.tag != "CIM":
        raise CIMXMLError("root element is <%s>, expected <CIM>" % root.tag)
    msg = _one(root, "MESSAGE")
    message_id = msg.get("ID", "")
    simple = msg.find("SIMPLEREQ")
    if simple is not None:
        call = simple.find("IMETHODCALL")
        if call is not None:
            ns = parse_namespace(_one(call, "LOCALNAMESPACEPATH"))
            params = []
            for p in _children(call, "IPARAMVALUE"):
                kids = _children(p)
                params.append((p.get("NAME", ""), None, kids[0] if kids else None))
            return Request("imethod", call.get("NAME", ""), message_id, ns, None, params)
        call = simple.find("METHODCALL")
        if call is not None:
            target = None
            for tag in ("LOCALINSTANCEPATH", "LOCALCLASSPATH"):
                e = call.find(tag)
                if e is not None:
                    target = parse_path_element(e)
            if target is None:
                raise CIMXMLError("<METHODCALL> without LOCALINSTANCEPATH or LOCALCLASSPATH")
            params = []
            for p in _children(call, "PARAMVALUE"):
                kids = _children(p)
                params.append((p.get("NAME", ""), p.get("PARAMTYPE"), kids[0] if kids else None))
            return Request("method", call.get("NAME", ""), message_id, target.namespace, target,
                           params)
        raise CIMXMLError("<SIMPLEREQ> without IMETHODCALL or METHODCALL")
    simple = msg.find("SIMPLEEXPREQ")
    if simple is not None:
        call = _one(simple, "EXPMETHODCALL")
        params = []
        for p in _children(call, "EXPPARAMVALUE"):
            kids = _children(p)
            params.append((p.get("NAME", ""), p.get("PARAMTYPE"), kids[0] if kids else None))
        return Request("export", call.get("NAME", ""), message_id, None, None, params)
    if msg.find("MULTIREQ") is not None:
        raise CIMXMLError("multiple requests are not supported", "multiple-requests-unsupported")
    raise CIMXMLError("<MESSAGE> without SIMPLEREQ")


def parse_bool_param(elem, default):
    if elem is None:
        return default
    if elem.tag != "VALUE":
        raise CIMXMLError("boolean parameter holds <%s>" % elem.tag)
    return parse_scalar(elem.text, "boolean")


# ---------------------------------------------------------------- writing

def esc(text):
    return _escape(str(text))


def attr(text):
    return _escape(str(text), {'"': "&quot;"})


def format_scalar(v, type_):
    if type_ == "boolean":
        return "TRUE" if v else "FALSE"
    if type_ in REAL_TYPES:
        return repr(float(v))
    return esc(v)


def write_namespace(ns):
    return "<LOCALNAMESPACEPATH>%s</LOCALNAMESPACEPATH>" % "".join(
        '<NAMESPACE NAME="%s"></NAMESPACE>' % attr(n) for n in ns.split("/") if n)


def write_keyvalue(v):
    if v.type in TEXT_TYPES:
        vt = "string"
    elif v.type == "boolean":
        vt = "boolean"
    else:
        vt = "numeric"
    return '<KEYVALUE VALUETYPE="%s">%s</KEYVALUE>' % (vt, format_scalar(v.value, v.type))


def write_instancename(path):
    out = ['<INSTANCENAME CLASSNAME="%s">' % attr(path.classname)]
    for name, v in path.keys:
        out.append('<KEYBINDING NAME="%s">' % attr(name))
        if isinstance(v.value, ObjectPath):
            out.append(write_reference(v.value))
        else:
            out.append(write_keyvalue(v))
        out.append("</KEYBINDING>")
    out.append("</INSTANCENAME>")
    return "".join(out)


def write_reference(path):
    """VALUE.REFERENCE holding INSTANCEPATH (with host), LOCALINSTANCEPATH (with namespace)
    or INSTANCENAME, by what the path carries."""
    if path.host and path.namespace:
        inner = "<INSTANCEPATH><NAMESPACEPATH><HOST>%s</HOST>%s</NAMESPACEPATH>%s</INSTANCEPATH>" % (
            esc(path.host), write_namespace(path.namespace), write_instancename(path))
    elif path.namespace:
        inner = "<LOCALINSTANCEPATH>%s%s</LOCALINSTANCEPATH>" % (
            write_namespace(path.namespace), write_instancename(path))
    else:
        inner = write_instancename(path)
    return "<VALUE.REFERENCE>%s</VALUE.REFERENCE>" % inner


def write_value(v):
    """The value element(s) of a property or parameter; empty text for null."""
    if v.value is None:
        return ""
    if v.type == "reference":
        if v.array:
            return "<VALUE.REFARRAY>%s</VALUE.REFARRAY>" % "".join(
                "<VALUE.NULL></VALUE.NULL>" if p is None else write_reference(p) for p in v.value)
        return write_reference(v.value)
    if v.array:
        return "<VALUE.ARRAY>%s</VALUE.ARRAY>" % "".join(
            "<VALUE.NULL></VALUE.NULL>" if x is None else
            "<VALUE>%s</VALUE>" % format_scalar(x, v.type) for x in v.value)
    return "<VALUE>%s</VALUE>" % format_scalar(v.value, v.type)


def write_property(p, include_origin=False, qualifiers=""):
    v = p.value
    origin = ' CLASSORIGIN="%s"' % attr(p.origin) if include_origin and p.origin else ""
    if v.type == "reference":
        refclass = ' REFERENCECLASS="%s"' % attr(p.refclass) if p.refclass else ""
        return '<PROPERTY.REFERENCE NAME="%s"%s%s>%s%s</PROPERTY.REFERENCE>' % (
            attr(p.name), refclass, origin, qualifiers, write_value(v))
    if v.array:
        return '<PROPERTY.ARRAY NAME="%s" TYPE="%s"%s>%s%s</PROPERTY.ARRAY>' % (
            attr(p.name), attr(v.type), origin, qualifiers, write_value(v))
    return '<PROPERTY NAME="%s" TYPE="%s"%s>%s%s</PROPERTY>' % (
        attr(p.name), attr(v.type), origin, qualifiers, write_value(v))


def write_instance(inst, include_origin=False, property_filter=None):
    props = inst.properties
    if property_filter is not None:
        wanted = {n.lower() for n in property_filter}
        props = [p for p in props if p.name.lower() in wanted]
    return '<INSTANCE CLASSNAME="%s">%s</INSTANCE>' % (
        attr(inst.classname), "".join(write_property(p, include_origin) for p in props))


def write_paramvalue(name, v):
    if v.type == "reference":
        ptype = "reference"
    else:
        ptype = v.type
    return '<PARAMVALUE NAME="%s" PARAMTYPE="%s">%s</PARAMVALUE>' % (
        attr(name), attr(ptype), write_value(v))


def write_error(code, description):
    return '<ERROR CODE="%d" DESCRIPTION="%s"></ERROR>' % (code, attr(description))


def envelope(message_id, inner, simple="SIMPLERSP"):
    return ('<?xml version="1.0" encoding="utf-8" ?>\n'
            '<CIM CIMVERSION="2.0" DTDVERSION="2.0"><MESSAGE ID="%s" PROTOCOLVERSION="1.0">'
            "<%s>%s</%s></MESSAGE></CIM>\n" % (attr(message_id), simple, inner, simple))


def imethod_response(message_id, name, ireturn=None, error=None, empty_ireturn=False):
    """ireturn: text inside IRETURNVALUE, or None for no IRETURNVALUE (empty_ireturn writes
    an empty one)."""
    if error is not None:
        inner = write_error(*error)
    elif ireturn is not None:
        inner = "<IRETURNVALUE>%s</IRETURNVALUE>" % ireturn
    elif empty_ireturn:
        inner = "<IRETURNVALUE></IRETURNVALUE>"
    else:
        inner = ""
    return envelope(message_id, '<IMETHODRESPONSE NAME="%s">%s</IMETHODRESPONSE>' % (
        attr(name), inner))


def method_response(message_id, name, return_value=None, out_params=(), error=None):
    if error is not None:
        inner = write_error(*error)
    else:
        inner = ""
        if return_value is not None:
            inner += '<RETURNVALUE PARAMTYPE="%s">%s</RETURNVALUE>' % (
                attr(return_value.type), write_value(return_value))
        inner += "".join(write_paramvalue(n, v) for n, v in out_params)
    return envelope(message_id, '<METHODRESPONSE NAME="%s">%s</METHODRESPONSE>' % (
        attr(name), inner))


def export_request(message_id, instance):
    return envelope(message_id,
                    '<EXPMETHODCALL NAME="ExportIndication"><EXPPARAMVALUE NAME="NewIndication">'
                    "%s</EXPPARAMVALUE></EXPMETHODCALL>" % write_instance(instance),
                    "SIMPLEEXPREQ")
