// SPDX-License-Identifier: Apache-2.0
// CIM-XML reader (DSP0201): server answers and export requests into the object model. One
// function per DTD element, named after it; each checks the element's name, its required
// attributes and its children, and says what it expected and what it found.
//
// The text is parsed with pugixml, which expands only the predefined and numeric character
// references and never reads a DTD (no external entities, no entity expansion). Before parsing,
// bodies over the size cap are refused; while parsing, what pugixml may allocate is bounded in
// proportion to the text, so no input builds a tree beyond that; after parsing, the tree is walked
// once with explicit depth and element-count caps, so that the recursive readers below never go
// deeper than MAX_XML_DEPTH.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <pugixml.hpp>

#include "cim/Exception.h"
#include "cim/limits.h"
#include "cim/xml/CimXml.h"

namespace cim::xml {

namespace {

using Node = pugi::xml_node;

// ---- Memory and time bounds ----

// What pugixml may still allocate on this thread while a document is parsed; no bound otherwise
// (the writer's documents, the trees being read after their parse).
thread_local std::size_t* tlParseBudget = nullptr;

void* allocateWithinBudget(std::size_t size) {
    if (std::size_t* budget = tlParseBudget) {
        if (size > *budget) return nullptr;
        *budget -= size;
    }
    return std::malloc(size);
}

void deallocate(void* p) {
    std::free(p);
}

// Installed while the library is loaded, before any thread can use pugixml. A failed allocation
// ends the parse with pugixml's out-of-memory status, which readDocument reports.
const bool ALLOCATOR_INSTALLED = [] {
    pugi::set_memory_management_functions(allocateWithinBudget, deallocate);
    return true;
}();

class ParseBudgetScope {
  public:
    explicit ParseBudgetScope(std::size_t& budget) { tlParseBudget = &budget; }
    ~ParseBudgetScope() { tlParseBudget = nullptr; }
    ParseBudgetScope(const ParseBudgetScope&) = delete;
    ParseBudgetScope& operator=(const ParseBudgetScope&) = delete;
};

// The deadline of the decode running on this thread.
thread_local Deadline tlDeadline = NO_DEADLINE;

[[noreturn]] void timedOut() {
    throw ConnectionTimeoutException("CIM-XML: decoding the answer did not end within the time-out");
}

void checkDeadline() {
    if (tlDeadline != NO_DEADLINE && std::chrono::steady_clock::now() > tlDeadline) timedOut();
}

// Loops over members or items call step() once per item; the clock is read every 1,024 steps.
class DeadlineSteps {
  public:
    void step() {
        if ((++_count & 1023u) == 0) checkDeadline();
    }

  private:
    Uint32 _count = 0;
};

// Sets the deadline of the decode that runs while it lives.
class DeadlineScope {
  public:
    explicit DeadlineScope(Deadline deadline) : _previous(tlDeadline) { tlDeadline = deadline; }
    ~DeadlineScope() { tlDeadline = _previous; }
    DeadlineScope(const DeadlineScope&) = delete;
    DeadlineScope& operator=(const DeadlineScope&) = delete;

  private:
    Deadline _previous;
};

// ---- A large string value taken over from the parsed text ----

// While a method answer parsed in place has its out-parameters read, the text of one parameter's
// own VALUE may be left where the parse put it instead of copied into a String: the reader notes
// where it lies and gives an empty String, and once everything else is read the value takes the
// answer's buffer over (a relayed command's answer text is nearly all of the answer).
struct TextTakeover {
    Node valueNode;            // the VALUE whose text may be left in place
    const char* begin;         // the parsed text's buffer
    const char* end;
    std::string_view taken;    // the text left in place; empty data() while none is
};
thread_local TextTakeover* tlTakeover = nullptr;

// Texts worth leaving in place: large, and most of the buffer they would take over.
constexpr std::size_t MIN_TAKEOVER_BYTES = 64 * 1024;

// ---- Failure messages ----

std::string describe(Node node) {
    std::string text = "<";
    text += node.name();
    text += ">";
    return text;
}

std::string where(Node node) {
    ptrdiff_t offset = node.offset_debug();
    return offset >= 0 ? " at offset " + std::to_string(offset) : std::string();
}

[[noreturn]] void fail(const std::string& message) {
    throw ParseException("CIM-XML: " + message);
}

[[noreturn]] void fail(Node node, const std::string& message) {
    fail(message + where(node));
}

// ---- Tree access ----

bool isElement(Node n) {
    return n.type() == pugi::node_element;
}

Node firstElement(Node parent) {
    for (Node n = parent.first_child(); n; n = n.next_sibling()) {
        if (isElement(n)) return n;
    }
    return Node();
}

Node nextElement(Node n) {
    for (n = n.next_sibling(); n; n = n.next_sibling()) {
        if (isElement(n)) return n;
    }
    return Node();
}

// Number of child elements of parent, to size what is read from them in one allocation.
Uint32 countElements(Node parent) {
    Uint32 count = 0;
    for (Node n = firstElement(parent); n; n = nextElement(n)) ++count;
    return count;
}

bool named(Node n, const char* name) {
    // Compared here rather than by strcmp: the names are short and this runs for every element.
    const char* actual = n.name();
    while (*name != '\0' && *actual == *name) {
        ++actual;
        ++name;
    }
    return *actual == *name;
}

void expectName(Node n, const char* name) {
    if (!named(n, name)) fail(n, std::string("expected <") + name + ">, found " + describe(n));
}

// The only child element of parent, which must be called name.
Node onlyChild(Node parent, const char* name) {
    Node child = firstElement(parent);
    if (!child)
        fail(parent, std::string("expected <") + name + "> in " + describe(parent) + ", found nothing");
    expectName(child, name);
    if (Node extra = nextElement(child)) {
        fail(extra, "unexpected " + describe(extra) + " after <" + name + "> in " + describe(parent));
    }
    return child;
}

const char* requireAttribute(Node n, const char* name) {
    pugi::xml_attribute a = n.attribute(name);
    if (!a) fail(n, describe(n) + " without the required attribute " + name);
    return a.value();
}

const char* optionalAttribute(Node n, const char* name) {
    pugi::xml_attribute a = n.attribute(name);
    return a ? a.value() : nullptr;
}

// Character data of an element. The parser stores a lone text child in the element itself
// (parse_embed_pcdata); any further text or CDATA children are appended into scratch.
std::string_view textOf(Node n, std::string& scratch) {
    std::string_view embedded = n.value();
    Node c = n.first_child();
    if (!c) return embedded;
    scratch.assign(embedded);
    for (; c; c = c.next_sibling()) {
        if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
            scratch += c.value();
        } else if (isElement(c)) {
            fail(c, "unexpected " + describe(c) + " in " + describe(n));
        }
    }
    return scratch;
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view trim(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && isSpace(s[b])) ++b;
    while (e > b && isSpace(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// ---- Scalar text ----

// DSP0201 integers: decimal, or hexadecimal with a 0x prefix, optionally signed; range-checked.
template <class T>
bool parseInteger(std::string_view s, T& out) {
    // Most numbers come without white space around them: trimmed only when they do.
    if (!s.empty() && (isSpace(s.front()) || isSpace(s.back()))) s = trim(s);
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    }
    if (s.empty()) return false;
    Uint64 magnitude = 0;
    if (base == 10 && s.size() <= 19) {
        // Up to 19 decimal digits cannot overflow 64 bits: summed here without a library call.
        for (char c : s) {
            if (c < '0' || c > '9') return false;
            magnitude = magnitude * 10 + static_cast<Uint64>(c - '0');
        }
    } else {
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
        if (ec != std::errc() || end != s.data() + s.size()) return false;
    }
    if constexpr (std::is_unsigned_v<T>) {
        if (negative && magnitude != 0) return false;
        if (magnitude > std::numeric_limits<T>::max()) return false;
        out = static_cast<T>(magnitude);
    } else {
        const Uint64 maxPositive = static_cast<Uint64>(std::numeric_limits<T>::max());
        if (negative) {
            if (magnitude > maxPositive + 1) return false;
            out = magnitude == maxPositive + 1 ? std::numeric_limits<T>::min()
                                               : static_cast<T>(-static_cast<Sint64>(magnitude));
        } else {
            if (magnitude > maxPositive) return false;
            out = static_cast<T>(magnitude);
        }
    }
    return true;
}

template <class T>
bool parseReal(std::string_view s, T& out) {
    s = trim(s);
    if (s == "NaN") {
        out = std::numeric_limits<T>::quiet_NaN();
        return true;
    }
    if (s == "INF" || s == "+INF") {
        out = std::numeric_limits<T>::infinity();
        return true;
    }
    if (s == "-INF") {
        out = -std::numeric_limits<T>::infinity();
        return true;
    }
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty() || !(std::isdigit(static_cast<unsigned char>(s[0])) || s[0] == '-' || s[0] == '.'))
        return false;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, std::chars_format::general);
    return ec == std::errc() && end == s.data() + s.size() && std::isfinite(out);
}

// ASCII letters compared without regard to case; word is upper case.
bool equalsUpper(std::string_view s, std::string_view word) {
    if (s.size() != word.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != word[i]) return false;
    }
    return true;
}

bool parseBoolean(std::string_view s, Boolean& out) {
    s = trim(s);
    if (equalsUpper(s, "TRUE")) {
        out = true;
        return true;
    }
    if (equalsUpper(s, "FALSE")) {
        out = false;
        return true;
    }
    return false;
}

// One UTF-8 character within the Basic Multilingual Plane.
bool decodeChar16(std::string_view s, Char16& out) {
    if (s.empty()) return false;
    unsigned char b0 = static_cast<unsigned char>(s[0]);
    std::size_t len = b0 < 0x80 ? 1 : (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : 0;
    if (len == 0 || s.size() != len) return false;
    char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : (b0 & 0x0F);
    for (std::size_t i = 1; i < len; ++i) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (b & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    out = static_cast<Char16>(cp);
    return true;
}

bool parseChar16(std::string_view s, Char16& out) {
    return decodeChar16(s, out) || decodeChar16(trim(s), out);
}

template <class T>
T parseScalar(Node valueNode, std::string_view text, CIMType type) {
    T x{};
    bool ok;
    if constexpr (std::is_same_v<T, Boolean>) {
        ok = parseBoolean(text, x);
    } else if constexpr (std::is_same_v<T, Char16>) {
        ok = parseChar16(text, x);
    } else if constexpr (std::is_floating_point_v<T>) {
        ok = parseReal(text, x);
    } else if constexpr (std::is_integral_v<T>) {
        ok = parseInteger(text, x);
    } else if constexpr (std::is_same_v<T, String>) {
        if (TextTakeover* t = tlTakeover) {
            if (t->taken.data() == nullptr && valueNode == t->valueNode && text.size() >= MIN_TAKEOVER_BYTES &&
                text.size() >= static_cast<std::size_t>(t->end - t->begin) / 2 && text.data() >= t->begin &&
                text.data() + text.size() <= t->end) {
                t->taken = text;
                return String();
            }
        }
        return String(text);
    } else {
        static_assert(std::is_same_v<T, CIMDateTime>);
        try {
            return CIMDateTime(String(std::string(trim(text))));
        } catch (const ParseException& e) {
            fail(valueNode, e.getMessage().str());
        }
    }
    if (!ok) {
        std::string shown(trim(text).substr(0, 64));
        fail(valueNode,
             std::string("expected a ") + cimTypeToString(type) + " value, found \"" + shown + "\"");
    }
    return x;
}

// ---- Names and paths ----

CIMObjectPath readValueReference(Node n);

CIMName readClassName(Node n) {
    expectName(n, "CLASSNAME");
    return CIMName(String(requireAttribute(n, "NAME")));
}

// LOCALNAMESPACEPATH: NAMESPACE+, joined with '/'.
CIMNamespaceName readLocalNamespacePath(Node n) {
    expectName(n, "LOCALNAMESPACEPATH");
    std::string ns;
    Node child = firstElement(n);
    if (!child) fail(n, "expected <NAMESPACE> in <LOCALNAMESPACEPATH>, found nothing");
    for (; child; child = nextElement(child)) {
        expectName(child, "NAMESPACE");
        if (!ns.empty()) ns += '/';
        ns += requireAttribute(child, "NAME");
    }
    return CIMNamespaceName(String(std::move(ns)));
}

// NAMESPACEPATH: HOST, LOCALNAMESPACEPATH.
void readNamespacePath(Node n, String& host, CIMNamespaceName& nameSpace) {
    expectName(n, "NAMESPACEPATH");
    Node hostNode = firstElement(n);
    if (!hostNode) fail(n, "expected <HOST> in <NAMESPACEPATH>, found nothing");
    expectName(hostNode, "HOST");
    std::string scratch;
    host = String(trim(textOf(hostNode, scratch)));
    Node local = nextElement(hostNode);
    if (!local) fail(n, "expected <LOCALNAMESPACEPATH> after <HOST>, found nothing");
    nameSpace = readLocalNamespacePath(local);
    if (Node extra = nextElement(local)) fail(extra, "unexpected " + describe(extra) + " in <NAMESPACEPATH>");
}

// KEYVALUE: VALUETYPE string (default), boolean or numeric; TYPE optional. Strings are kept as
// sent; booleans and numbers are checked and kept without surrounding white space.
CIMKeyBinding readKeyValue(Node n, CIMName name) {
    expectName(n, "KEYVALUE");
    const char* valueType = optionalAttribute(n, "VALUETYPE");
    std::string scratch;
    std::string_view text = textOf(n, scratch);
    if (valueType == nullptr || std::strcmp(valueType, "string") == 0) {
        return CIMKeyBinding(std::move(name), String(text), CIMKeyBinding::STRING);
    }
    std::string_view trimmed = trim(text);
    if (std::strcmp(valueType, "boolean") == 0) {
        Boolean b;
        if (!parseBoolean(trimmed, b)) {
            fail(n, "expected a boolean key value, found \"" + std::string(trimmed.substr(0, 64)) + "\"");
        }
        return CIMKeyBinding(std::move(name), String(trimmed), CIMKeyBinding::BOOLEAN);
    }
    if (std::strcmp(valueType, "numeric") == 0) {
        Sint64 i;
        Uint64 u;
        Real64 r;
        if (!parseInteger(trimmed, i) && !parseInteger(trimmed, u) && !parseReal(trimmed, r)) {
            fail(n, "expected a numeric key value, found \"" + std::string(trimmed.substr(0, 64)) + "\"");
        }
        return CIMKeyBinding(std::move(name), String(trimmed), CIMKeyBinding::NUMERIC);
    }
    fail(n, std::string("expected VALUETYPE string, boolean or numeric, found \"") + valueType + "\"");
}

// KEYBINDING: KEYVALUE or VALUE.REFERENCE.
CIMKeyBinding readKeyBinding(Node n) {
    expectName(n, "KEYBINDING");
    CIMName name(String(requireAttribute(n, "NAME")));
    Node child = firstElement(n);
    if (!child) fail(n, "expected <KEYVALUE> or <VALUE.REFERENCE> in <KEYBINDING>, found nothing");
    if (Node extra = nextElement(child)) fail(extra, "unexpected " + describe(extra) + " in <KEYBINDING>");
    if (named(child, "VALUE.REFERENCE")) return CIMKeyBinding(name, readValueReference(child));
    if (named(child, "KEYVALUE")) return readKeyValue(child, std::move(name));
    fail(child, "expected <KEYVALUE> or <VALUE.REFERENCE> in <KEYBINDING>, found " + describe(child));
}

// INSTANCENAME: KEYBINDING*, or one unnamed KEYVALUE or VALUE.REFERENCE.
CIMObjectPath readInstanceName(Node n) {
    expectName(n, "INSTANCENAME");
    CIMName className(String(requireAttribute(n, "CLASSNAME")));
    Array<CIMKeyBinding> keys;
    Node child = firstElement(n);
    if (child) keys.reserve(countElements(n));
    if (child && (named(child, "KEYVALUE") || named(child, "VALUE.REFERENCE"))) {
        if (Node extra = nextElement(child))
            fail(extra, "unexpected " + describe(extra) + " in <INSTANCENAME>");
        keys.append(named(child, "KEYVALUE") ? readKeyValue(child, CIMName())
                                             : CIMKeyBinding(CIMName(), readValueReference(child)));
    } else {
        for (; child; child = nextElement(child)) keys.append(readKeyBinding(child));
    }
    CIMObjectPath path;
    path.setClassName(std::move(className));
    path.setKeyBindings(std::move(keys));
    return path;
}

// INSTANCEPATH: NAMESPACEPATH, INSTANCENAME.
CIMObjectPath readInstancePath(Node n) {
    Node nsNode = firstElement(n);
    if (!nsNode) fail(n, "expected <NAMESPACEPATH> in <INSTANCEPATH>, found nothing");
    String host;
    CIMNamespaceName nameSpace;
    readNamespacePath(nsNode, host, nameSpace);
    Node nameNode = nextElement(nsNode);
    if (!nameNode) fail(n, "expected <INSTANCENAME> after <NAMESPACEPATH>, found nothing");
    CIMObjectPath path = readInstanceName(nameNode);
    if (Node extra = nextElement(nameNode))
        fail(extra, "unexpected " + describe(extra) + " in <INSTANCEPATH>");
    path.setHost(std::move(host));
    path.setNameSpace(std::move(nameSpace));
    return path;
}

// LOCALINSTANCEPATH: LOCALNAMESPACEPATH, INSTANCENAME.
CIMObjectPath readLocalInstancePath(Node n) {
    Node nsNode = firstElement(n);
    if (!nsNode) fail(n, "expected <LOCALNAMESPACEPATH> in <LOCALINSTANCEPATH>, found nothing");
    CIMNamespaceName nameSpace = readLocalNamespacePath(nsNode);
    Node nameNode = nextElement(nsNode);
    if (!nameNode) fail(n, "expected <INSTANCENAME> after <LOCALNAMESPACEPATH>, found nothing");
    CIMObjectPath path = readInstanceName(nameNode);
    if (Node extra = nextElement(nameNode)) {
        fail(extra, "unexpected " + describe(extra) + " in <LOCALINSTANCEPATH>");
    }
    path.setNameSpace(std::move(nameSpace));
    return path;
}

// CLASSPATH: NAMESPACEPATH, CLASSNAME.
CIMObjectPath readClassPath(Node n) {
    Node nsNode = firstElement(n);
    if (!nsNode) fail(n, "expected <NAMESPACEPATH> in <CLASSPATH>, found nothing");
    String host;
    CIMNamespaceName nameSpace;
    readNamespacePath(nsNode, host, nameSpace);
    Node nameNode = nextElement(nsNode);
    if (!nameNode) fail(n, "expected <CLASSNAME> after <NAMESPACEPATH>, found nothing");
    CIMName className = readClassName(nameNode);
    if (Node extra = nextElement(nameNode)) fail(extra, "unexpected " + describe(extra) + " in <CLASSPATH>");
    return CIMObjectPath(host, nameSpace, className);
}

// LOCALCLASSPATH: LOCALNAMESPACEPATH, CLASSNAME.
CIMObjectPath readLocalClassPath(Node n) {
    Node nsNode = firstElement(n);
    if (!nsNode) fail(n, "expected <LOCALNAMESPACEPATH> in <LOCALCLASSPATH>, found nothing");
    CIMNamespaceName nameSpace = readLocalNamespacePath(nsNode);
    Node nameNode = nextElement(nsNode);
    if (!nameNode) fail(n, "expected <CLASSNAME> after <LOCALNAMESPACEPATH>, found nothing");
    CIMName className = readClassName(nameNode);
    if (Node extra = nextElement(nameNode))
        fail(extra, "unexpected " + describe(extra) + " in <LOCALCLASSPATH>");
    return CIMObjectPath(String(), nameSpace, className);
}

// VALUE.REFERENCE: one of CLASSPATH, LOCALCLASSPATH, CLASSNAME, INSTANCEPATH, LOCALINSTANCEPATH,
// INSTANCENAME.
CIMObjectPath readValueReference(Node n) {
    expectName(n, "VALUE.REFERENCE");
    Node child = firstElement(n);
    if (!child) fail(n, "expected a path in <VALUE.REFERENCE>, found nothing");
    if (Node extra = nextElement(child))
        fail(extra, "unexpected " + describe(extra) + " in <VALUE.REFERENCE>");
    if (named(child, "INSTANCENAME")) return readInstanceName(child);
    if (named(child, "LOCALINSTANCEPATH")) return readLocalInstancePath(child);
    if (named(child, "INSTANCEPATH")) return readInstancePath(child);
    if (named(child, "CLASSNAME")) return CIMObjectPath(String(), CIMNamespaceName(), readClassName(child));
    if (named(child, "LOCALCLASSPATH")) return readLocalClassPath(child);
    if (named(child, "CLASSPATH")) return readClassPath(child);
    fail(child,
         "expected CLASSPATH, LOCALCLASSPATH, CLASSNAME, INSTANCEPATH, LOCALINSTANCEPATH or INSTANCENAME in "
         "<VALUE.REFERENCE>, found " +
             describe(child));
}

// ---- Values ----

// VALUE
template <class T>
T readValue(Node n, CIMType type, std::string& scratch) {
    expectName(n, "VALUE");
    return parseScalar<T>(n, textOf(n, scratch), type);
}

// Servers in the field send an empty VALUE (or only white space) for a boolean they have no value
// for; it is read as null rather than failing the whole answer.
bool isEmptyBoolean(Node n, std::string& scratch) {
    return trim(textOf(n, scratch)).empty();
}

// VALUE.NULL: EMPTY
void readValueNull(Node n) {
    if (Node child = firstElement(n)) fail(child, "unexpected " + describe(child) + " in <VALUE.NULL>");
}

// The array value of items, with the null elements at the positions in nulls.
template <class T>
CIMValue arrayValue(std::vector<T>&& items, std::vector<Uint32>&& nulls) {
    CIMValue value{Array<T>(std::move(items))};
    if (!nulls.empty()) value.setNullElements(Array<Uint32>(std::move(nulls)));
    return value;
}

// VALUE.ARRAY: (VALUE | VALUE.NULL)*
template <class T>
CIMValue readValueArray(Node n, CIMType type) {
    expectName(n, "VALUE.ARRAY");
    std::vector<T> items;
    std::vector<Uint32> nulls;
    // Elements that hold memory of their own are placed once; numbers are cheaper grown than counted.
    if constexpr (!std::is_arithmetic_v<T>) items.reserve(countElements(n));
    std::string scratch;
    DeadlineSteps steps;
    for (Node child = firstElement(n); child; child = nextElement(child)) {
        steps.step();
        if (named(child, "VALUE")) {
            if constexpr (std::is_same_v<T, Boolean>) {
                if (isEmptyBoolean(child, scratch)) {
                    nulls.push_back(static_cast<Uint32>(items.size()));
                    items.push_back(false);
                    continue;
                }
            }
            items.push_back(parseScalar<T>(child, textOf(child, scratch), type));
        } else if (named(child, "VALUE.NULL")) {
            readValueNull(child);
            nulls.push_back(static_cast<Uint32>(items.size()));
            items.emplace_back();
        } else {
            fail(child, "expected <VALUE> or <VALUE.NULL> in <VALUE.ARRAY>, found " + describe(child));
        }
    }
    return arrayValue(std::move(items), std::move(nulls));
}

// VALUE.REFARRAY: (VALUE.REFERENCE | VALUE.NULL)*
CIMValue readValueRefArray(Node n) {
    expectName(n, "VALUE.REFARRAY");
    std::vector<CIMObjectPath> items;
    std::vector<Uint32> nulls;
    items.reserve(countElements(n));
    DeadlineSteps steps;
    for (Node child = firstElement(n); child; child = nextElement(child)) {
        steps.step();
        if (named(child, "VALUE.NULL")) {
            readValueNull(child);
            nulls.push_back(static_cast<Uint32>(items.size()));
            items.emplace_back();
        } else {
            items.push_back(readValueReference(child));
        }
    }
    return arrayValue(std::move(items), std::move(nulls));
}

template <class T>
CIMValue readTypedValue(Node n, CIMType type, bool isArray) {
    if constexpr (std::is_same_v<T, CIMObjectPath>) {
        return isArray ? readValueRefArray(n) : CIMValue(readValueReference(n));
    } else {
        if (isArray) return readValueArray<T>(n, type);
        std::string scratch;
        if constexpr (std::is_same_v<T, Boolean>) {
            if (named(n, "VALUE") && isEmptyBoolean(n, scratch)) return CIMValue(CIMTYPE_BOOLEAN, false);
        }
        return CIMValue(readValue<T>(n, type, scratch));
    }
}

// The value element n (VALUE, VALUE.ARRAY, VALUE.REFERENCE or VALUE.REFARRAY) as a value of type.
CIMValue readAnyValue(Node n, CIMType type, bool isArray) {
    switch (type) {
        case CIMTYPE_BOOLEAN:
            return readTypedValue<Boolean>(n, type, isArray);
        case CIMTYPE_UINT8:
            return readTypedValue<Uint8>(n, type, isArray);
        case CIMTYPE_SINT8:
            return readTypedValue<Sint8>(n, type, isArray);
        case CIMTYPE_UINT16:
            return readTypedValue<Uint16>(n, type, isArray);
        case CIMTYPE_SINT16:
            return readTypedValue<Sint16>(n, type, isArray);
        case CIMTYPE_UINT32:
            return readTypedValue<Uint32>(n, type, isArray);
        case CIMTYPE_SINT32:
            return readTypedValue<Sint32>(n, type, isArray);
        case CIMTYPE_UINT64:
            return readTypedValue<Uint64>(n, type, isArray);
        case CIMTYPE_SINT64:
            return readTypedValue<Sint64>(n, type, isArray);
        case CIMTYPE_REAL32:
            return readTypedValue<Real32>(n, type, isArray);
        case CIMTYPE_REAL64:
            return readTypedValue<Real64>(n, type, isArray);
        case CIMTYPE_CHAR16:
            return readTypedValue<Char16>(n, type, isArray);
        case CIMTYPE_STRING:
            return readTypedValue<String>(n, type, isArray);
        case CIMTYPE_DATETIME:
            return readTypedValue<CIMDateTime>(n, type, isArray);
        case CIMTYPE_REFERENCE:
            return readTypedValue<CIMObjectPath>(n, type, isArray);
    }
    fail(n, "unknown CIM type");
}

// ---- Attributes shared by the declarations ----

// The CIM type of a TYPE or PARAMTYPE text: the DSP0201 names, in lower case.
bool typeFromText(const char* text, CIMType& type) {
    static constexpr const char* NAMES[] = {"boolean", "uint8",  "sint8",  "uint16",   "sint16",
                                            "uint32",  "sint32", "uint64", "sint64",   "real32",
                                            "real64",  "char16", "string", "datetime", "reference"};
    static_assert(sizeof(NAMES) / sizeof(NAMES[0]) == CIMTYPE_REFERENCE + 1);
    for (int i = 0; i <= CIMTYPE_REFERENCE; ++i) {
        if (NAMES[i][0] == text[0] && std::strcmp(NAMES[i], text) == 0) {
            type = static_cast<CIMType>(i);
            return true;
        }
    }
    return false;
}

CIMType readType(Node n, const char* attributeName, bool allowReference) {
    const char* text = requireAttribute(n, attributeName);
    CIMType type;
    if (!typeFromText(text, type) || (type == CIMTYPE_REFERENCE && !allowReference)) {
        fail(n, std::string("expected a CIM type in ") + attributeName + " of " + describe(n) + ", found \"" +
                    text + "\"");
    }
    return type;
}

Uint32 readArraySize(Node n) {
    const char* text = optionalAttribute(n, "ARRAYSIZE");
    if (text == nullptr) return 0;
    Uint32 size;
    if (!parseInteger(text, size))
        fail(n, std::string("expected ARRAYSIZE as a number, found \"") + text + "\"");
    return size;
}

CIMName optionalName(Node n, const char* attributeName) {
    const char* text = optionalAttribute(n, attributeName);
    return text ? CIMName(String(text)) : CIMName();
}

// The first child element after any QUALIFIERs (qualifiers are read past and dropped).
Node skipQualifiers(Node first) {
    while (first && named(first, "QUALIFIER")) first = nextElement(first);
    return first;
}

// An optional single value element called valueElement after the qualifiers of n.
Node optionalValueElement(Node n, const char* valueElement) {
    Node child = skipQualifiers(firstElement(n));
    if (!child) return Node();
    expectName(child, valueElement);
    if (Node extra = skipQualifiers(nextElement(child))) {
        fail(extra, "unexpected " + describe(extra) + " after <" + valueElement + "> in " + describe(n));
    }
    return child;
}

// ---- Properties, instances, classes ----

// The attributes of PROPERTY, PROPERTY.ARRAY and PROPERTY.REFERENCE, read in one pass (every
// property of an answer comes through here).
struct PropertyAttributes {
    const char* name = nullptr;
    const char* type = nullptr;
    const char* classOrigin = nullptr;
    const char* propagated = nullptr;
    const char* arraySize = nullptr;
    const char* referenceClass = nullptr;
};

PropertyAttributes readPropertyAttributes(Node n) {
    PropertyAttributes a;
    for (pugi::xml_attribute attr = n.first_attribute(); attr; attr = attr.next_attribute()) {
        const char* key = attr.name();
        const char* value = attr.value();
        switch (key[0]) {
            case 'N':
                if (std::strcmp(key, "NAME") == 0) a.name = value;
                break;
            case 'T':
                if (std::strcmp(key, "TYPE") == 0) a.type = value;
                break;
            case 'C':
                if (std::strcmp(key, "CLASSORIGIN") == 0) a.classOrigin = value;
                break;
            case 'P':
                if (std::strcmp(key, "PROPAGATED") == 0) a.propagated = value;
                break;
            case 'A':
                if (std::strcmp(key, "ARRAYSIZE") == 0) a.arraySize = value;
                break;
            case 'R':
                if (std::strcmp(key, "REFERENCECLASS") == 0) a.referenceClass = value;
                break;
            default:
                break;
        }
    }
    if (a.name == nullptr) fail(n, describe(n) + " without the required attribute NAME");
    return a;
}

CIMType propertyType(Node n, const PropertyAttributes& a) {
    if (a.type == nullptr) fail(n, describe(n) + " without the required attribute TYPE");
    CIMType type;
    if (!typeFromText(a.type, type) || type == CIMTYPE_REFERENCE) {
        fail(n, std::string("expected a CIM type in TYPE of ") + describe(n) + ", found \"" + a.type + "\"");
    }
    return type;
}

Boolean propagatedOf(Node n, const PropertyAttributes& a) {
    if (a.propagated == nullptr) return false;
    Boolean b;
    if (!parseBoolean(a.propagated, b)) {
        fail(n, std::string("expected PROPAGATED true or false, found \"") + a.propagated + "\"");
    }
    return b;
}

CIMName nameOrNull(const char* text) {
    return text ? CIMName(String(text)) : CIMName();
}

// PROPERTY: QUALIFIER*, VALUE?
CIMProperty readProperty(Node n) {
    PropertyAttributes a = readPropertyAttributes(n);
    CIMType type = propertyType(n, a);
    Boolean propagated = propagatedOf(n, a);
    Node value = optionalValueElement(n, "VALUE");
    return CIMProperty(CIMName(String(a.name)),
                       value ? readAnyValue(value, type, false) : CIMValue(type, false), 0, CIMName(),
                       nameOrNull(a.classOrigin), propagated);
}

// PROPERTY.ARRAY: QUALIFIER*, VALUE.ARRAY?
CIMProperty readPropertyArray(Node n) {
    PropertyAttributes a = readPropertyAttributes(n);
    CIMType type = propertyType(n, a);
    Uint32 arraySize = 0;
    if (a.arraySize != nullptr && !parseInteger(a.arraySize, arraySize)) {
        fail(n, std::string("expected ARRAYSIZE as a number, found \"") + a.arraySize + "\"");
    }
    Boolean propagated = propagatedOf(n, a);
    Node value = optionalValueElement(n, "VALUE.ARRAY");
    return CIMProperty(CIMName(String(a.name)),
                       value ? readAnyValue(value, type, true) : CIMValue(type, true), arraySize, CIMName(),
                       nameOrNull(a.classOrigin), propagated);
}

// PROPERTY.REFERENCE: QUALIFIER*, VALUE.REFERENCE?
CIMProperty readPropertyReference(Node n) {
    PropertyAttributes a = readPropertyAttributes(n);
    Boolean propagated = propagatedOf(n, a);
    Node value = optionalValueElement(n, "VALUE.REFERENCE");
    return CIMProperty(CIMName(String(a.name)),
                       value ? CIMValue(readValueReference(value)) : CIMValue(CIMTYPE_REFERENCE, false), 0,
                       nameOrNull(a.referenceClass), nameOrNull(a.classOrigin), propagated);
}

enum PropertyKind { NOT_A_PROPERTY, PLAIN_PROPERTY, ARRAY_PROPERTY, REFERENCE_PROPERTY };

// Which of PROPERTY, PROPERTY.ARRAY, PROPERTY.REFERENCE n is, if any.
PropertyKind propertyKind(Node n) {
    const char* name = n.name();
    if (std::strncmp(name, "PROPERTY", 8) != 0) return NOT_A_PROPERTY;
    if (name[8] == '\0') return PLAIN_PROPERTY;
    if (std::strcmp(name + 8, ".ARRAY") == 0) return ARRAY_PROPERTY;
    if (std::strcmp(name + 8, ".REFERENCE") == 0) return REFERENCE_PROPERTY;
    return NOT_A_PROPERTY;
}

CIMProperty readAnyProperty(Node n, PropertyKind kind) {
    switch (kind) {
        case ARRAY_PROPERTY:
            return readPropertyArray(n);
        case REFERENCE_PROPERTY:
            return readPropertyReference(n);
        default:
            return readProperty(n);
    }
}

// INSTANCE: QUALIFIER*, (PROPERTY | PROPERTY.ARRAY | PROPERTY.REFERENCE)*
CIMInstance readInstance(Node n) {
    expectName(n, "INSTANCE");
    CIMInstance instance(CIMName(String(requireAttribute(n, "CLASSNAME"))));
    Node first = skipQualifiers(firstElement(n));
    Uint32 count = 0;
    for (Node child = first; child; child = nextElement(child)) ++count;
    instance.reserveProperties(count);
    DeadlineSteps steps;
    for (Node child = first; child; child = nextElement(child)) {
        steps.step();
        PropertyKind kind = propertyKind(child);
        if (kind == NOT_A_PROPERTY) {
            fail(child, "expected PROPERTY, PROPERTY.ARRAY or PROPERTY.REFERENCE in <INSTANCE>, found " +
                            describe(child));
        }
        CIMProperty property = readAnyProperty(child, kind);
        // addProperty moves from property only once it has been accepted.
        try {
            instance.addProperty(std::move(property));
        } catch (const AlreadyExistsException&) {
            fail(child, "duplicate property " + property.getName().getString().str() + " in <INSTANCE>");
        }
    }
    return instance;
}

// PARAMETER, PARAMETER.REFERENCE, PARAMETER.ARRAY, PARAMETER.REFARRAY (qualifiers dropped).
CIMParameter readParameter(Node n) {
    CIMName name(String(requireAttribute(n, "NAME")));
    if (named(n, "PARAMETER")) return CIMParameter(name, readType(n, "TYPE", false));
    if (named(n, "PARAMETER.ARRAY")) {
        readArraySize(n);
        return CIMParameter(name, readType(n, "TYPE", false), true);
    }
    if (named(n, "PARAMETER.REFERENCE")) {
        return CIMParameter(name, CIMTYPE_REFERENCE, false, optionalName(n, "REFERENCECLASS"));
    }
    if (named(n, "PARAMETER.REFARRAY")) {
        readArraySize(n);
        return CIMParameter(name, CIMTYPE_REFERENCE, true, optionalName(n, "REFERENCECLASS"));
    }
    fail(
        n,
        "expected PARAMETER, PARAMETER.REFERENCE, PARAMETER.ARRAY or PARAMETER.REFARRAY in <METHOD>, found " +
            describe(n));
}

// METHOD: QUALIFIER*, (PARAMETER | PARAMETER.REFERENCE | PARAMETER.ARRAY | PARAMETER.REFARRAY)*
CIMMethod readMethod(Node n) {
    CIMName name(String(requireAttribute(n, "NAME")));
    // TYPE is optional in the DTD; a method without one is read as returning uint32.
    CIMType type = optionalAttribute(n, "TYPE") ? readType(n, "TYPE", false) : CIMTYPE_UINT32;
    CIMMethod method(name, type);
    for (Node child = skipQualifiers(firstElement(n)); child; child = nextElement(child)) {
        if (named(child, "QUALIFIER")) continue;
        method.addParameter(readParameter(child));
    }
    return method;
}

// CLASS: QUALIFIER*, (PROPERTY | PROPERTY.ARRAY | PROPERTY.REFERENCE)*, METHOD*
CIMClass readClass(Node n) {
    expectName(n, "CLASS");
    CIMClass cls(CIMName(String(requireAttribute(n, "NAME"))), optionalName(n, "SUPERCLASS"));
    DeadlineSteps steps;
    for (Node child = skipQualifiers(firstElement(n)); child; child = nextElement(child)) {
        steps.step();
        if (PropertyKind kind = propertyKind(child); kind != NOT_A_PROPERTY) {
            CIMProperty property = readAnyProperty(child, kind);
            try {
                cls.addProperty(std::move(property));
            } catch (const AlreadyExistsException&) {
                fail(child, "duplicate property " + property.getName().getString().str() + " in <CLASS>");
            }
        } else if (named(child, "METHOD")) {
            CIMMethod method = readMethod(child);
            if (cls.findMethod(method.getName()) != PEG_NOT_FOUND) {
                fail(child, "duplicate method " + method.getName().getString().str() + " in <CLASS>");
            }
            cls.addMethod(method);
        } else {
            fail(child, "expected PROPERTY, PROPERTY.ARRAY, PROPERTY.REFERENCE or METHOD in <CLASS>, found " +
                            describe(child));
        }
    }
    return cls;
}

// VALUE.NAMEDINSTANCE: INSTANCENAME, INSTANCE
CIMInstance readValueNamedInstance(Node n, const CIMNamespaceName& nameSpace) {
    expectName(n, "VALUE.NAMEDINSTANCE");
    Node nameNode = firstElement(n);
    if (!nameNode) fail(n, "expected <INSTANCENAME> in <VALUE.NAMEDINSTANCE>, found nothing");
    CIMObjectPath path = readInstanceName(nameNode);
    Node instanceNode = nextElement(nameNode);
    if (!instanceNode) fail(n, "expected <INSTANCE> after <INSTANCENAME>, found nothing");
    CIMInstance instance = readInstance(instanceNode);
    if (Node extra = nextElement(instanceNode)) {
        fail(extra, "unexpected " + describe(extra) + " in <VALUE.NAMEDINSTANCE>");
    }
    path.setNameSpace(nameSpace);
    instance.setPath(std::move(path));
    return instance;
}

// ---- Method parameters ----

// The type named by a PARAMTYPE attribute, or, without one, the type the value element implies:
// a reference for VALUE.REFERENCE / VALUE.REFARRAY, a string otherwise.
CIMType readParamType(Node n, Node value, bool& typed) {
    typed = optionalAttribute(n, "PARAMTYPE") != nullptr;
    if (typed) return readType(n, "PARAMTYPE", true);
    if (value && (named(value, "VALUE.REFERENCE") || named(value, "VALUE.REFARRAY")))
        return CIMTYPE_REFERENCE;
    return CIMTYPE_STRING;
}

CIMValue readParamValueContent(Node n, Node value, CIMType type) {
    if (!value) return CIMValue(type, false);
    bool isArray = named(value, "VALUE.ARRAY") || named(value, "VALUE.REFARRAY");
    bool isReference = named(value, "VALUE.REFERENCE") || named(value, "VALUE.REFARRAY");
    if (!isArray && !isReference && !named(value, "VALUE")) {
        fail(value, "expected VALUE, VALUE.ARRAY, VALUE.REFERENCE, VALUE.REFARRAY, CLASSNAME, INSTANCENAME, CLASS, "
                    "INSTANCE or VALUE.NAMEDINSTANCE in " + describe(n) +
                        ", found " + describe(value));
    }
    if (isReference != (type == CIMTYPE_REFERENCE)) {
        fail(value, std::string("expected a value of type ") + cimTypeToString(type) + " in " + describe(n) +
                        ", found " + describe(value));
    }
    return readAnyValue(value, type, isArray);
}

// PARAMTYPE object or instance: the parameter is an object (embedded as CLASS, INSTANCE or
// VALUE.NAMEDINSTANCE, or as escaped text in a VALUE).
bool isObjectParamType(const char* paramType) {
    return paramType != nullptr && (std::strcmp(paramType, "object") == 0 || std::strcmp(paramType, "instance") == 0);
}

// An object parameter: CLASS, INSTANCE or VALUE.NAMEDINSTANCE, with PARAMTYPE object, instance or
// none.
CIMParamValue readObjectParamValue(Node value, String name, const char* paramType) {
    if (paramType != nullptr && !isObjectParamType(paramType)) {
        fail(value, std::string("expected a value of type ") + paramType + " in <PARAMVALUE>, found " + describe(value));
    }
    CIMParamValue param(name, CIMValue(), paramType != nullptr);
    if (named(value, "CLASS")) {
        param.setClass(readClass(value));
    } else if (named(value, "INSTANCE")) {
        param.setInstance(readInstance(value));
    } else {
        param.setInstance(readValueNamedInstance(value, CIMNamespaceName()));
    }
    return param;
}

// PARAMVALUE: (VALUE | VALUE.REFERENCE | VALUE.ARRAY | VALUE.REFARRAY | CLASSNAME | INSTANCENAME |
// CLASS | INSTANCE | VALUE.NAMEDINSTANCE)?  A CLASSNAME or INSTANCENAME is read as a reference.
CIMParamValue readParamValue(Node n) {
    expectName(n, "PARAMVALUE");
    String name(requireAttribute(n, "NAME"));
    Node value = firstElement(n);
    if (value) {
        if (Node extra = nextElement(value))
            fail(extra, "unexpected " + describe(extra) + " in <PARAMVALUE>");
    }
    const char* paramType = optionalAttribute(n, "PARAMTYPE");
    if (value && (named(value, "CLASS") || named(value, "INSTANCE") || named(value, "VALUE.NAMEDINSTANCE"))) {
        return readObjectParamValue(value, std::move(name), paramType);
    }
    if (value && (named(value, "CLASSNAME") || named(value, "INSTANCENAME"))) {
        if (paramType != nullptr && !isObjectParamType(paramType) && std::strcmp(paramType, "reference") != 0) {
            fail(value, std::string("expected a value of type ") + paramType + " in <PARAMVALUE>, found " +
                            describe(value));
        }
        CIMObjectPath path = named(value, "CLASSNAME")
                                 ? CIMObjectPath(String(), CIMNamespaceName(), readClassName(value))
                                 : readInstanceName(value);
        return CIMParamValue(name, CIMValue(std::move(path)), paramType != nullptr);
    }
    if (isObjectParamType(paramType)) {
        // An object sent as text (EmbeddedObject): kept as the string it arrived as.
        return CIMParamValue(name, readParamValueContent(n, value, CIMTYPE_STRING), true);
    }
    bool typed;
    CIMType type = readParamType(n, value, typed);
    return CIMParamValue(name, readParamValueContent(n, value, type), typed);
}

// RETURNVALUE: VALUE | VALUE.REFERENCE
CIMValue readReturnValue(Node n) {
    expectName(n, "RETURNVALUE");
    Node value = firstElement(n);
    if (value) {
        if (Node extra = nextElement(value))
            fail(extra, "unexpected " + describe(extra) + " in <RETURNVALUE>");
        if (!named(value, "VALUE") && !named(value, "VALUE.REFERENCE")) {
            fail(value, "expected VALUE or VALUE.REFERENCE in <RETURNVALUE>, found " + describe(value));
        }
    }
    bool typed;
    CIMType type = readParamType(n, value, typed);
    return readParamValueContent(n, value, type);
}

// ---- Documents and envelopes ----

// Keep the white space of a value that is nothing but white space ("<VALUE> </VALUE>"), and store
// a lone text child in its element, which halves the nodes of a large VALUE.ARRAY.
constexpr unsigned PARSE_OPTIONS =
    pugi::parse_default | pugi::parse_ws_pcdata_single | pugi::parse_embed_pcdata;

// Walks the whole tree once against the depth and element-count caps. pugixml's own traversal is
// iterative, and it is markedly cheaper than stepping node by node from here.
class LimitWalker : public pugi::xml_tree_walker {
  public:
    bool for_each(pugi::xml_node& node) override {
        if (node.type() != pugi::node_element) return true;
        // depth() counts from 0 for the top-level nodes.
        if (++_elements > MAX_XML_ELEMENTS) {
            _failure = "more than " + std::to_string(MAX_XML_ELEMENTS) + " elements";
        } else if (static_cast<std::size_t>(depth()) + 1 > MAX_XML_DEPTH) {
            _failure = "elements nested deeper than " + std::to_string(MAX_XML_DEPTH);
        } else {
            return true;
        }
        _where = node;
        return false;
    }
    void check() const {
        if (!_failure.empty()) fail(_where, _failure);
    }

  private:
    std::size_t _elements = 0;
    std::string _failure;
    Node _where;
};

void checkLimits(pugi::xml_document& doc) {
    LimitWalker walker;
    doc.traverse(walker);
    walker.check();
}

// A character reference to NUL ("&#0;", "&#x00;", ...): XML does not allow the character, and
// pugixml would end the text at it, silently dropping the rest of the value.
void refuseNulReferences(std::string_view body, const char* what) {
    for (std::size_t at = body.find("&#"); at != std::string_view::npos; at = body.find("&#", at + 2)) {
        std::size_t i = at + 2;
        if (i < body.size() && (body[i] == 'x' || body[i] == 'X')) ++i;
        std::size_t digits = i;
        while (i < body.size() && body[i] == '0') ++i;
        if (i > digits && i < body.size() && body[i] == ';') {
            fail(std::string(what) + " is not well-formed XML: a reference to the NUL character at offset " +
                 std::to_string(at));
        }
    }
}

// Parses body into doc and returns its CIM element: the only element at the top. With inPlace
// (body's own characters, writable, followed by a NUL that may be overwritten with NUL, as a
// std::string's are) the text is parsed where it lies and changed by the parse; otherwise pugixml
// parses a copy of it.
Node readDocument(pugi::xml_document& doc, std::string_view body, std::size_t maxBody, const char* what,
                  char* inPlace = nullptr) {
    if (body.size() > maxBody) {
        fail(std::string(what) + " of " + std::to_string(body.size()) + " bytes exceeds the limit of " +
             std::to_string(maxBody) + " bytes");
    }
    refuseNulReferences(body, what);
    // The tree within a multiple of the text. A parse of a copy takes the copy (the text and a
    // terminator) from the same budget first, so that both ways refuse the same documents.
    std::size_t budget = MAX_XML_TREE_BYTES_PER_BODY_BYTE * body.size() + XML_TREE_BASE_BYTES - 1;
    pugi::xml_parse_result result;
    {
        ParseBudgetScope scope(budget);
        if (inPlace != nullptr) {
            // With the NUL after the text, as pugixml gives its own copy: the parse and its failures
            // (offsets included) are the same either way.
            result = doc.load_buffer_inplace(inPlace, body.size() + 1, PARSE_OPTIONS, pugi::encoding_utf8);
        } else {
            budget += body.size() + 1;
            result = doc.load_buffer(body.data(), body.size(), PARSE_OPTIONS, pugi::encoding_utf8);
        }
    }
    if (result.status == pugi::status_out_of_memory) {
        fail(std::string(what) + " of " + std::to_string(body.size()) +
             " bytes needs more memory for its tree than the limit of " +
             std::to_string(MAX_XML_TREE_BYTES_PER_BODY_BYTE) + " bytes per byte of text");
    }
    if (!result) {
        fail(std::string(what) + " is not well-formed XML: " + result.description() + " at offset " +
             std::to_string(result.offset));
    }
    checkDeadline();
    checkLimits(doc);
    Node cim;
    for (Node n = doc.first_child(); n; n = n.next_sibling()) {
        if (!isElement(n)) continue;
        if (cim) fail(n, "unexpected " + describe(n) + " after <CIM>");
        cim = n;
    }
    if (!cim) fail(std::string(what) + " has no root element");
    expectName(cim, "CIM");
    for (const char* version : {"CIMVERSION", "DTDVERSION"}) {
        const char* text = requireAttribute(cim, version);
        if (std::strncmp(text, "2.", 2) != 0)
            fail(cim, std::string("expected ") + version + " 2.x, found \"" + text + "\"");
    }
    return onlyChild(cim, "MESSAGE");
}

// ERROR: CODE, DESCRIPTION; the embedded instances are ignored.
[[noreturn]] void readError(Node n) {
    const char* codeText = requireAttribute(n, "CODE");
    Uint32 code;
    if (!parseInteger(codeText, code))
        fail(n, std::string("expected ERROR CODE as a number, found \"") + codeText + "\"");
    const char* description = optionalAttribute(n, "DESCRIPTION");
    throw CIMException(static_cast<CIMStatusCode>(code), String(description ? description : ""));
}

// MESSAGE (with the expected ID) / SIMPLERSP: returns the response element inside.
Node readSimpleRsp(Node message, Uint32 messageId) {
    const char* idText = requireAttribute(message, "ID");
    Uint32 id;
    if (!parseInteger(idText, id) || id != messageId) {
        fail(message, "expected MESSAGE ID " + std::to_string(messageId) + ", found \"" +
                          std::string(idText).substr(0, 64) + "\"");
    }
    Node rsp = firstElement(message);
    if (!rsp) fail(message, "expected <SIMPLERSP> in <MESSAGE>, found nothing");
    expectName(rsp, "SIMPLERSP");
    // One answer per message: a second one would otherwise be dropped unread.
    if (Node extra = nextElement(rsp)) fail(extra, "unexpected " + describe(extra) + " after <SIMPLERSP> in <MESSAGE>");
    Node response = firstElement(rsp);
    if (!response) fail(rsp, "expected a method response in <SIMPLERSP>, found nothing");
    if (Node extra = nextElement(response)) fail(extra, "unexpected " + describe(extra) + " in <SIMPLERSP>");
    return response;
}

// IMETHODRESPONSE: ERROR | IRETURNVALUE?  Returns IRETURNVALUE, or an empty node when absent. An
// ERROR is reported before the method name is checked: it is the server's own account of the call.
Node readIMethodResponse(Node message, Uint32 messageId, const char* method) {
    Node response = readSimpleRsp(message, messageId);
    expectName(response, "IMETHODRESPONSE");
    Node child = firstElement(response);
    if (child && named(child, "ERROR")) readError(child);
    const char* name = requireAttribute(response, "NAME");
    if (!String::equalNoCase(String(name), String(method))) {
        fail(response, std::string("expected IMETHODRESPONSE NAME ") + method + ", found \"" + name + "\"");
    }
    if (!child) return Node();
    expectName(child, "IRETURNVALUE");
    if (Node extra = nextElement(child))
        fail(extra, "unexpected " + describe(extra) + " in <IMETHODRESPONSE>");
    return child;
}

Node requireIReturnValue(Node ireturn, Node message, const char* what) {
    if (!ireturn) fail(message, std::string("expected <IRETURNVALUE> with ") + what + ", found nothing");
    return onlyChild(ireturn, what);
}

constexpr const char* RESPONSE = "answer";

}  // namespace

CIMClass decodeGetClassResponse(std::string_view body, Uint32 messageId, Deadline deadline) {
    DeadlineScope scope(deadline);
    pugi::xml_document doc;
    Node message = readDocument(doc, body, MAX_RESPONSE_BODY, RESPONSE);
    Node ireturn = readIMethodResponse(message, messageId, "GetClass");
    return readClass(requireIReturnValue(ireturn, message, "CLASS"));
}

CIMInstance decodeGetInstanceResponse(std::string_view body, Uint32 messageId, Deadline deadline) {
    DeadlineScope scope(deadline);
    pugi::xml_document doc;
    Node message = readDocument(doc, body, MAX_RESPONSE_BODY, RESPONSE);
    Node ireturn = readIMethodResponse(message, messageId, "GetInstance");
    return readInstance(requireIReturnValue(ireturn, message, "INSTANCE"));
}

Array<CIMInstance> decodeEnumerateInstancesResponse(std::string_view body, Uint32 messageId,
                                                    const CIMNamespaceName& nameSpace, Deadline deadline) {
    DeadlineScope scope(deadline);
    pugi::xml_document doc;
    Node message = readDocument(doc, body, MAX_RESPONSE_BODY, RESPONSE);
    Node ireturn = readIMethodResponse(message, messageId, "EnumerateInstances");
    Array<CIMInstance> instances;
    if (!ireturn) return instances;
    instances.reserve(countElements(ireturn));
    DeadlineSteps steps;
    for (Node child = firstElement(ireturn); child; child = nextElement(child)) {
        steps.step();
        instances.append(readValueNamedInstance(child, nameSpace));
    }
    return instances;
}

CIMObjectPath decodeCreateInstanceResponse(std::string_view body, Uint32 messageId, Deadline deadline) {
    DeadlineScope scope(deadline);
    pugi::xml_document doc;
    Node message = readDocument(doc, body, MAX_RESPONSE_BODY, RESPONSE);
    Node ireturn = readIMethodResponse(message, messageId, "CreateInstance");
    return readInstanceName(requireIReturnValue(ireturn, message, "INSTANCENAME"));
}

void decodeDeleteInstanceResponse(std::string_view body, Uint32 messageId, Deadline deadline) {
    DeadlineScope scope(deadline);
    pugi::xml_document doc;
    Node message = readDocument(doc, body, MAX_RESPONSE_BODY, RESPONSE);
    Node ireturn = readIMethodResponse(message, messageId, "DeleteInstance");
    if (ireturn) {
        if (Node child = firstElement(ireturn)) {
            fail(child, "expected an empty <IRETURNVALUE> for DeleteInstance, found " + describe(child));
        }
    }
}

// METHODRESPONSE: ERROR | (RETURNVALUE?, PARAMVALUE*)
namespace {

// Points tlTakeover at a takeover while it lives.
class TakeoverScope {
  public:
    explicit TakeoverScope(TextTakeover* takeover) { tlTakeover = takeover; }
    ~TakeoverScope() { tlTakeover = nullptr; }
    TakeoverScope(const TakeoverScope&) = delete;
    TakeoverScope& operator=(const TakeoverScope&) = delete;
};

// With inBuffer (the answer parsed in place), one large string out-parameter takes the buffer over
// instead of a copy of its text.
CIMValue readInvokeMethodResponse(std::string_view body, std::string* inBuffer, Uint32 messageId,
                                  Array<CIMParamValue>& outParameters, Deadline deadline) {
    char* const inPlace = inBuffer != nullptr ? inBuffer->data() : nullptr;
    DeadlineScope scope(deadline);
    pugi::xml_document doc;
    Node message = readDocument(doc, body, MAX_RESPONSE_BODY, RESPONSE, inPlace);
    Node response = readSimpleRsp(message, messageId);
    expectName(response, "METHODRESPONSE");
    Node child = firstElement(response);
    if (child && named(child, "ERROR")) readError(child);
    requireAttribute(response, "NAME");
    CIMValue returnValue;
    if (child && named(child, "RETURNVALUE")) {
        returnValue = readReturnValue(child);
        child = nextElement(child);
    }
    Array<CIMParamValue> out;
    DeadlineSteps steps;
    TextTakeover takeover{Node(), inPlace, inPlace != nullptr ? inPlace + body.size() : nullptr, std::string_view()};
    Uint32 takenBy = 0;
    for (; child; child = nextElement(child)) {
        steps.step();
        // Only a parameter's own VALUE, and only while no text is left in place yet.
        const bool mayTake = inPlace != nullptr && takeover.taken.data() == nullptr;
        takeover.valueNode = mayTake ? firstElement(child) : Node();
        TakeoverScope scope(mayTake ? &takeover : nullptr);
        out.append(readParamValue(child));
        if (mayTake && takeover.taken.data() != nullptr) takenBy = out.size() - 1;
    }
    if (takeover.taken.data() != nullptr) {
        // Nothing of the tree is read after this: the text moves to the front of the buffer,
        // which becomes the value.
        std::string& buffer = *inBuffer;
        const std::size_t at = static_cast<std::size_t>(takeover.taken.data() - buffer.data());
        const std::size_t length = takeover.taken.size();
        buffer.erase(0, at);
        buffer.resize(length);
        const CIMParamValue& placeholder = out[takenBy];
        out[takenBy] = CIMParamValue(placeholder.getParameterName(), CIMValue(String(std::move(buffer))),
                                     placeholder.isTyped());
    }
    outParameters = std::move(out);
    return returnValue;
}

}  // namespace

CIMValue decodeInvokeMethodResponse(std::string_view body, Uint32 messageId,
                                    Array<CIMParamValue>& outParameters, Deadline deadline) {
    return readInvokeMethodResponse(body, nullptr, messageId, outParameters, deadline);
}

CIMValue decodeInvokeMethodResponseInPlace(std::string& body, Uint32 messageId,
                                           Array<CIMParamValue>& outParameters, Deadline deadline) {
    return readInvokeMethodResponse(body, &body, messageId, outParameters, deadline);
}

// MESSAGE / SIMPLEEXPREQ / EXPMETHODCALL NAME="ExportIndication" / EXPPARAMVALUE NAME="NewIndication"
// / INSTANCE. Early senders wrapped EXPMETHODCALL in SIMPLEREQ; that form is read too.
ExportIndication decodeExportIndicationRequest(std::string_view body) {
    pugi::xml_document doc;
    Node message = readDocument(doc, body, MAX_EXPORT_BODY, "export request");
    ExportIndication result;
    result.messageId = requireAttribute(message, "ID");
    Node req = firstElement(message);
    if (!req) fail(message, "expected <SIMPLEEXPREQ> in <MESSAGE>, found nothing");
    if (!named(req, "SIMPLEEXPREQ") && !named(req, "SIMPLEREQ")) {
        fail(req, "expected <SIMPLEEXPREQ> in <MESSAGE>, found " + describe(req));
    }
    if (Node extra = nextElement(req)) fail(extra, "unexpected " + describe(extra) + " in <MESSAGE>");
    Node call = onlyChild(req, "EXPMETHODCALL");
    const char* method = requireAttribute(call, "NAME");
    if (!String::equalNoCase(String(method), "ExportIndication")) {
        fail(call, std::string("expected EXPMETHODCALL NAME ExportIndication, found \"") + method + "\"");
    }
    bool found = false;
    for (Node param = firstElement(call); param; param = nextElement(param)) {
        expectName(param, "EXPPARAMVALUE");
        const char* name = requireAttribute(param, "NAME");
        if (!String::equalNoCase(String(name), "NewIndication")) {
            fail(param, std::string("expected EXPPARAMVALUE NAME NewIndication, found \"") + name + "\"");
        }
        if (found) fail(param, "more than one NewIndication in <EXPMETHODCALL>");
        result.indication = readInstance(onlyChild(param, "INSTANCE"));
        found = true;
    }
    if (!found) fail(call, "expected EXPPARAMVALUE NewIndication in <EXPMETHODCALL>, found nothing");
    return result;
}

bool isWellFormedMessage(std::string_view body) {
    pugi::xml_document doc;
    try {
        readDocument(doc, body, MAX_EXPORT_BODY, "export request");
        return true;
    } catch (const ParseException&) {
        return false;
    }
}

}  // namespace cim::xml
