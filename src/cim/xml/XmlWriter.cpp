// SPDX-License-Identifier: Apache-2.0
// CIM-XML request writer (DSP0201, CIM DTD 2.2) and the listener's export answers. One function per
// DTD element, named after it; each appends the element to the document text.
#include <charconv>
#include <cmath>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "cim/Exception.h"
#include "cim/xml/CimXml.h"

namespace cim::xml {

namespace {

using Out = std::string;

// Which bytes go out as they are: bit 0 in character data, bit 1 in attribute values.
constexpr unsigned char PLAIN_IN_TEXT = 1;
constexpr unsigned char PLAIN_IN_ATTRIBUTE = 2;
// Built at compile time, so a lookup costs one array read. Bytes from 0x80 up count as plain under
// both flags, which lets UTF-8 sequences through untouched; the table does not check that they are
// well formed.
struct PlainTable {
    unsigned char flags[256];
    constexpr PlainTable() : flags() {
        for (int i = 0; i < 256; ++i) {
            bool special = i < 0x20 || i == '&' || i == '<' || i == '>' || i == '"' || i == '\'';
            flags[i] = special ? 0 : PLAIN_IN_TEXT | PLAIN_IN_ATTRIBUTE;
        }
        // Both characters were set to 0 by the loop as control characters, so these two
        // assignments have to come after it. They give back the text flag and leave the attribute
        // flag off. Carriage return stays at 0 and therefore needs a reference in both places.
        flags[static_cast<unsigned char>('\t')] = PLAIN_IN_TEXT;
        flags[static_cast<unsigned char>('\n')] = PLAIN_IN_TEXT;
    }
};
constexpr PlainTable PLAIN;

// The first character from p on that needs a reference (or end). Sixteen bytes at a time where
// the processor allows: a block with no special and no control character is passed over whole.
const char* scanPlain(const char* p, const char* end, unsigned char mask) {
#ifdef __SSE2__
    const __m128i amp = _mm_set1_epi8('&'), lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>');
    const __m128i quot = _mm_set1_epi8('"'), apos = _mm_set1_epi8('\'');
    const __m128i lastControl = _mm_set1_epi8(0x1F);
    // Only full blocks are loaded, so no byte past end is read. The last 0 to 15 bytes are left to
    // the table loop below, which is also the whole scan where SSE2 is missing. Both must agree on
    // what is special: a character added to PlainTable needs its own compare here too.
    while (end - p >= 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, amp), _mm_cmpeq_epi8(x, lt)),
                                       _mm_or_si128(_mm_cmpeq_epi8(x, gt), _mm_cmpeq_epi8(x, quot)));
        special = _mm_or_si128(special, _mm_cmpeq_epi8(x, apos));
        // Bytes up to 0x1F: unsigned min(x, 0x1F) == x.
        special = _mm_or_si128(special, _mm_cmpeq_epi8(_mm_min_epu8(x, lastControl), x));
        // One bit per byte, with the lowest bit for the first byte of the block. In a block that
        // starts with "ab<" and holds nothing else special, only bit 2 is set, and p moves on by 2
        // to the '<'.
        int bits = _mm_movemask_epi8(special);
        if (bits == 0) {
            p += 16;
            continue;
        }
        // Counting trailing zeros is undefined for 0, which the branch above has already taken
        // out.
        p += __builtin_ctz(static_cast<unsigned>(bits));
        // A tab or line feed in character data goes out as it is.
        if (!(PLAIN.flags[static_cast<unsigned char>(*p)] & mask)) return p;
        // The scan starts again with a fresh block right after the tab or line feed, because the
        // bits already computed are relative to the old start. With a line feed at offset 3, the
        // next load begins at offset 4.
        ++p;
    }
#endif
    while (p != end && (PLAIN.flags[static_cast<unsigned char>(*p)] & mask)) ++p;
    return p;
}

// Character data and attribute values: the five XML specials become entities. A carriage return,
// tab or line feed in an attribute, and a carriage return in text, are written as character
// references so that the receiver's XML normalisation does not change them. Other control
// characters cannot be carried by XML 1.0 at all.
void appendEscaped(Out& out, std::string_view text, bool attribute) {
    const unsigned char mask = attribute ? PLAIN_IN_ATTRIBUTE : PLAIN_IN_TEXT;
    const char* p = text.data();
    const char* const end = p + text.size();
    // Each pass copies one plain run, which may be empty, and then deals with the one character
    // that stopped it. For "a<b" the passes append "a" and "&lt;", then "b", and the loop ends at
    // the break.
    while (p != end) {
        // The plain characters up to the next one that needs a reference go out in one piece.
        const char* run = p;
        p = scanPlain(p, end, mask);
        out.append(run, static_cast<std::size_t>(p - run));
        if (p == end) break;
        // p is moved past the character here, before the switch, so each pass consumes at least
        // one byte and the loop must end.
        char c = *p++;
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            case '\r':
                out += "&#13;";
                break;
            case '\t':
                if (attribute)
                    out += "&#9;";
                else
                    out += c;
                break;
            case '\n':
                if (attribute)
                    out += "&#10;";
                else
                    out += c;
                break;
            default:
                // The comparison is made on the unsigned value, because where char is signed a
                // byte from 0x80 up would be negative and pass for a control character.
                if (static_cast<unsigned char>(c) < 0x20) {
                    throw Exception("cannot write control character " +
                                    std::to_string(static_cast<unsigned>(static_cast<unsigned char>(c))) +
                                    " in CIM-XML");
                }
                out += c;
        }
    }
}

// Writes its own leading space, so it can be called straight after the element name or after
// another attribute, as long as the start tag has not been closed with '>'. Only the value is
// escaped; name goes out as given and must already be a valid XML name.
void attribute(Out& out, const char* name, std::string_view value) {
    out += ' ';
    out += name;
    out += "=\"";
    appendEscaped(out, value, true);
    out += '"';
}

void text(Out& out, std::string_view value) {
    appendEscaped(out, value, false);
}

// ---- Object paths held as text (reference-valued keys) ----

struct ParsedKey {
    std::string name;
    std::string value;
    CIMKeyBinding::Type type;
};

[[noreturn]] void badPath(const std::string& path, const char* why) {
    throw Exception("cannot write reference \"" + path + "\": " + why);
}

// Reads the text form CIMObjectPath::toString writes back into a path. Quoted key values of a
// nested path are taken as strings; unquoted ones as booleans (TRUE/FALSE) or numbers.
CIMObjectPath parseObjectPath(const std::string& path) {
    std::size_t pos = 0;
    String host;
    if (path.compare(0, 2, "//") == 0) {
        std::size_t slash = path.find('/', 2);
        if (slash == std::string::npos) badPath(path, "host without a namespace or class");
        host = String(path.substr(2, slash - 2));
        pos = slash + 1;
    }
    // The search starts after the host, so the dots of a host name or IP address are not mistaken
    // for the start of the keys.
    std::size_t dot = path.find('.', pos);
    std::size_t head = dot == std::string::npos ? path.size() : dot;
    // Looking backwards from the first key dot keeps colons inside key values out of play. The
    // test against pos below does the same for the colon of a host's port: in "//h:5989/X" the
    // only colon lies before pos, so no namespace is taken from it.
    std::size_t colon = path.rfind(':', head);
    String nameSpace;
    if (colon != std::string::npos && colon >= pos) {
        nameSpace = String(path.substr(pos, colon - pos));
        pos = colon + 1;
    }
    std::string className = path.substr(pos, head - pos);
    if (className.empty()) badPath(path, "no class name");
    Array<CIMKeyBinding> keys;
    pos = head;
    // At the top of each pass pos stands on a separator, or at the end of the path when no keys
    // are left. A separator with nothing after it, as in "X.Id=7,", finds no '=' and is refused.
    while (pos < path.size()) {
        ++pos;  // '.' before the first key, ',' before the others
        std::size_t eq = path.find('=', pos);
        if (eq == std::string::npos || eq == pos) badPath(path, "key without a name or value");
        std::string name = path.substr(pos, eq - pos);
        pos = eq + 1;
        std::string value;
        CIMKeyBinding::Type type;
        if (pos < path.size() && path[pos] == '"') {
            ++pos;
            bool closed = false;
            while (pos < path.size()) {
                char c = path[pos++];
                // A backslash makes the next character literal, so an escaped quote does not end
                // the value and a doubled backslash yields one. This also removes one level of
                // escaping from a path nested inside a key value.
                if (c == '\\' && pos < path.size()) {
                    value += path[pos++];
                } else if (c == '"') {
                    closed = true;
                    break;
                } else {
                    value += c;
                }
            }
            if (!closed) badPath(path, "unterminated quoted key value");
            type = CIMKeyBinding::STRING;
        } else {
            // An unquoted value has no escapes and runs to the next comma, or to the end of the
            // path when this is the last key.
            std::size_t end = path.find(',', pos);
            if (end == std::string::npos) end = path.size();
            value = path.substr(pos, end - pos);
            pos = end;
            type = (String::equalNoCase(value, "TRUE") || String::equalNoCase(value, "FALSE"))
                       ? CIMKeyBinding::BOOLEAN
                       : CIMKeyBinding::NUMERIC;
        }
        // This catches text after a closing quote, as in Id="a"b. An unquoted value cannot fail
        // here, since it ends at a comma or at the end of the path.
        if (pos < path.size() && path[pos] != ',') badPath(path, "expected ',' after a key value");
        keys.append(CIMKeyBinding(CIMName(String(name)), String(value), type));
    }
    return CIMObjectPath(host, CIMNamespaceName(nameSpace), CIMName(String(className)), keys);
}

// ---- Names and paths ----

void writeNamespace(Out& out, std::string_view segment) {
    out += "<NAMESPACE";
    attribute(out, "NAME", segment);
    out += "/>";
}

// LOCALNAMESPACEPATH: one NAMESPACE per segment of "root/cimv2".
void writeLocalNamespacePath(Out& out, const CIMNamespaceName& nameSpace) {
    const std::string& ns = nameSpace.getString().str();
    out += "<LOCALNAMESPACEPATH>";
    std::size_t start = 0;
    bool any = false;
    // Empty segments are skipped, so "/root//cimv2/" gives the same two elements as "root/cimv2".
    // Setting slash to the size when none is left makes start one larger than the size, which ends
    // the loop after the last segment.
    while (start <= ns.size()) {
        std::size_t slash = ns.find('/', start);
        if (slash == std::string::npos) slash = ns.size();
        if (slash > start) {
            writeNamespace(out, std::string_view(ns).substr(start, slash - start));
            any = true;
        }
        start = slash + 1;
    }
    // The DTD requires at least one NAMESPACE: a request without a namespace cannot be written.
    if (!any) throw Exception("cannot write a CIM-XML request without a namespace (found \"" + ns + "\")");
    out += "</LOCALNAMESPACEPATH>";
}

void writeHost(Out& out, const String& host) {
    out += "<HOST>";
    text(out, host.str());
    out += "</HOST>";
}

void writeNamespacePath(Out& out, const String& host, const CIMNamespaceName& nameSpace) {
    out += "<NAMESPACEPATH>";
    writeHost(out, host);
    writeLocalNamespacePath(out, nameSpace);
    out += "</NAMESPACEPATH>";
}

void writeClassName(Out& out, const CIMName& className) {
    out += "<CLASSNAME";
    attribute(out, "NAME", className.getString().str());
    out += "/>";
}

// Declared ahead because the calls form a ring: a reference key leads from writeKeyBinding to
// writeValueReference, on to writeInstanceName and back to writeKeyBinding. The ring ends quickly,
// since parseObjectPath never yields a key of type REFERENCE.
void writeValueReference(Out& out, const CIMObjectPath& path);

void writeKeyValue(Out& out, const CIMKeyBinding& key) {
    out += "<KEYVALUE";
    switch (key.getType()) {
        case CIMKeyBinding::STRING:
            attribute(out, "VALUETYPE", "string");
            attribute(out, "TYPE", "string");
            break;
        case CIMKeyBinding::BOOLEAN:
            attribute(out, "VALUETYPE", "boolean");
            attribute(out, "TYPE", "boolean");
            break;
        // This branch is meant for numeric keys. REFERENCE keys do not arrive here, because
        // writeKeyBinding sends them to writeValueReference first.
        default:
            // The width of a numeric key is not known here; TYPE is optional.
            attribute(out, "VALUETYPE", "numeric");
            break;
    }
    out += '>';
    text(out, key.getValue().str());
    out += "</KEYVALUE>";
}

void writeKeyBinding(Out& out, const CIMKeyBinding& key) {
    out += "<KEYBINDING";
    attribute(out, "NAME", key.getName().getString().str());
    out += '>';
    // A reference key is held as the text of a path, but the DTD wants it as nested elements, so
    // it is parsed here first. Text that does not parse throws and no request is produced.
    if (key.getType() == CIMKeyBinding::REFERENCE) {
        writeValueReference(out, parseObjectPath(key.getValue().str()));
    } else {
        writeKeyValue(out, key);
    }
    out += "</KEYBINDING>";
}

void writeInstanceName(Out& out, const CIMObjectPath& path) {
    out += "<INSTANCENAME";
    attribute(out, "CLASSNAME", path.getClassName().getString().str());
    out += '>';
    for (const CIMKeyBinding& key : path.getKeyBindings()) writeKeyBinding(out, key);
    out += "</INSTANCENAME>";
}

// The namespace is a separate argument, so a method call can use the namespace of the request
// whatever the path itself holds. Only class name and keys are taken from path.
void writeLocalInstancePath(Out& out, const CIMNamespaceName& nameSpace, const CIMObjectPath& path) {
    out += "<LOCALINSTANCEPATH>";
    writeLocalNamespacePath(out, nameSpace);
    writeInstanceName(out, path);
    out += "</LOCALINSTANCEPATH>";
}

void writeInstancePath(Out& out, const CIMObjectPath& path) {
    out += "<INSTANCEPATH>";
    writeNamespacePath(out, path.getHost(), path.getNameSpace());
    writeInstanceName(out, path);
    out += "</INSTANCEPATH>";
}

void writeLocalClassPath(Out& out, const CIMNamespaceName& nameSpace, const CIMName& className) {
    out += "<LOCALCLASSPATH>";
    writeLocalNamespacePath(out, nameSpace);
    writeClassName(out, className);
    out += "</LOCALCLASSPATH>";
}

// VALUE.REFERENCE: INSTANCEPATH when the path names a host, LOCALINSTANCEPATH when it names a
// namespace, INSTANCENAME otherwise.
void writeValueReference(Out& out, const CIMObjectPath& path) {
    out += "<VALUE.REFERENCE>";
    // INSTANCEPATH needs both parts, since writeLocalNamespacePath throws when it finds no
    // segment. A path with a host but no namespace therefore goes out as a plain INSTANCENAME,
    // without the host.
    if (!path.getHost().empty() && !path.getNameSpace().isNull()) {
        writeInstancePath(out, path);
    } else if (!path.getNameSpace().isNull()) {
        writeLocalInstancePath(out, path.getNameSpace(), path);
    } else {
        writeInstanceName(out, path);
    }
    out += "</VALUE.REFERENCE>";
}

// ---- Values ----

template <class T>
void appendNumber(Out& out, T x) {
    if constexpr (std::is_floating_point_v<T>) {
        // DSP0201 spells the special reals NaN, INF and -INF.
        if (std::isnan(x)) {
            out += "NaN";
            return;
        }
        if (std::isinf(x)) {
            out += x < 0 ? "-INF" : "INF";
            return;
        }
    }
    // 64 bytes are ample: a 64-bit integer takes at most 20 characters and the shortest form of a
    // double about 24. That is why the error code in result is not looked at.
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof(buffer), x);
    out.append(buffer, result.ptr);
}

void appendChar16(Out& out, Char16 c) {
    // Values from 0xD800 to 0xDFFF are halves of a UTF-16 surrogate pair and stand for no
    // character alone; XML has no way to carry 0.
    if (c == 0 || (c >= 0xD800 && c <= 0xDFFF)) {
        throw Exception("cannot write char16 value " + std::to_string(static_cast<unsigned>(c)) +
                        " in CIM-XML");
    }
    std::string utf8;
    if (c < 0x80) {
        utf8 += static_cast<char>(c);
    } else if (c < 0x800) {
        utf8 += static_cast<char>(0xC0 | (c >> 6));
        utf8 += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        // Three bytes cover the rest of the 16-bit range, holding the top 4, middle 6 and low 6
        // bits. The euro sign 0x20AC becomes E2 82 AC.
        utf8 += static_cast<char>(0xE0 | (c >> 12));
        utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        utf8 += static_cast<char>(0x80 | (c & 0x3F));
    }
    // Going through text() escapes a char16 such as '&' and refuses the control characters that
    // XML cannot carry.
    text(out, utf8);
}

template <class T>
void appendValueText(Out& out, const T& x) {
    // Order matters: Boolean and Char16 are tested ahead of the arithmetic branch, so that a
    // built-in type behind either name is written as TRUE/FALSE or as a character and not as a
    // number. The last branch takes types that have a toString, such as CIMDateTime.
    if constexpr (std::is_same_v<T, Boolean>) {
        out += x ? "TRUE" : "FALSE";
    } else if constexpr (std::is_same_v<T, Char16>) {
        appendChar16(out, x);
    } else if constexpr (std::is_arithmetic_v<T>) {
        appendNumber(out, x);
    } else if constexpr (std::is_same_v<T, String>) {
        text(out, x.str());
    } else {
        text(out, x.toString().str());
    }
}

template <class T>
void writeValue(Out& out, const T& x) {
    out += "<VALUE>";
    appendValueText(out, x);
    out += "</VALUE>";
}

// VALUE.ARRAY: (VALUE | VALUE.NULL)*, and VALUE.REFARRAY: (VALUE.REFERENCE | VALUE.NULL)*; nulls
// holds the positions of the null elements, ascending.
template <class T>
void writeValueArray(Out& out, const Array<T>& items, const Array<Uint32>& nulls) {
    out += std::is_same_v<T, CIMObjectPath> ? "<VALUE.REFARRAY>" : "<VALUE.ARRAY>";
    std::size_t nextNull = 0;
    Uint32 i = 0;
    for (const auto& item : items) {
        if (nextNull < nulls.size() && nulls.getData()[nextNull] == i) {
            ++nextNull;
            out += "<VALUE.NULL/>";
        } else if constexpr (std::is_same_v<T, CIMObjectPath>) {
            writeValueReference(out, item);
        } else {
            writeValue(out, T(item));
        }
        ++i;
    }
    out += std::is_same_v<T, CIMObjectPath> ? "</VALUE.REFARRAY>" : "</VALUE.ARRAY>";
}

// Writes the non-null value v: VALUE, VALUE.ARRAY, VALUE.REFERENCE or VALUE.REFARRAY.
// The value is written from where it is held; get() only serves to report a mismatch.
template <class T>
void writeTyped(Out& out, const CIMValue& v) {
    if (v.isArray()) {
        const Array<T>* held = v.getPointer<Array<T>>();
        // Declared outside the if because held may point at it until the array has been written.
        // The same goes for x in the scalar branch.
        Array<T> items;
        if (held == nullptr) {
            v.get(items);
            held = &items;
        }
        writeValueArray(out, *held, v.getNullElements());
    } else {
        const T* held = v.getPointer<T>();
        T x{};
        if (held == nullptr) {
            v.get(x);
            held = &x;
        }
        if constexpr (std::is_same_v<T, CIMObjectPath>) {
            writeValueReference(out, *held);
        } else {
            writeValue(out, *held);
        }
    }
}

// Turns the runtime type into the template argument of writeTyped. A null value writes nothing, so
// the enclosing element stays empty and the reader sees null; the callers have already put the
// type in an attribute where they write one. A new CIM type needs a case here, as a type without
// one would also leave the element empty.
void writeAnyValue(Out& out, const CIMValue& v) {
    if (v.isNull()) return;
    switch (v.getType()) {
        case CIMTYPE_BOOLEAN:
            writeTyped<Boolean>(out, v);
            break;
        case CIMTYPE_UINT8:
            writeTyped<Uint8>(out, v);
            break;
        case CIMTYPE_SINT8:
            writeTyped<Sint8>(out, v);
            break;
        case CIMTYPE_UINT16:
            writeTyped<Uint16>(out, v);
            break;
        case CIMTYPE_SINT16:
            writeTyped<Sint16>(out, v);
            break;
        case CIMTYPE_UINT32:
            writeTyped<Uint32>(out, v);
            break;
        case CIMTYPE_SINT32:
            writeTyped<Sint32>(out, v);
            break;
        case CIMTYPE_UINT64:
            writeTyped<Uint64>(out, v);
            break;
        case CIMTYPE_SINT64:
            writeTyped<Sint64>(out, v);
            break;
        case CIMTYPE_REAL32:
            writeTyped<Real32>(out, v);
            break;
        case CIMTYPE_REAL64:
            writeTyped<Real64>(out, v);
            break;
        case CIMTYPE_CHAR16:
            writeTyped<Char16>(out, v);
            break;
        case CIMTYPE_STRING:
            writeTyped<String>(out, v);
            break;
        case CIMTYPE_DATETIME:
            writeTyped<CIMDateTime>(out, v);
            break;
        case CIMTYPE_REFERENCE:
            writeTyped<CIMObjectPath>(out, v);
            break;
    }
}

// ---- Instances ----

void writePropertyAttributes(Out& out, const CIMProperty& p) {
    if (!p.getClassOrigin().isNull()) attribute(out, "CLASSORIGIN", p.getClassOrigin().getString().str());
    if (p.getPropagated()) attribute(out, "PROPAGATED", "true");
}

void writeProperty(Out& out, const CIMProperty& p) {
    out += "<PROPERTY";
    attribute(out, "NAME", p.getName().getString().str());
    attribute(out, "TYPE", cimTypeToString(p.getType()));
    writePropertyAttributes(out, p);
    out += '>';
    writeAnyValue(out, p.getValue());
    out += "</PROPERTY>";
}

void writePropertyArray(Out& out, const CIMProperty& p) {
    out += "<PROPERTY.ARRAY";
    attribute(out, "NAME", p.getName().getString().str());
    attribute(out, "TYPE", cimTypeToString(p.getType()));
    // A size of 0 leaves ARRAYSIZE out, so the property is sent without a fixed size.
    if (p.getArraySize() != 0) attribute(out, "ARRAYSIZE", std::to_string(p.getArraySize()));
    writePropertyAttributes(out, p);
    out += '>';
    writeAnyValue(out, p.getValue());
    out += "</PROPERTY.ARRAY>";
}

// There is no TYPE attribute because the DTD defines none for this element. writeInstance lets
// only scalar references through to here, so the value comes out as a single VALUE.REFERENCE or is
// absent when null.
void writePropertyReference(Out& out, const CIMProperty& p) {
    out += "<PROPERTY.REFERENCE";
    attribute(out, "NAME", p.getName().getString().str());
    if (!p.getReferenceClassName().isNull()) {
        attribute(out, "REFERENCECLASS", p.getReferenceClassName().getString().str());
    }
    writePropertyAttributes(out, p);
    out += '>';
    writeAnyValue(out, p.getValue());
    out += "</PROPERTY.REFERENCE>";
}

// Sends the class name and the properties in the order they are held. The reference test comes
// before the array test; otherwise a reference array would slip into PROPERTY.ARRAY instead of
// being refused.
void writeInstance(Out& out, const CIMInstance& instance) {
    out += "<INSTANCE";
    attribute(out, "CLASSNAME", instance.getClassName().getString().str());
    out += '>';
    for (Uint32 i = 0; i < instance.getPropertyCount(); ++i) {
        const CIMProperty& p = instance.getProperty(i);
        if (p.getType() == CIMTYPE_REFERENCE) {
            // CIM DTD 2.2 has no array-of-references property element.
            if (p.isArray()) {
                throw Exception("cannot write reference array property " + p.getName().getString().str());
            }
            writePropertyReference(out, p);
        } else if (p.isArray()) {
            writePropertyArray(out, p);
        } else {
            writeProperty(out, p);
        }
    }
    out += "</INSTANCE>";
}

// ---- Parameters and calls ----

void openIParamValue(Out& out, const char* name) {
    out += "<IPARAMVALUE";
    attribute(out, "NAME", name);
    out += '>';
}

void writeIParamValue(Out& out, const char* name, Boolean flag) {
    openIParamValue(out, name);
    writeValue(out, flag);
    out += "</IPARAMVALUE>";
}

void writeIParamValue(Out& out, const char* name, const CIMName& className) {
    openIParamValue(out, name);
    writeClassName(out, className);
    out += "</IPARAMVALUE>";
}

// Only class name and keys are sent. A host or namespace in path is dropped without notice,
// because the call is addressed by the LOCALNAMESPACEPATH that openIMethodCall writes.
void writeIParamValueInstanceName(Out& out, const char* name, const CIMObjectPath& path) {
    openIParamValue(out, name);
    writeInstanceName(out, path);
    out += "</IPARAMVALUE>";
}

void writeIParamValue(Out& out, const char* name, const CIMInstance& instance) {
    openIParamValue(out, name);
    writeInstance(out, instance);
    out += "</IPARAMVALUE>";
}

// PropertyList only when the caller gave one: a null list means all properties.
void writeIParamValue(Out& out, const char* name, const CIMPropertyList& propertyList) {
    if (propertyList.isNull()) return;
    openIParamValue(out, name);
    // A list that is not null but empty still gives an empty VALUE.ARRAY, which asks for no
    // properties. It must not be folded into the null case, which asks for all of them.
    out += "<VALUE.ARRAY>";
    for (const CIMName& property : propertyList.getNames()) writeValue(out, property.getString());
    out += "</VALUE.ARRAY>";
    out += "</IPARAMVALUE>";
}

void writeParamValue(Out& out, const CIMParamValue& param) {
    out += "<PARAMVALUE";
    attribute(out, "NAME", param.getParameterName().str());
    // An untyped parameter goes out without PARAMTYPE, leaving the receiver to work out the type.
    // A null value still produces the PARAMVALUE element with its name, but with no content.
    if (param.isTyped()) attribute(out, "PARAMTYPE", cimTypeToString(param.getValue().getType()));
    out += '>';
    writeAnyValue(out, param.getValue());
    out += "</PARAMVALUE>";
}

// A string PARAMVALUE whose text its producer writes in place. The text goes out as written when
// no character of it needs a reference (base64 text never does); otherwise it is escaped like any
// string's.
void writeParamText(Out& out, const CIMParamText& param) {
    out += "<PARAMVALUE";
    attribute(out, "NAME", param.name.str());
    attribute(out, "PARAMTYPE", cimTypeToString(CIMTYPE_STRING));
    out += "><VALUE>";
    const std::size_t at = out.size();
    out.resize(at + param.length);
    param.write(out.data() + at);
    const char* const end = out.data() + out.size();
    if (scanPlain(out.data() + at, end, PLAIN_IN_TEXT) != end) {
        const std::string written = out.substr(at);
        out.resize(at);
        text(out, written);
    }
    out += "</VALUE></PARAMVALUE>";
}

// Leaves CIM, MESSAGE and SIMPLEREQ open, so every call has to be matched by closeMessage, which
// ends them in reverse order.
void openMessage(Out& out, Uint32 messageId) {
    out += "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\"><MESSAGE";
    attribute(out, "ID", std::to_string(messageId));
    attribute(out, "PROTOCOLVERSION", "1.0");
    out += "><SIMPLEREQ>";
}

void closeMessage(Out& out) {
    out += "</SIMPLEREQ></MESSAGE></CIM>";
}

// The DTD wants the namespace path ahead of the parameters, so it is written here and the
// IPARAMVALUE elements follow. Throws when the namespace is empty. Pair it with closeIMethodCall,
// which also closes the message.
void openIMethodCall(Out& out, Uint32 messageId, const char* method, const CIMNamespaceName& nameSpace) {
    openMessage(out, messageId);
    out += "<IMETHODCALL";
    attribute(out, "NAME", method);
    out += '>';
    writeLocalNamespacePath(out, nameSpace);
}

void closeIMethodCall(Out& out) {
    out += "</IMETHODCALL>";
    closeMessage(out);
}

// DSP0200 CIMObject header: characters that RFC 2396 does not allow in a URI are %-escaped.
std::string uriEscape(std::string_view value) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (char c : value) {
        // Without the unsigned value, a byte from 0x80 up could give a negative index into HEX
        // below. Non-ASCII text is escaped byte by byte, so UTF-8 C3 A9 becomes %C3%A9. '%' is not
        // in the allowed list and becomes %25, while '/' and ':' pass, which leaves "root/cimv2"
        // as it is.
        unsigned char u = static_cast<unsigned char>(c);
        bool allowed = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                       std::string_view("-_.!~*'();/?:@&=+$,").find(c) != std::string_view::npos;
        if (allowed) {
            out += c;
        } else {
            out += '%';
            out += HEX[u >> 4];
            out += HEX[u & 0x0F];
        }
    }
    return out;
}

// Takes over the finished body without copying it. The encoders give the same method name here and
// to openIMethodCall; the two must stay equal, as the name beside the body has to agree with the
// one inside it.
Request intrinsic(Out&& body, const char* method, const CIMNamespaceName& nameSpace) {
    return Request{std::move(body), method, uriEscape(nameSpace.getString().str())};
}

}  // namespace

// The intrinsic encoders share one pattern: open the call, write the parameters, close it, then
// wrap the body with intrinsic. The flags are sent even when they equal the server's defaults, so
// the result does not depend on those defaults.
Request encodeGetClass(Uint32 messageId, const CIMNamespaceName& nameSpace, const CIMName& className,
                       Boolean localOnly, Boolean includeQualifiers, Boolean includeClassOrigin,
                       const CIMPropertyList& propertyList) {
    Out out;
    openIMethodCall(out, messageId, "GetClass", nameSpace);
    writeIParamValue(out, "ClassName", className);
    writeIParamValue(out, "LocalOnly", localOnly);
    writeIParamValue(out, "IncludeQualifiers", includeQualifiers);
    writeIParamValue(out, "IncludeClassOrigin", includeClassOrigin);
    writeIParamValue(out, "PropertyList", propertyList);
    closeIMethodCall(out);
    return intrinsic(std::move(out), "GetClass", nameSpace);
}

Request encodeGetInstance(Uint32 messageId, const CIMNamespaceName& nameSpace,
                          const CIMObjectPath& instanceName, Boolean localOnly, Boolean includeQualifiers,
                          Boolean includeClassOrigin, const CIMPropertyList& propertyList) {
    Out out;
    openIMethodCall(out, messageId, "GetInstance", nameSpace);
    writeIParamValueInstanceName(out, "InstanceName", instanceName);
    writeIParamValue(out, "LocalOnly", localOnly);
    writeIParamValue(out, "IncludeQualifiers", includeQualifiers);
    writeIParamValue(out, "IncludeClassOrigin", includeClassOrigin);
    writeIParamValue(out, "PropertyList", propertyList);
    closeIMethodCall(out);
    return intrinsic(std::move(out), "GetInstance", nameSpace);
}

// deepInheritance comes before localOnly in the argument list but after it in the message. Both
// are Booleans, so the compiler will not notice if a caller swaps them.
Request encodeEnumerateInstances(Uint32 messageId, const CIMNamespaceName& nameSpace,
                                 const CIMName& className, Boolean deepInheritance, Boolean localOnly,
                                 Boolean includeQualifiers, Boolean includeClassOrigin,
                                 const CIMPropertyList& propertyList) {
    Out out;
    openIMethodCall(out, messageId, "EnumerateInstances", nameSpace);
    writeIParamValue(out, "ClassName", className);
    writeIParamValue(out, "LocalOnly", localOnly);
    writeIParamValue(out, "DeepInheritance", deepInheritance);
    writeIParamValue(out, "IncludeQualifiers", includeQualifiers);
    writeIParamValue(out, "IncludeClassOrigin", includeClassOrigin);
    writeIParamValue(out, "PropertyList", propertyList);
    closeIMethodCall(out);
    return intrinsic(std::move(out), "EnumerateInstances", nameSpace);
}

Request encodeCreateInstance(Uint32 messageId, const CIMNamespaceName& nameSpace,
                             const CIMInstance& newInstance) {
    Out out;
    openIMethodCall(out, messageId, "CreateInstance", nameSpace);
    writeIParamValue(out, "NewInstance", newInstance);
    closeIMethodCall(out);
    return intrinsic(std::move(out), "CreateInstance", nameSpace);
}

Request encodeDeleteInstance(Uint32 messageId, const CIMNamespaceName& nameSpace,
                             const CIMObjectPath& instanceName) {
    Out out;
    openIMethodCall(out, messageId, "DeleteInstance", nameSpace);
    writeIParamValueInstanceName(out, "InstanceName", instanceName);
    closeIMethodCall(out);
    return intrinsic(std::move(out), "DeleteInstance", nameSpace);
}

Request encodeInvokeMethod(Uint32 messageId, const CIMNamespaceName& nameSpace,
                           const CIMObjectPath& objectPath, const CIMName& methodName,
                           const Array<CIMParamValue>& inParameters, const CIMParamText* textParameter) {
    // Room for the envelope and the string parameters as they are, so that a large one (a relayed
    // command) is not copied as the body grows.
    std::size_t expected = 1024;
    for (const CIMParamValue& param : inParameters) {
        if (const String* s = param.getValue().getPointer<String>()) expected += s->size() + 128;
    }
    if (textParameter != nullptr) expected += textParameter->length + 128;
    Out out;
    out.reserve(expected);
    openMessage(out, messageId);
    out += "<METHODCALL";
    attribute(out, "NAME", methodName.getString().str());
    out += '>';
    if (objectPath.getKeyBindings().size() == 0) {
        writeLocalClassPath(out, nameSpace, objectPath.getClassName());
    } else {
        writeLocalInstancePath(out, nameSpace, objectPath);
    }
    for (const CIMParamValue& param : inParameters) writeParamValue(out, param);
    if (textParameter != nullptr) writeParamText(out, *textParameter);
    out += "</METHODCALL>";
    closeMessage(out);
    // CIMObject names the target as a path relative to the server: namespace:Class[.keys].
    CIMObjectPath target(String(), nameSpace, objectPath.getClassName(), objectPath.getKeyBindings());
    return Request{std::move(out), methodName.getString().str(), uriEscape(target.toString().str())};
}

namespace {

// The export answers must always be writable: a control character that XML cannot carry (from a
// sender's MESSAGE ID, or quoted in a description) is replaced by '?'.
std::string printable(std::string_view value) {
    std::string out(value);
    for (char& c : out) {
        // Tab, line feed and carriage return are kept because appendEscaped can write them as
        // references in an attribute. Any other control character would make it throw, and the
        // sender would get no answer.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') c = '?';
    }
    return out;
}

// messageId is text and not a number because it repeats what the sender chose. inner is inserted
// without escaping, so it must be complete XML or empty.
std::string exportResponse(const std::string& messageId, const std::string& inner) {
    Out out =
        "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\"><MESSAGE";
    attribute(out, "ID", printable(messageId));
    attribute(out, "PROTOCOLVERSION", "1.0");
    out += "><SIMPLEEXPRSP><EXPMETHODRESPONSE NAME=\"ExportIndication\">";
    out += inner;
    out += "</EXPMETHODRESPONSE></SIMPLEEXPRSP></MESSAGE></CIM>";
    return out;
}

}  // namespace

std::string encodeExportIndicationResponse(const std::string& messageId) {
    // An empty method response, with no ERROR inside, tells the sender that the indication was
    // accepted.
    return exportResponse(messageId, "");
}

std::string encodeExportIndicationError(const std::string& messageId, Uint32 code,
                                        const String& description) {
    // The element is built separately with its attributes already escaped, because exportResponse
    // inserts it unchanged.
    Out error = "<ERROR";
    attribute(error, "CODE", std::to_string(code));
    attribute(error, "DESCRIPTION", printable(description.str()));
    error += "/>";
    return exportResponse(messageId, error);
}

}  // namespace cim::xml
