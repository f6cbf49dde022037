// SPDX-License-Identifier: Apache-2.0
// CIM-XML reader (DSP0201): server answers and export requests into the object model, decoded as
// the text is read (XmlPullReader), with no tree of the document. One function per DTD element,
// named after it: each is called on its element's start tag, checks the element's name and the
// attributes it needs, reads its children in order and returns at its end tag, and says what it
// expected and what it found. A document is refused at the first thing in it that is wrong, well-
// formedness or structure alike, and read to its end before anything is returned, so that an answer
// is taken only when all of it is well-formed.
//
// Memory: besides the text itself, decoding may take what the objects it builds cost, estimated as
// it goes, up to MAX_DECODE_BYTES_PER_BODY_BYTE per byte of text (plus DECODE_BASE_BYTES); past that
// the document is refused. Arrays are gathered in chunks and placed once at their final size.
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <optional>

#include "cim/Exception.h"
#include "cim/limits.h"
#include "cim/xml/CimXml.h"
#include "cim/xml/XmlPullReader.h"

namespace cim::xml {

namespace {

using detail::XmlPullReader;
using namespace detail;

// An element whose start tag has been read: its name and the offset of its name in the text.
struct Elem {
    std::string_view name;
    std::size_t offset;
};

std::string describe(std::string_view name) {
    std::string text = "<";
    text += name;
    text += ">";
    return text;
}

std::string describe(const Elem& e) {
    return describe(e.name);
}

// The failures found by the readers are thrown from here, which gives them one exception type and
// one prefix. The overload taking a node adds the position at the end, as in "CIM-XML: expected
// <CLASS>, found <INSTANCE> at offset 120". Both are noreturn, so callers use them as the last
// statement of a function that returns a value.
[[noreturn]] void fail(const std::string& message) {
    throw ParseException("CIM-XML: " + message);
}

[[noreturn]] void fail(const Elem& e, const std::string& message) {
    fail(message + " at offset " + std::to_string(e.offset));
}

[[noreturn]] void timedOut() {
    throw ConnectionTimeoutException("CIM-XML: decoding the answer did not end within the time-out");
}

// Compared with the length known at compile time: this runs for every element.
template <std::size_t N>
bool named(const Elem& e, const char (&name)[N]) {
    return e.name.size() == N - 1 && std::memcmp(e.name.data(), name, N - 1) == 0;
}

[[noreturn]] void failExpected(const Elem& e, const char* name) {
    fail(e, std::string("expected <") + name + ">, found " + describe(e));
}

template <std::size_t N>
void expectName(const Elem& e, const char (&name)[N]) {
    if (!named(e, name)) failExpected(e, name);
}

// The same for a name chosen at run time.
void expectNameOf(const Elem& e, std::string_view name) {
    if (e.name != name) failExpected(e, std::string(name).c_str());
}

bool isSpace(char c) {
    // These four are the characters XML counts as white space. Unlike std::isspace, the test does
    // not depend on the locale and takes a char of any sign.
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Returns a part of the same storage, without a copy, so the result lives no longer than the text
// behind s. Text that is all white space gives an empty view, because the second loop stops at b.
std::string_view trim(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && isSpace(s[b])) ++b;
    while (e > b && isSpace(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// What the objects a decode builds cost, as charged against the budget.
constexpr std::size_t stringCost(std::size_t length) {
    return sizeof(String) + (length > 15 ? length + 1 : 0);
}
// A member kept in a name index beside its array (an instance's property, a class's method).
constexpr std::size_t INDEX_SLOT_COST = 16;

// A string that holds most of a method answer parsed in place may take the answer's buffer over
// instead of a copy of its text: while the answer's out-parameters are read, the text of one
// parameter's own VALUE may be left where it lies (an empty String is given for it), and once the
// whole answer has been read that value takes the buffer over.
constexpr std::size_t MIN_TAKEOVER_BYTES = 64 * 1024;

// The state of one decode: the reader over the text, the memory budget, the deadline.
class Decoder {
public:
    Decoder(std::string_view body, std::size_t maxBody, const char* what, Deadline deadline)
        : _reader(checkedBody(body, maxBody, what), what), _body(body), _what(what), _deadline(deadline),
          _budget(MAX_DECODE_BYTES_PER_BODY_BYTE * body.size() + DECODE_BASE_BYTES) {}

    XmlPullReader& reader() { return _reader; }

    // The next child element of the element being read (its start tag read, its attributes at
    // hand), or false at the element's end. Text between elements is passed over.
    bool nextChild(Elem& child) {
        for (;;) {
            switch (_reader.next()) {
                case XmlPullReader::START:
                    child = Elem{_reader.name(), _reader.offset()};
                    step();
                    return true;
                case XmlPullReader::END:
                    return false;
                case XmlPullReader::TEXT:
                    continue;
                case XmlPullReader::END_OF_DOCUMENT:
                    fail("the document ended inside an element");
            }
        }
    }

    // Reads past everything up to the end of the element being read.
    void skipRest() {
        std::size_t open = 0;
        for (;;) {
            switch (_reader.next()) {
                case XmlPullReader::START:
                    step();
                    ++open;
                    break;
                case XmlPullReader::END:
                    if (open == 0) return;
                    --open;
                    break;
                case XmlPullReader::TEXT:
                    break;
                case XmlPullReader::END_OF_DOCUMENT:
                    fail("the document ended inside an element");
            }
        }
    }

    // The character data of element e, read to its end; an element inside it is refused. A view of
    // the text itself where it needs no change, else of scratch.
    std::string_view text(const Elem& e, std::string& scratch) {
        std::string_view result;
        bool copied = false;
        for (;;) {
            switch (_reader.next()) {
                case XmlPullReader::TEXT:
                    if (!copied && result.data() == nullptr && _reader.textIsPlain()) {
                        result = _reader.rawText();
                    } else {
                        if (!copied) {
                            scratch.assign(result);
                            copied = true;
                        }
                        _reader.appendText(scratch);
                    }
                    break;
                case XmlPullReader::START: {
                    Elem child{_reader.name(), _reader.offset()};
                    fail(child, "unexpected " + describe(child) + " in " + describe(e));
                }
                case XmlPullReader::END:
                    if (copied) return scratch;
                    return result.data() != nullptr ? result : std::string_view();
                case XmlPullReader::END_OF_DOCUMENT:
                    fail("the document ended inside an element");
            }
        }
    }

    // The value of attribute a of the element just started, or nullopt; the first of that name, or
    // the last. Valid until the reader moves on.
    std::optional<std::string_view> attribute(Attribute a, bool last = false) {
        if (!_reader.has(a)) return std::nullopt;
        return _reader.attribute(a, last);
    }

    std::string_view requireAttribute(const Elem& e, Attribute a, const char* name) {
        if (!_reader.has(a)) fail(e, describe(e) + " without the required attribute " + name);
        return _reader.attribute(a);
    }

    void charge(std::size_t bytes) {
        if (bytes > _budget) overBudget();
        _budget -= bytes;
    }

    void checkDeadline() const {
        if (_deadline != NO_DEADLINE && std::chrono::steady_clock::now() > _deadline) timedOut();
    }

    // Counts elements; the clock is read at the first and then every 1,024.
    void step() {
        if ((_steps++ & 1023u) == 0) checkDeadline();
    }

    std::string_view body() const { return _body; }

    // The large text being left in place, and the VALUE element that may leave it (its offset),
    // while a method answer parsed in place is read.
    bool inPlace = false;
    // The number of properties of the instance read last (readInstance makes room for as many).
    Uint32 propertyHint = 8;
    // The number of keys of the path read last (readInstanceName makes room for as many).
    std::size_t keyHint = 2;
    std::size_t takeoverValue = std::string_view::npos;
    std::string_view taken;

private:
    [[noreturn]] void overBudget() const {
        fail(std::string(_what) + " of " + std::to_string(_body.size()) +
             " bytes needs more memory for its tree than the limit of " +
             std::to_string(MAX_DECODE_BYTES_PER_BODY_BYTE) + " bytes per byte of text");
    }
    static std::string_view checkedBody(std::string_view body, std::size_t maxBody, const char* what);

    XmlPullReader _reader;
    std::string_view _body;
    const char* _what;
    Deadline _deadline;
    std::size_t _budget;
    Uint32 _steps = 0;
};

// The next child of element n, which must be there: refused with "missing" (at n) otherwise.
Elem requiredChild(Decoder& d, const Elem& n, const char* missing) {
    Elem child;
    if (!d.nextChild(child)) fail(n, missing);
    return child;
}

// The end of the element being read, with no further child: one is refused as unexpected where
// says ("in <INSTANCEPATH>", "after <SIMPLERSP> in <MESSAGE>").
void expectEnd(Decoder& d, const char* where) {
    Elem extra;
    if (d.nextChild(extra)) fail(extra, "unexpected " + describe(extra) + " " + where);
}

// A character reference to NUL ("&#0;", "&#x00;", ...) anywhere in the text: XML does not allow
// the character, and the text after it would be lost.
void refuseNulReferences(std::string_view body, const char* what) {
    // Looks at the raw text, since after the parse there would be no trace of where a value was
    // cut. The search goes on two characters after each hit, so every "&#" is examined once.
    for (std::size_t at = body.find("&#"); at != std::string_view::npos; at = body.find("&#", at + 2)) {
        std::size_t i = at + 2;
        if (i < body.size() && (body[i] == 'x' || body[i] == 'X')) ++i;
        std::size_t digits = i;
        while (i < body.size() && body[i] == '0') ++i;
        // At least one zero followed directly by a semicolon is needed. "&#0;" and "&#x00;" match;
        // "&#01;" stops at the 1 and "&#;" has no digit, so neither does.
        if (i > digits && i < body.size() && body[i] == ';') {
            fail(std::string(what) + " is not well-formed XML: a reference to the NUL character at offset " +
                 std::to_string(at));
        }
    }
}

std::string_view Decoder::checkedBody(std::string_view body, std::size_t maxBody, const char* what) {
    if (body.size() > maxBody) {
        fail(std::string(what) + " of " + std::to_string(body.size()) + " bytes exceeds the limit of " +
             std::to_string(maxBody) + " bytes");
    }
    refuseNulReferences(body, what);
    return body;
}

// ---- Scalar text ----

// DSP0201 integers: decimal, or hexadecimal with a 0x prefix, optionally signed; range-checked.
template <class T>
bool parseInteger(std::string_view s, T& out) {
    // Most numbers come without white space around them: trimmed only when they do.
    if (!s.empty() && (isSpace(s.front()) || isSpace(s.back()))) s = trim(s);
    bool negative = false;
    // The sign comes off before the prefix is looked for, so "-0x10" is read as -16. A second
    // sign, as in "+-5", is not a digit and is refused further down.
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    int base = 10;
    // A length above 2 asks for at least one character after the prefix. A bare "0x" stays decimal
    // and fails at the 'x'.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    }
    if (s.empty()) return false;
    Uint64 magnitude = 0;
    // The largest 19-digit number, 9,999,999,999,999,999,999, is below the 64-bit limit of
    // 18,446,744,073,709,551,615. A 20-digit number may or may not fit, so longer text and
    // hexadecimal go to from_chars, which reports overflow.
    if (base == 10 && s.size() <= 19) {
        // Up to 19 decimal digits cannot overflow 64 bits: summed here without a library call.
        for (char c : s) {
            if (c < '0' || c > '9') return false;
            magnitude = magnitude * 10 + static_cast<Uint64>(c - '0');
        }
    } else {
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
        // from_chars stops at the first character it cannot use and still reports success, so the
        // end has to be compared too; without that, "0x1G" would be read as 1.
        if (ec != std::errc() || end != s.data() + s.size()) return false;
    }
    if constexpr (std::is_unsigned_v<T>) {
        // "-0" is accepted for an unsigned type, since its value is zero; "-1" is refused instead
        // of wrapping round. On this and every other failure, out is left as it was.
        if (negative && magnitude != 0) return false;
        if (magnitude > std::numeric_limits<T>::max()) return false;
        out = static_cast<T>(magnitude);
    } else {
        // A negative range reaches one further than the positive one. For Sint8 the positive
        // maximum is 127, so "127" and "-128" are accepted while "128" and "-129" are refused.
        const Uint64 maxPositive = static_cast<Uint64>(std::numeric_limits<T>::max());
        if (negative) {
            if (magnitude > maxPositive + 1) return false;
            // The minimum is assigned directly because it cannot be reached by negation in 64
            // bits: for Sint64 the magnitude is 2^63, which has no positive Sint64 to negate.
            // Smaller magnitudes do fit, so they are converted first and then negated.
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
    // The special values are matched with their case, so "nan" or "inf" do not pass as these. They
    // are handled here because the test for a finite result at the end would refuse them.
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
    // from_chars does not accept a leading plus sign, so it is taken off here.
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    // from_chars also understands words such as "inf" and "nan". Requiring a digit, a minus or a
    // point at the start keeps them out, and a form such as "-inf" that gets past this test is
    // caught by isfinite below.
    if (s.empty() || !(std::isdigit(static_cast<unsigned char>(s[0])) || s[0] == '-' || s[0] == '.'))
        return false;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, std::chars_format::general);
    // All of the text must be used and the number must fit T: "1.5x" fails on the end, and "1e39"
    // fails for a Real32 because it is out of range, though it is a valid Real64. On failure out
    // may have changed, so callers must look at the result first.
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

// Accepts the two words in any mix of case, such as "True", with white space around them. Numbers
// are not booleans here, so "1" and "0" are refused. Values, keys and the PROPAGATED attribute all
// go through this test.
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
    // The first byte gives the length of the sequence. A stray continuation byte (0x80 to 0xBF)
    // and the lead byte of a 4-byte sequence both give 0 and are refused, the latter because its
    // character lies above U+FFFF and does not fit 16 bits.
    std::size_t len = b0 < 0x80 ? 1 : (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : 0;
    // The size must match exactly, so two characters, or one character cut short, are refused.
    if (len == 0 || s.size() != len) return false;
    char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : (b0 & 0x0F);
    for (std::size_t i = 1; i < len; ++i) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0) != 0x80) return false;
        // Each continuation byte adds six bits. For the bytes C3 A9 the first gives 3, and 3
        // shifted by six is 0xC0; with 0x29 from the second the result is U+00E9.
        cp = (cp << 6) | (b & 0x3F);
    }
    // Refuses a character written in more bytes than it needs, such as C0 80 for U+0000, and the
    // surrogates D800 to DFFF, which are halves of a pair and not characters.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    out = static_cast<Char16>(cp);
    return true;
}

bool parseChar16(std::string_view s, Char16& out) {
    // The text is tried as it stands before it is trimmed, so that a char16 that is itself a space
    // is read as one. " A " fails the first attempt, having three bytes where its first byte
    // announces one, and passes the second as "A".
    return decodeChar16(s, out) || decodeChar16(trim(s), out);
}

// The text of VALUE element e as a value of type T.
template <class T>
T parseScalar(Decoder& d, const Elem& e, std::string_view text, CIMType type) {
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
        const std::string_view body = d.body();
        if (d.inPlace && d.taken.data() == nullptr && e.offset == d.takeoverValue &&
            text.size() >= MIN_TAKEOVER_BYTES && text.size() >= body.size() / 2 && text.data() >= body.data() &&
            text.data() + text.size() <= body.data() + body.size()) {
            d.taken = text;
            return String();
        }
        d.charge(stringCost(text.size()));
        return String(text);
    } else {
        static_assert(std::is_same_v<T, CIMDateTime>);
        try {
            return CIMDateTime(trim(text));
        } catch (const ParseException& failure) {
            fail(e, failure.getMessage().str());
        }
    }
    if (!ok) {
        std::string shown(trim(text).substr(0, 64));
        fail(e, std::string("expected a ") + cimTypeToString(type) + " value, found \"" + shown + "\"");
    }
    return x;
}

// ---- Names and paths ----

CIMObjectPath readValueReference(Decoder& d, const Elem& n);

CIMName nameOf(Decoder& d, std::string_view text) {
    d.charge(stringCost(text.size()));
    return CIMName(text);
}

// CLASSNAME: EMPTY (its content is not read)
CIMName readClassName(Decoder& d, const Elem& n) {
    expectName(n, "CLASSNAME");
    CIMName name = nameOf(d, d.requireAttribute(n, ATTR_NAME, "NAME"));
    d.skipRest();
    return name;
}

// LOCALNAMESPACEPATH: NAMESPACE+, joined with '/'.
CIMNamespaceName readLocalNamespacePath(Decoder& d, const Elem& n) {
    expectName(n, "LOCALNAMESPACEPATH");
    std::string ns;
    Elem child = requiredChild(d, n, "expected <NAMESPACE> in <LOCALNAMESPACEPATH>, found nothing");
    do {
        expectName(child, "NAMESPACE");
        if (!ns.empty()) ns += '/';
        ns += d.requireAttribute(child, ATTR_NAME, "NAME");
        d.skipRest();
    } while (d.nextChild(child));
    d.charge(stringCost(ns.size()));
    return CIMNamespaceName(String(std::move(ns)));
}

// NAMESPACEPATH: HOST, LOCALNAMESPACEPATH.
void readNamespacePath(Decoder& d, const Elem& n, String& host, CIMNamespaceName& nameSpace) {
    expectName(n, "NAMESPACEPATH");
    Elem hostNode = requiredChild(d, n, "expected <HOST> in <NAMESPACEPATH>, found nothing");
    expectName(hostNode, "HOST");
    std::string scratch;
    std::string_view hostText = trim(d.text(hostNode, scratch));
    d.charge(stringCost(hostText.size()));
    host = String(hostText);
    Elem local = requiredChild(d, n, "expected <LOCALNAMESPACEPATH> after <HOST>, found nothing");
    nameSpace = readLocalNamespacePath(d, local);
    expectEnd(d, "in <NAMESPACEPATH>");
}

// KEYVALUE: VALUETYPE string (default), boolean or numeric; TYPE optional. Strings are kept as
// sent; booleans and numbers are checked and kept without surrounding white space.
CIMKeyBinding readKeyValue(Decoder& d, const Elem& n, CIMName&& name) {
    expectName(n, "KEYVALUE");
    enum { STRING_KEY, BOOLEAN_KEY, NUMERIC_KEY } kind = STRING_KEY;
    if (std::optional<std::string_view> valueType = d.attribute(ATTR_VALUETYPE)) {
        if (*valueType == "boolean") {
            kind = BOOLEAN_KEY;
        } else if (*valueType == "numeric") {
            kind = NUMERIC_KEY;
        } else if (*valueType != "string") {
            fail(n, "expected VALUETYPE string, boolean or numeric, found \"" + std::string(*valueType) + "\"");
        }
    }
    std::string scratch;
    std::string_view text = d.text(n, scratch);
    d.charge(sizeof(CIMKeyBinding) + stringCost(text.size()));
    if (kind == STRING_KEY) return CIMKeyBinding(std::move(name), String(text), CIMKeyBinding::STRING);
    std::string_view trimmed = trim(text);
    if (kind == BOOLEAN_KEY) {
        Boolean b;
        if (!parseBoolean(trimmed, b)) {
            fail(n, "expected a boolean key value, found \"" + std::string(trimmed.substr(0, 64)) + "\"");
        }
        return CIMKeyBinding(std::move(name), String(trimmed), CIMKeyBinding::BOOLEAN);
    }
    Sint64 i;
    Uint64 u;
    Real64 r;
    if (!parseInteger(trimmed, i) && !parseInteger(trimmed, u) && !parseReal(trimmed, r)) {
        fail(n, "expected a numeric key value, found \"" + std::string(trimmed.substr(0, 64)) + "\"");
    }
    return CIMKeyBinding(std::move(name), String(trimmed), CIMKeyBinding::NUMERIC);
}

// KEYBINDING: KEYVALUE or VALUE.REFERENCE.
CIMKeyBinding readKeyBinding(Decoder& d, const Elem& n) {
    expectName(n, "KEYBINDING");
    CIMName name = nameOf(d, d.requireAttribute(n, ATTR_NAME, "NAME"));
    Elem child =
        requiredChild(d, n, "expected <KEYVALUE> or <VALUE.REFERENCE> in <KEYBINDING>, found nothing");
    if (named(child, "VALUE.REFERENCE")) {
        CIMKeyBinding key(name, readValueReference(d, child));
        d.charge(sizeof(CIMKeyBinding) + stringCost(key.getValue().size()));
        expectEnd(d, "in <KEYBINDING>");
        return key;
    }
    if (!named(child, "KEYVALUE")) {
        fail(child, "expected <KEYVALUE> or <VALUE.REFERENCE> in <KEYBINDING>, found " + describe(child));
    }
    CIMKeyBinding key = readKeyValue(d, child, std::move(name));
    expectEnd(d, "in <KEYBINDING>");
    return key;
}

// At most this many keys are made room for in a path before it is read: as many as the path read
// before it had. A path keeps no more room than its keys take.
constexpr std::size_t KEY_ROOM = 8;

// INSTANCENAME: KEYBINDING*, or one unnamed KEYVALUE or VALUE.REFERENCE.
CIMObjectPath readInstanceName(Decoder& d, const Elem& n) {
    expectName(n, "INSTANCENAME");
    CIMName className = nameOf(d, d.requireAttribute(n, ATTR_CLASSNAME, "CLASSNAME"));
    d.charge(sizeof(CIMObjectPath));
    std::vector<CIMKeyBinding> keys;
    const std::size_t room = std::min(d.keyHint, KEY_ROOM);
    keys.reserve(room);
    Elem child;
    if (d.nextChild(child)) {
        if (named(child, "KEYVALUE")) {
            keys.push_back(readKeyValue(d, child, CIMName()));
            expectEnd(d, "in <INSTANCENAME>");
        } else if (named(child, "VALUE.REFERENCE")) {
            keys.push_back(CIMKeyBinding(CIMName(), readValueReference(d, child)));
            d.charge(sizeof(CIMKeyBinding) + stringCost(keys[0].getValue().size()));
            expectEnd(d, "in <INSTANCENAME>");
        } else {
            do {
                keys.push_back(readKeyBinding(d, child));
            } while (d.nextChild(child));
        }
    }
    if (keys.size() < room) keys.shrink_to_fit();
    d.keyHint = keys.size();
    CIMObjectPath path;
    path.setClassName(std::move(className));
    path.setKeyBindings(Array<CIMKeyBinding>(std::move(keys)));
    return path;
}

// INSTANCEPATH: NAMESPACEPATH, INSTANCENAME.
CIMObjectPath readInstancePath(Decoder& d, const Elem& n) {
    Elem nsNode = requiredChild(d, n, "expected <NAMESPACEPATH> in <INSTANCEPATH>, found nothing");
    String host;
    CIMNamespaceName nameSpace;
    readNamespacePath(d, nsNode, host, nameSpace);
    Elem nameNode = requiredChild(d, n, "expected <INSTANCENAME> after <NAMESPACEPATH>, found nothing");
    CIMObjectPath path = readInstanceName(d, nameNode);
    expectEnd(d, "in <INSTANCEPATH>");
    path.setHost(std::move(host));
    path.setNameSpace(std::move(nameSpace));
    return path;
}

// LOCALINSTANCEPATH: LOCALNAMESPACEPATH, INSTANCENAME.
CIMObjectPath readLocalInstancePath(Decoder& d, const Elem& n) {
    Elem nsNode = requiredChild(d, n, "expected <LOCALNAMESPACEPATH> in <LOCALINSTANCEPATH>, found nothing");
    CIMNamespaceName nameSpace = readLocalNamespacePath(d, nsNode);
    Elem nameNode = requiredChild(d, n, "expected <INSTANCENAME> after <LOCALNAMESPACEPATH>, found nothing");
    CIMObjectPath path = readInstanceName(d, nameNode);
    expectEnd(d, "in <LOCALINSTANCEPATH>");
    path.setNameSpace(std::move(nameSpace));
    return path;
}

// CLASSPATH: NAMESPACEPATH, CLASSNAME.
CIMObjectPath readClassPath(Decoder& d, const Elem& n) {
    Elem nsNode = requiredChild(d, n, "expected <NAMESPACEPATH> in <CLASSPATH>, found nothing");
    String host;
    CIMNamespaceName nameSpace;
    readNamespacePath(d, nsNode, host, nameSpace);
    Elem nameNode = requiredChild(d, n, "expected <CLASSNAME> after <NAMESPACEPATH>, found nothing");
    CIMName className = readClassName(d, nameNode);
    expectEnd(d, "in <CLASSPATH>");
    d.charge(sizeof(CIMObjectPath));
    return CIMObjectPath(host, nameSpace, className);
}

// LOCALCLASSPATH: LOCALNAMESPACEPATH, CLASSNAME.
CIMObjectPath readLocalClassPath(Decoder& d, const Elem& n) {
    Elem nsNode = requiredChild(d, n, "expected <LOCALNAMESPACEPATH> in <LOCALCLASSPATH>, found nothing");
    CIMNamespaceName nameSpace = readLocalNamespacePath(d, nsNode);
    Elem nameNode = requiredChild(d, n, "expected <CLASSNAME> after <LOCALNAMESPACEPATH>, found nothing");
    CIMName className = readClassName(d, nameNode);
    expectEnd(d, "in <LOCALCLASSPATH>");
    d.charge(sizeof(CIMObjectPath));
    return CIMObjectPath(String(), nameSpace, className);
}

// VALUE.REFERENCE: one of CLASSPATH, LOCALCLASSPATH, CLASSNAME, INSTANCEPATH, LOCALINSTANCEPATH,
// INSTANCENAME.
CIMObjectPath readValueReference(Decoder& d, const Elem& n) {
    expectName(n, "VALUE.REFERENCE");
    Elem child = requiredChild(d, n, "expected a path in <VALUE.REFERENCE>, found nothing");
    CIMObjectPath path;
    if (named(child, "INSTANCENAME")) {
        path = readInstanceName(d, child);
    } else if (named(child, "LOCALINSTANCEPATH")) {
        path = readLocalInstancePath(d, child);
    } else if (named(child, "INSTANCEPATH")) {
        path = readInstancePath(d, child);
    } else if (named(child, "CLASSNAME")) {
        d.charge(sizeof(CIMObjectPath));
        path = CIMObjectPath(String(), CIMNamespaceName(), readClassName(d, child));
    } else if (named(child, "LOCALCLASSPATH")) {
        path = readLocalClassPath(d, child);
    } else if (named(child, "CLASSPATH")) {
        path = readClassPath(d, child);
    } else {
        fail(child,
             "expected CLASSPATH, LOCALCLASSPATH, CLASSNAME, INSTANCEPATH, LOCALINSTANCEPATH or INSTANCENAME in "
             "<VALUE.REFERENCE>, found " +
                 describe(child));
    }
    expectEnd(d, "in <VALUE.REFERENCE>");
    return path;
}

// ---- Values ----

// Servers in the field send an empty VALUE (or only white space) for a boolean they have no value
// for; it is read as null rather than failing the whole answer.
bool isEmptyBoolean(std::string_view text) {
    return trim(text).empty();
}

// VALUE.NULL: EMPTY
void readValueNull(Decoder& d) {
    Elem child;
    if (d.nextChild(child)) fail(child, "unexpected " + describe(child) + " in <VALUE.NULL>");
}

// The items of an array as they are read: the first few in one small allocation, the rest in
// chunks, so that a long array is never moved while it grows; placed once at their final size.
template <class T>
class ArrayItems {
public:
    explicit ArrayItems(Decoder& d) : _d(d) {}
    void add(T&& item) {
        _d.charge(sizeof(T));
        if (!_tail && _head.size() < HEAD) {
            if (_head.empty()) _head.reserve(HEAD);
            _head.push_back(std::move(item));
        } else {
            if (!_tail) _tail.emplace();
            _tail->push_back(std::move(item));
        }
    }
    void addNull() {
        _d.charge(sizeof(Uint32));
        _nulls.push_back(static_cast<Uint32>(_head.size() + (_tail ? _tail->size() : 0)));
        add(T{});
    }
    CIMValue value() {
        if (_tail) {
            std::vector<T> all;
            all.reserve(_head.size() + _tail->size());
            std::move(_head.begin(), _head.end(), std::back_inserter(all));
            _head = std::vector<T>();
            std::move(_tail->begin(), _tail->end(), std::back_inserter(all));
            _tail.reset();
            _head = std::move(all);
        }
        CIMValue value{Array<T>(std::move(_head))};
        if (!_nulls.empty()) value.setNullElements(Array<Uint32>(std::move(_nulls)));
        return value;
    }

private:
    static constexpr std::size_t HEAD = sizeof(T) >= 256 ? 1 : 256 / sizeof(T);
    Decoder& _d;
    std::vector<T> _head;
    // Made only when the head is full: an empty deque already takes two allocations.
    std::optional<std::deque<T>> _tail;
    std::vector<Uint32> _nulls;
};

// VALUE.ARRAY: (VALUE | VALUE.NULL)*
template <class T>
CIMValue readValueArray(Decoder& d, const Elem& n, CIMType type) {
    expectName(n, "VALUE.ARRAY");
    ArrayItems<T> items(d);
    std::string scratch;
    Elem child;
    while (d.nextChild(child)) {
        if (named(child, "VALUE")) {
            std::string_view text = d.text(child, scratch);
            if constexpr (std::is_same_v<T, Boolean>) {
                if (isEmptyBoolean(text)) {
                    items.addNull();
                    continue;
                }
            }
            items.add(parseScalar<T>(d, child, text, type));
        } else if (named(child, "VALUE.NULL")) {
            readValueNull(d);
            items.addNull();
        } else {
            fail(child, "expected <VALUE> or <VALUE.NULL> in <VALUE.ARRAY>, found " + describe(child));
        }
    }
    return items.value();
}

// VALUE.REFARRAY: (VALUE.REFERENCE | VALUE.NULL)*
CIMValue readValueRefArray(Decoder& d, const Elem& n) {
    expectName(n, "VALUE.REFARRAY");
    ArrayItems<CIMObjectPath> items(d);
    Elem child;
    while (d.nextChild(child)) {
        if (named(child, "VALUE.NULL")) {
            readValueNull(d);
            items.addNull();
        } else {
            items.add(readValueReference(d, child));
        }
    }
    return items.value();
}

template <class T>
CIMValue readTypedValue(Decoder& d, const Elem& n, CIMType type, bool isArray) {
    if constexpr (std::is_same_v<T, CIMObjectPath>) {
        return isArray ? readValueRefArray(d, n) : CIMValue(readValueReference(d, n));
    } else {
        if (isArray) return readValueArray<T>(d, n, type);
        // VALUE
        expectName(n, "VALUE");
        std::string scratch;
        std::string_view text = d.text(n, scratch);
        if constexpr (std::is_same_v<T, Boolean>) {
            if (isEmptyBoolean(text)) return CIMValue(CIMTYPE_BOOLEAN, false);
        }
        return CIMValue(parseScalar<T>(d, n, text, type));
    }
}

// The value element n (VALUE, VALUE.ARRAY, VALUE.REFERENCE or VALUE.REFARRAY) as a value of type.
CIMValue readAnyValue(Decoder& d, const Elem& n, CIMType type, bool isArray) {
    switch (type) {
        case CIMTYPE_BOOLEAN:
            return readTypedValue<Boolean>(d, n, type, isArray);
        case CIMTYPE_UINT8:
            return readTypedValue<Uint8>(d, n, type, isArray);
        case CIMTYPE_SINT8:
            return readTypedValue<Sint8>(d, n, type, isArray);
        case CIMTYPE_UINT16:
            return readTypedValue<Uint16>(d, n, type, isArray);
        case CIMTYPE_SINT16:
            return readTypedValue<Sint16>(d, n, type, isArray);
        case CIMTYPE_UINT32:
            return readTypedValue<Uint32>(d, n, type, isArray);
        case CIMTYPE_SINT32:
            return readTypedValue<Sint32>(d, n, type, isArray);
        case CIMTYPE_UINT64:
            return readTypedValue<Uint64>(d, n, type, isArray);
        case CIMTYPE_SINT64:
            return readTypedValue<Sint64>(d, n, type, isArray);
        case CIMTYPE_REAL32:
            return readTypedValue<Real32>(d, n, type, isArray);
        case CIMTYPE_REAL64:
            return readTypedValue<Real64>(d, n, type, isArray);
        case CIMTYPE_CHAR16:
            return readTypedValue<Char16>(d, n, type, isArray);
        case CIMTYPE_STRING:
            return readTypedValue<String>(d, n, type, isArray);
        case CIMTYPE_DATETIME:
            return readTypedValue<CIMDateTime>(d, n, type, isArray);
        case CIMTYPE_REFERENCE:
            return readTypedValue<CIMObjectPath>(d, n, type, isArray);
    }
    fail(n, "unknown CIM type");
}

// ---- Attributes shared by the declarations ----

// The CIM type of a TYPE or PARAMTYPE text: the DSP0201 names, in lower case.
bool typeFromText(std::string_view text, CIMType& type) {
    static constexpr std::string_view NAMES[] = {"boolean", "uint8",  "sint8",  "uint16",   "sint16",
                                                 "uint32",  "sint32", "uint64", "sint64",   "real32",
                                                 "real64",  "char16", "string", "datetime", "reference"};
    static_assert(sizeof(NAMES) / sizeof(NAMES[0]) == CIMTYPE_REFERENCE + 1);
    if (text.size() < 5) return false;
    // Told apart by their first letter and their last, then checked whole.
    int i;
    switch (text[0]) {
        case 'b': i = CIMTYPE_BOOLEAN; break;
        case 'u': i = text.back() == '8' ? CIMTYPE_UINT8 : text.back() == '6' ? CIMTYPE_UINT16
                      : text.back() == '2' ? CIMTYPE_UINT32 : CIMTYPE_UINT64; break;
        case 's':
            i = text[1] == 't' ? CIMTYPE_STRING : text.back() == '8' ? CIMTYPE_SINT8 : text.back() == '6' ? CIMTYPE_SINT16
                : text.back() == '2' ? CIMTYPE_SINT32 : CIMTYPE_SINT64;
            break;
        case 'r': i = text[1] == 'e' && text[2] == 'f' ? CIMTYPE_REFERENCE : text.back() == '2' ? CIMTYPE_REAL32 : CIMTYPE_REAL64; break;
        case 'c': i = CIMTYPE_CHAR16; break;
        case 'd': i = CIMTYPE_DATETIME; break;
        default: return false;
    }
    if (NAMES[i] != text) return false;
    type = static_cast<CIMType>(i);
    return true;
}

CIMType typeOf(const Elem& n, std::string_view text, const char* attributeName, bool allowReference) {
    CIMType type;
    if (!typeFromText(text, type) || (type == CIMTYPE_REFERENCE && !allowReference)) {
        fail(n, std::string("expected a CIM type in ") + attributeName + " of " + describe(n) + ", found \"" +
                    std::string(text) + "\"");
    }
    return type;
}

CIMType readType(Decoder& d, const Elem& n, Attribute a, const char* attributeName, bool allowReference) {
    return typeOf(n, d.requireAttribute(n, a, attributeName), attributeName, allowReference);
}

void readArraySize(Decoder& d, const Elem& n) {
    std::optional<std::string_view> text = d.attribute(ATTR_ARRAYSIZE);
    if (!text) return;
    Uint32 size;
    if (!parseInteger(*text, size)) fail(n, "expected ARRAYSIZE as a number, found \"" + std::string(*text) + "\"");
}

CIMName optionalName(Decoder& d, Attribute a, bool last = false) {
    std::optional<std::string_view> text = d.attribute(a, last);
    return text ? nameOf(d, *text) : CIMName();
}

// ---- Properties, instances, classes ----

// The attributes of PROPERTY, PROPERTY.ARRAY and PROPERTY.REFERENCE; where one is repeated, the
// last one counts.
struct PropertyAttributes {
    explicit PropertyAttributes(std::string_view nameText) : name(nameText) {}

    CIMName name;
    CIMType type = CIMTYPE_REFERENCE;
    Uint32 arraySize = 0;
    Boolean propagated = false;
    CIMName classOrigin;
    CIMName referenceClass;
};

enum PropertyKind { NOT_A_PROPERTY, PLAIN_PROPERTY, ARRAY_PROPERTY, REFERENCE_PROPERTY };

// Which of PROPERTY, PROPERTY.ARRAY, PROPERTY.REFERENCE n is, if any.
PropertyKind propertyKind(const Elem& n) {
    if (n.name.substr(0, 8) != "PROPERTY") return NOT_A_PROPERTY;
    std::string_view rest = n.name.substr(8);
    if (rest.empty()) return PLAIN_PROPERTY;
    if (rest == ".ARRAY") return ARRAY_PROPERTY;
    if (rest == ".REFERENCE") return REFERENCE_PROPERTY;
    return NOT_A_PROPERTY;
}

PropertyAttributes readPropertyAttributes(Decoder& d, const Elem& n, PropertyKind kind) {
    std::optional<std::string_view> name = d.attribute(ATTR_NAME, true);
    if (!name) fail(n, describe(n) + " without the required attribute NAME");
    d.charge(stringCost(name->size()));
    PropertyAttributes a(*name);
    if (kind != REFERENCE_PROPERTY) {
        std::optional<std::string_view> type = d.attribute(ATTR_TYPE, true);
        if (!type) fail(n, describe(n) + " without the required attribute TYPE");
        a.type = typeOf(n, *type, "TYPE", false);
        if (kind == ARRAY_PROPERTY) {
            if (std::optional<std::string_view> size = d.attribute(ATTR_ARRAYSIZE, true);
                size && !parseInteger(*size, a.arraySize)) {
                fail(n, "expected ARRAYSIZE as a number, found \"" + std::string(*size) + "\"");
            }
        }
    }
    if (std::optional<std::string_view> propagated = d.attribute(ATTR_PROPAGATED, true);
        propagated && !parseBoolean(*propagated, a.propagated)) {
        fail(n, "expected PROPAGATED true or false, found \"" + std::string(*propagated) + "\"");
    }
    a.classOrigin = optionalName(d, ATTR_CLASSORIGIN, true);
    if (kind == REFERENCE_PROPERTY) a.referenceClass = optionalName(d, ATTR_REFERENCECLASS, true);
    d.charge(sizeof(CIMProperty) + INDEX_SLOT_COST);
    return a;
}

// The content of PROPERTY: QUALIFIER*, VALUE?   PROPERTY.ARRAY: QUALIFIER*, VALUE.ARRAY?
// PROPERTY.REFERENCE: QUALIFIER*, VALUE.REFERENCE?   (qualifiers are read past and dropped): its
// value, null when there is none.
CIMValue readPropertyValue(Decoder& d, const Elem& n, PropertyKind kind, CIMType type) {
    const std::string_view valueElement = kind == PLAIN_PROPERTY   ? "VALUE"
                                          : kind == ARRAY_PROPERTY ? "VALUE.ARRAY"
                                                                   : "VALUE.REFERENCE";
    Elem child;
    bool more;
    while ((more = d.nextChild(child)) && named(child, "QUALIFIER")) d.skipRest();
    if (!more) return CIMValue(type, kind == ARRAY_PROPERTY);
    expectNameOf(child, valueElement);
    CIMValue value = kind == REFERENCE_PROPERTY ? CIMValue(readValueReference(d, child))
                                                : readAnyValue(d, child, type, kind == ARRAY_PROPERTY);
    while (d.nextChild(child)) {
        if (!named(child, "QUALIFIER")) {
            fail(child, "unexpected " + describe(child) + " after <" + std::string(valueElement) + "> in " +
                            describe(n));
        }
        d.skipRest();
    }
    return value;
}

// At most this many properties are made room for in an instance before it is read: as many as the
// instance before it in the same answer had, since the instances of an enumeration mostly share
// their class, so that each takes one allocation for its properties.
constexpr Uint32 PROPERTY_ROOM = 16;

// INSTANCE: QUALIFIER*, (PROPERTY | PROPERTY.ARRAY | PROPERTY.REFERENCE)*
// Each property is made in place in the instance, which refuses a repeated name.
CIMInstance readInstance(Decoder& d, const Elem& n) {
    expectName(n, "INSTANCE");
    d.charge(sizeof(CIMInstance));
    CIMInstance instance(nameOf(d, d.requireAttribute(n, ATTR_CLASSNAME, "CLASSNAME")));
    const Uint32 room = std::min(d.propertyHint, PROPERTY_ROOM);
    instance.reserveProperties(room);
    bool leading = true;
    Elem child;
    while (d.nextChild(child)) {
        if (leading && named(child, "QUALIFIER")) {
            d.skipRest();
            continue;
        }
        leading = false;
        PropertyKind kind = propertyKind(child);
        if (kind == NOT_A_PROPERTY) {
            fail(child, "expected PROPERTY, PROPERTY.ARRAY or PROPERTY.REFERENCE in <INSTANCE>, found " +
                            describe(child));
        }
        PropertyAttributes a = readPropertyAttributes(d, child, kind);
        CIMValue value = readPropertyValue(d, child, kind, a.type);
        // Nothing is moved from a when the name is already there.
        try {
            instance.addProperty(std::move(a.name), std::move(value), a.arraySize,
                                 std::move(a.referenceClass), std::move(a.classOrigin), a.propagated);
        } catch (const AlreadyExistsException&) {
            fail(child, "duplicate property " + a.name.getString().str() + " in <INSTANCE>");
        }
    }
    // An instance keeps no more room than its properties take: the memory it holds and what the
    // budget counts for it stay what they would be without the room made for it.
    const Uint32 count = instance.getPropertyCount();
    if (count < room) instance.trimProperties();
    d.propertyHint = count;
    return instance;
}

// PARAMETER, PARAMETER.REFERENCE, PARAMETER.ARRAY, PARAMETER.REFARRAY (their content is not read).
CIMParameter readParameter(Decoder& d, const Elem& n) {
    CIMName name = nameOf(d, d.requireAttribute(n, ATTR_NAME, "NAME"));
    d.charge(sizeof(CIMParameter));
    CIMParameter parameter;
    if (named(n, "PARAMETER")) {
        parameter = CIMParameter(name, readType(d, n, ATTR_TYPE, "TYPE", false));
    } else if (named(n, "PARAMETER.ARRAY")) {
        readArraySize(d, n);
        parameter = CIMParameter(name, readType(d, n, ATTR_TYPE, "TYPE", false), true);
    } else if (named(n, "PARAMETER.REFERENCE")) {
        parameter = CIMParameter(name, CIMTYPE_REFERENCE, false, optionalName(d, ATTR_REFERENCECLASS));
    } else if (named(n, "PARAMETER.REFARRAY")) {
        readArraySize(d, n);
        parameter = CIMParameter(name, CIMTYPE_REFERENCE, true, optionalName(d, ATTR_REFERENCECLASS));
    } else {
        fail(n, "expected PARAMETER, PARAMETER.REFERENCE, PARAMETER.ARRAY or PARAMETER.REFARRAY in <METHOD>, "
                "found " +
                    describe(n));
    }
    d.skipRest();
    return parameter;
}

// METHOD: QUALIFIER*, (PARAMETER | PARAMETER.REFERENCE | PARAMETER.ARRAY | PARAMETER.REFARRAY)*
CIMMethod readMethod(Decoder& d, const Elem& n) {
    CIMName name = nameOf(d, d.requireAttribute(n, ATTR_NAME, "NAME"));
    // TYPE is optional in the DTD; a method without one is read as returning uint32.
    std::optional<std::string_view> typeText = d.attribute(ATTR_TYPE);
    CIMType type = typeText ? typeOf(n, *typeText, "TYPE", false) : CIMTYPE_UINT32;
    d.charge(sizeof(CIMMethod) + INDEX_SLOT_COST);
    CIMMethod method(name, type);
    Elem child;
    while (d.nextChild(child)) {
        if (named(child, "QUALIFIER")) {
            d.skipRest();
            continue;
        }
        method.addParameter(readParameter(d, child));
    }
    return method;
}

// CLASS: QUALIFIER*, (PROPERTY | PROPERTY.ARRAY | PROPERTY.REFERENCE)*, METHOD*
CIMClass readClass(Decoder& d, const Elem& n) {
    expectName(n, "CLASS");
    CIMName name = nameOf(d, d.requireAttribute(n, ATTR_NAME, "NAME"));
    d.charge(sizeof(CIMClass));
    CIMClass cls(name, optionalName(d, ATTR_SUPERCLASS));
    bool leading = true;
    Elem child;
    while (d.nextChild(child)) {
        if (leading && named(child, "QUALIFIER")) {
            d.skipRest();
            continue;
        }
        leading = false;
        if (PropertyKind kind = propertyKind(child); kind != NOT_A_PROPERTY) {
            PropertyAttributes a = readPropertyAttributes(d, child, kind);
            CIMProperty property(std::move(a.name), readPropertyValue(d, child, kind, a.type), a.arraySize,
                                 std::move(a.referenceClass), std::move(a.classOrigin), a.propagated);
            try {
                cls.addProperty(std::move(property));
            } catch (const AlreadyExistsException&) {
                fail(child, "duplicate property " + property.getName().getString().str() + " in <CLASS>");
            }
        } else if (named(child, "METHOD")) {
            CIMMethod method = readMethod(d, child);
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
CIMInstance readValueNamedInstance(Decoder& d, const Elem& n, const CIMNamespaceName& nameSpace) {
    expectName(n, "VALUE.NAMEDINSTANCE");
    Elem nameNode = requiredChild(d, n, "expected <INSTANCENAME> in <VALUE.NAMEDINSTANCE>, found nothing");
    CIMObjectPath path = readInstanceName(d, nameNode);
    Elem instanceNode = requiredChild(d, n, "expected <INSTANCE> after <INSTANCENAME>, found nothing");
    CIMInstance instance = readInstance(d, instanceNode);
    expectEnd(d, "in <VALUE.NAMEDINSTANCE>");
    path.setNameSpace(nameSpace);
    instance.setPath(std::move(path));
    return instance;
}

// ---- Method parameters ----

// The type named by a PARAMTYPE text, or, without one, the type the value element implies: a
// reference for VALUE.REFERENCE / VALUE.REFARRAY, a string otherwise.
CIMType paramTypeOf(const Elem& n, const std::optional<std::string>& paramType, const Elem* value) {
    if (paramType) return typeOf(n, *paramType, "PARAMTYPE", true);
    if (value && (named(*value, "VALUE.REFERENCE") || named(*value, "VALUE.REFARRAY"))) return CIMTYPE_REFERENCE;
    return CIMTYPE_STRING;
}

// The value element of PARAMVALUE or RETURNVALUE n read as a value of type.
CIMValue readParamValueContent(Decoder& d, const Elem& n, const Elem& value, CIMType type) {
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
    return readAnyValue(d, value, type, isArray);
}

// PARAMTYPE object or instance: the parameter is an object (embedded as CLASS, INSTANCE or
// VALUE.NAMEDINSTANCE, or as escaped text in a VALUE).
bool isObjectParamType(const std::optional<std::string>& paramType) {
    return paramType && (*paramType == "object" || *paramType == "instance");
}

std::optional<std::string> copyOf(std::optional<std::string_view> text) {
    return text ? std::optional<std::string>(std::string(*text)) : std::nullopt;
}

// PARAMVALUE: (VALUE | VALUE.REFERENCE | VALUE.ARRAY | VALUE.REFARRAY | CLASSNAME | INSTANCENAME |
// CLASS | INSTANCE | VALUE.NAMEDINSTANCE)?  A CLASSNAME or INSTANCENAME is read as a reference; a
// CLASS, INSTANCE or VALUE.NAMEDINSTANCE as an object, with PARAMTYPE object, instance or none.
CIMParamValue readParamValue(Decoder& d, const Elem& n, bool mayTakeOver = false) {
    expectName(n, "PARAMVALUE");
    std::string_view nameText = d.requireAttribute(n, ATTR_NAME, "NAME");
    d.charge(sizeof(CIMParamValue) + stringCost(nameText.size()));
    String name(nameText);
    const std::optional<std::string> paramType = copyOf(d.attribute(ATTR_PARAMTYPE));
    Elem value;
    if (!d.nextChild(value)) {
        if (isObjectParamType(paramType)) return CIMParamValue(name, CIMValue(CIMTYPE_STRING, false), true);
        return CIMParamValue(name, CIMValue(paramTypeOf(n, paramType, nullptr), false), paramType.has_value());
    }
    CIMParamValue param;
    if (named(value, "CLASS") || named(value, "INSTANCE") || named(value, "VALUE.NAMEDINSTANCE")) {
        if (paramType && !isObjectParamType(paramType)) {
            fail(value, "expected a value of type " + *paramType + " in <PARAMVALUE>, found " + describe(value));
        }
        param = CIMParamValue(name, CIMValue(), paramType.has_value());
        if (named(value, "CLASS")) {
            param.setClass(readClass(d, value));
        } else if (named(value, "INSTANCE")) {
            param.setInstance(readInstance(d, value));
        } else {
            param.setInstance(readValueNamedInstance(d, value, CIMNamespaceName()));
        }
    } else if (named(value, "CLASSNAME") || named(value, "INSTANCENAME")) {
        if (paramType && !isObjectParamType(paramType) && *paramType != "reference") {
            fail(value, "expected a value of type " + *paramType + " in <PARAMVALUE>, found " + describe(value));
        }
        CIMObjectPath path;
        if (named(value, "CLASSNAME")) {
            d.charge(sizeof(CIMObjectPath));
            path = CIMObjectPath(String(), CIMNamespaceName(), readClassName(d, value));
        } else {
            path = readInstanceName(d, value);
        }
        param = CIMParamValue(name, CIMValue(std::move(path)), paramType.has_value());
    } else {
        // An object sent as text (EmbeddedObject) is kept as the string it arrived as.
        const bool objectText = isObjectParamType(paramType);
        CIMType type = objectText ? CIMTYPE_STRING : paramTypeOf(n, paramType, &value);
        if (mayTakeOver) d.takeoverValue = value.offset;
        param = CIMParamValue(name, readParamValueContent(d, n, value, type), objectText || paramType.has_value());
        d.takeoverValue = std::string_view::npos;
    }
    expectEnd(d, "in <PARAMVALUE>");
    return param;
}

// RETURNVALUE: VALUE | VALUE.REFERENCE
CIMValue readReturnValue(Decoder& d, const Elem& n) {
    expectName(n, "RETURNVALUE");
    const std::optional<std::string> paramType = copyOf(d.attribute(ATTR_PARAMTYPE));
    Elem value;
    if (!d.nextChild(value)) return CIMValue(paramTypeOf(n, paramType, nullptr), false);
    if (!named(value, "VALUE") && !named(value, "VALUE.REFERENCE")) {
        fail(value, "expected VALUE or VALUE.REFERENCE in <RETURNVALUE>, found " + describe(value));
    }
    CIMValue result = readParamValueContent(d, n, value, paramTypeOf(n, paramType, &value));
    expectEnd(d, "in <RETURNVALUE>");
    return result;
}

// ---- Documents and envelopes ----

// The document's root, CIM (CIMVERSION and DTDVERSION 2.x), read up to the start of its one child
// MESSAGE, whose attributes are then at hand.
Elem openMessage(Decoder& d) {
    XmlPullReader& r = d.reader();
    XmlPullReader::Token token;
    while ((token = r.next()) != XmlPullReader::START) {
        if (token == XmlPullReader::END_OF_DOCUMENT) fail("the document has no root element");
    }
    Elem cim{r.name(), r.offset()};
    d.step();
    expectName(cim, "CIM");
    for (auto [attribute, name] : {std::pair{ATTR_CIMVERSION, "CIMVERSION"}, std::pair{ATTR_DTDVERSION, "DTDVERSION"}}) {
        std::string_view text = d.requireAttribute(cim, attribute, name);
        if (text.substr(0, 2) != "2.")
            fail(cim, std::string("expected ") + name + " 2.x, found \"" + std::string(text) + "\"");
    }
    Elem message = requiredChild(d, cim, "expected <MESSAGE> in <CIM>, found nothing");
    expectName(message, "MESSAGE");
    return message;
}

// After MESSAGE has been read: nothing more in CIM, nothing after CIM, and the rest of the text
// well-formed.
void closeMessage(Decoder& d) {
    expectEnd(d, "after <MESSAGE> in <CIM>");
    XmlPullReader& r = d.reader();
    for (XmlPullReader::Token token; (token = r.next()) != XmlPullReader::END_OF_DOCUMENT;) {
        if (token == XmlPullReader::START) {
            Elem root{r.name(), r.offset()};
            fail(root, "unexpected " + describe(root) + " after <CIM>");
        }
    }
}

// ERROR: CODE, DESCRIPTION; its content (embedded instances) is not read.
CIMException readError(Decoder& d, const Elem& n) {
    std::string_view codeText = d.requireAttribute(n, ATTR_CODE, "CODE");
    Uint32 code;
    if (!parseInteger(codeText, code)) {
        fail(n, "expected ERROR CODE as a number, found \"" + std::string(codeText) + "\"");
    }
    std::optional<std::string_view> description = d.attribute(ATTR_DESCRIPTION);
    CIMException error(static_cast<CIMStatusCode>(code), String(description ? *description : std::string_view()));
    d.skipRest();
    return error;
}

// MESSAGE (with the expected ID) / SIMPLERSP: reads up to the start of the response inside.
Elem openSimpleRsp(Decoder& d, const Elem& message, Uint32 messageId) {
    std::string_view idText = d.requireAttribute(message, ATTR_ID, "ID");
    Uint32 id;
    if (!parseInteger(idText, id) || id != messageId) {
        fail(message, "expected MESSAGE ID " + std::to_string(messageId) + ", found \"" +
                          std::string(idText.substr(0, 64)) + "\"");
    }
    Elem rsp = requiredChild(d, message, "expected <SIMPLERSP> in <MESSAGE>, found nothing");
    expectName(rsp, "SIMPLERSP");
    return requiredChild(d, rsp, "expected a method response in <SIMPLERSP>, found nothing");
}

// After the response: nothing more in SIMPLERSP, one answer per message (a second one would
// otherwise be dropped unread), and the rest of the document.
void closeSimpleRsp(Decoder& d) {
    expectEnd(d, "in <SIMPLERSP>");
    expectEnd(d, "after <SIMPLERSP> in <MESSAGE>");
    closeMessage(d);
}

// An ERROR answer: the rest of the response is passed over and the document read to its end, then
// the server's error is thrown.
[[noreturn]] void throwError(Decoder& d, const Elem& error) {
    CIMException e = readError(d, error);
    d.skipRest();
    closeSimpleRsp(d);
    throw e;
}

constexpr const char* RESPONSE = "answer";

// MESSAGE / SIMPLERSP / IMETHODRESPONSE: ERROR | IRETURNVALUE?  Calls readReturn with the
// IRETURNVALUE when there is one (true) or without (false), then reads the envelope to its end. An
// ERROR is reported before the method name is checked: it is the server's own account of the call.
template <class ReadReturn>
void readIMethodResponse(std::string_view body, Uint32 messageId, const char* method, Deadline deadline,
                         ReadReturn readReturn) {
    Decoder d(body, MAX_RESPONSE_BODY, RESPONSE, deadline);
    Elem message = openMessage(d);
    Elem response = openSimpleRsp(d, message, messageId);
    expectName(response, "IMETHODRESPONSE");
    std::optional<std::string> name = copyOf(d.attribute(ATTR_NAME));
    Elem child;
    const bool hasChild = d.nextChild(child);
    if (hasChild && named(child, "ERROR")) throwError(d, child);
    if (!name) fail(response, "<IMETHODRESPONSE> without the required attribute NAME");
    if (!String::equalNoCase(String(*name), String(method))) {
        fail(response, std::string("expected IMETHODRESPONSE NAME ") + method + ", found \"" + *name + "\"");
    }
    if (hasChild) {
        expectName(child, "IRETURNVALUE");
        readReturn(d, message, &child);
        expectEnd(d, "in <IMETHODRESPONSE>");
    } else {
        readReturn(d, message, nullptr);
    }
    closeSimpleRsp(d);
}

// The one element named what in IRETURNVALUE ireturn (null when absent), read by read.
template <class Read>
auto readOnlyReturned(Decoder& d, const Elem& message, const Elem* ireturn, const char* what, Read read) {
    if (!ireturn) fail(message, std::string("expected <IRETURNVALUE> with ") + what + ", found nothing");
    const std::string missing = std::string("expected <") + what + "> in <IRETURNVALUE>, found nothing";
    Elem child = requiredChild(d, *ireturn, missing.c_str());
    expectNameOf(child, what);
    auto result = read(d, child);
    expectEnd(d, (std::string("after <") + what + "> in <IRETURNVALUE>").c_str());
    return result;
}

}  // namespace

CIMClass decodeGetClassResponse(std::string_view body, Uint32 messageId, Deadline deadline) {
    CIMClass result;
    readIMethodResponse(body, messageId, "GetClass", deadline, [&](Decoder& d, const Elem& message, const Elem* ir) {
        result = readOnlyReturned(d, message, ir, "CLASS", readClass);
    });
    return result;
}

CIMInstance decodeGetInstanceResponse(std::string_view body, Uint32 messageId, Deadline deadline) {
    CIMInstance result;
    readIMethodResponse(body, messageId, "GetInstance", deadline,
                        [&](Decoder& d, const Elem& message, const Elem* ir) {
                            result = readOnlyReturned(d, message, ir, "INSTANCE", readInstance);
                        });
    return result;
}

Array<CIMInstance> decodeEnumerateInstancesResponse(std::string_view body, Uint32 messageId,
                                                    const CIMNamespaceName& nameSpace, Deadline deadline) {
    Array<CIMInstance> instances;
    readIMethodResponse(body, messageId, "EnumerateInstances", deadline,
                        [&](Decoder& d, const Elem&, const Elem* ireturn) {
                            if (!ireturn) return;
                            Elem child;
                            while (d.nextChild(child)) instances.append(readValueNamedInstance(d, child, nameSpace));
                        });
    return instances;
}

CIMObjectPath decodeCreateInstanceResponse(std::string_view body, Uint32 messageId, Deadline deadline) {
    CIMObjectPath result;
    readIMethodResponse(body, messageId, "CreateInstance", deadline,
                        [&](Decoder& d, const Elem& message, const Elem* ir) {
                            result = readOnlyReturned(d, message, ir, "INSTANCENAME", readInstanceName);
                        });
    return result;
}

void decodeDeleteInstanceResponse(std::string_view body, Uint32 messageId, Deadline deadline) {
    readIMethodResponse(body, messageId, "DeleteInstance", deadline, [&](Decoder& d, const Elem&, const Elem* ir) {
        if (!ir) return;
        Elem child;
        if (d.nextChild(child)) {
            fail(child, "expected an empty <IRETURNVALUE> for DeleteInstance, found " + describe(child));
        }
    });
}

namespace {

// MESSAGE / SIMPLERSP / METHODRESPONSE: ERROR | (RETURNVALUE?, PARAMVALUE*). With inBuffer (the
// body's own string), one large string out-parameter takes the buffer over instead of a copy of its
// text.
CIMValue readInvokeMethodResponse(std::string_view body, std::string* inBuffer, Uint32 messageId,
                                  Array<CIMParamValue>& outParameters, Deadline deadline) {
    Decoder d(body, MAX_RESPONSE_BODY, RESPONSE, deadline);
    d.inPlace = inBuffer != nullptr;
    Elem message = openMessage(d);
    Elem response = openSimpleRsp(d, message, messageId);
    expectName(response, "METHODRESPONSE");
    const bool hasName = d.reader().has(ATTR_NAME);
    Elem child;
    bool hasChild = d.nextChild(child);
    if (hasChild && named(child, "ERROR")) throwError(d, child);
    if (!hasName) fail(response, "<METHODRESPONSE> without the required attribute NAME");
    CIMValue returnValue;
    if (hasChild && named(child, "RETURNVALUE")) {
        returnValue = readReturnValue(d, child);
        hasChild = d.nextChild(child);
    }
    Array<CIMParamValue> out;
    Uint32 takenBy = 0;
    for (; hasChild; hasChild = d.nextChild(child)) {
        // Only a parameter's own VALUE, and only while no text is left in place yet.
        const bool mayTake = d.inPlace && d.taken.data() == nullptr;
        out.append(readParamValue(d, child, mayTake));
        if (mayTake && d.taken.data() != nullptr) takenBy = out.size() - 1;
    }
    closeSimpleRsp(d);
    if (d.taken.data() != nullptr) {
        // The whole answer has been read: the text moves to the front of the buffer, which becomes
        // the value.
        std::string& buffer = *inBuffer;
        const std::size_t at = static_cast<std::size_t>(d.taken.data() - buffer.data());
        const std::size_t length = d.taken.size();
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
    Decoder d(body, MAX_EXPORT_BODY, "export request", NO_DEADLINE);
    Elem message = openMessage(d);
    ExportIndication result;
    result.messageId = std::string(d.requireAttribute(message, ATTR_ID, "ID"));
    Elem req = requiredChild(d, message, "expected <SIMPLEEXPREQ> in <MESSAGE>, found nothing");
    if (!named(req, "SIMPLEEXPREQ") && !named(req, "SIMPLEREQ")) {
        fail(req, "expected <SIMPLEEXPREQ> in <MESSAGE>, found " + describe(req));
    }
    Elem call = requiredChild(d, req, ("expected <EXPMETHODCALL> in " + describe(req) + ", found nothing").c_str());
    expectName(call, "EXPMETHODCALL");
    std::string_view method = d.requireAttribute(call, ATTR_NAME, "NAME");
    if (!String::equalNoCase(String(method), "ExportIndication")) {
        fail(call, "expected EXPMETHODCALL NAME ExportIndication, found \"" + std::string(method) + "\"");
    }
    bool found = false;
    Elem param;
    while (d.nextChild(param)) {
        expectName(param, "EXPPARAMVALUE");
        std::string_view name = d.requireAttribute(param, ATTR_NAME, "NAME");
        if (!String::equalNoCase(String(name), "NewIndication")) {
            fail(param, "expected EXPPARAMVALUE NAME NewIndication, found \"" + std::string(name) + "\"");
        }
        if (found) fail(param, "more than one NewIndication in <EXPMETHODCALL>");
        Elem instance = requiredChild(d, param, "expected <INSTANCE> in <EXPPARAMVALUE>, found nothing");
        expectName(instance, "INSTANCE");
        result.indication = readInstance(d, instance);
        expectEnd(d, "after <INSTANCE> in <EXPPARAMVALUE>");
        found = true;
    }
    if (!found) fail(call, "expected EXPPARAMVALUE NewIndication in <EXPMETHODCALL>, found nothing");
    expectEnd(d, ("after <EXPMETHODCALL> in " + describe(req)).c_str());
    expectEnd(d, "in <MESSAGE>");
    closeMessage(d);
    return result;
}

bool isWellFormedMessage(std::string_view body) {
    try {
        Decoder d(body, MAX_EXPORT_BODY, "export request", NO_DEADLINE);
        openMessage(d);
        d.skipRest();
        closeMessage(d);
        return true;
    } catch (const ParseException&) {
        return false;
    }
}

}  // namespace cim::xml
