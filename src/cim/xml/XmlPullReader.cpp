// SPDX-License-Identifier: Apache-2.0
// The pull reader's scanner. It follows one grammar of tags and text and names each failure as the
// CIM-XML reader always has ("Start-end tags mismatch", "Error parsing element attribute", ...), at
// the offset where the scan stopped; see XmlPullReader.h for what it accepts.
#include "cim/xml/XmlPullReader.h"

#include <cstring>

#include "cim/Exception.h"

namespace cim::xml::detail {

namespace {

enum : std::uint8_t { CT_SPACE = 1, CT_SYMBOL = 2, CT_START = 4, CT_TEXT_STOP = 8, CT_ATTR_STOP = 16 };

struct CharTable {
    std::uint8_t flags[256] = {};
    constexpr CharTable() {
        for (int c = 0; c < 256; ++c) {
            std::uint8_t f = 0;
            const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n') f |= CT_SPACE;
            if (c >= 128 || letter || c == '_' || c == ':') f |= CT_START | CT_SYMBOL;
            if ((c >= '0' && c <= '9') || c == '-' || c == '.') f |= CT_SYMBOL;
            if (c == '<' || c == '&' || c == '\r') f |= CT_TEXT_STOP;
            if (c == '&' || c == '\r' || c == '\n' || c == '\t' || c == '"' || c == '\'') f |= CT_ATTR_STOP;
            flags[c] = f;
        }
    }
};
constexpr CharTable TABLE;

inline bool is(char c, std::uint8_t flag) {
    return (TABLE.flags[static_cast<unsigned char>(c)] & flag) != 0;
}

const char* const UNRECOGNIZED_TAG = "Could not determine tag type";
const char* const BAD_PI = "Error parsing document declaration/processing instruction";
const char* const BAD_COMMENT = "Error parsing comment";
const char* const BAD_CDATA = "Error parsing CDATA section";
const char* const BAD_DOCTYPE = "Error parsing document type declaration";
const char* const BAD_START_ELEMENT = "Error parsing start element tag";
const char* const BAD_ATTRIBUTE = "Error parsing element attribute";
const char* const BAD_END_ELEMENT = "Error parsing end element tag";
const char* const END_ELEMENT_MISMATCH = "Start-end tags mismatch";
const char* const NO_DOCUMENT_ELEMENT = "No document element found";

// The attribute the name is, or ATTR_COUNT.
Attribute attributeOf(const char* name, std::size_t length) {
    auto is = [&](const char* word, std::size_t n) { return length == n && std::memcmp(name, word, n) == 0; };
    switch (name[0]) {
        case 'N':
            if (is("NAME", 4)) return ATTR_NAME;
            break;
        case 'T':
            if (is("TYPE", 4)) return ATTR_TYPE;
            break;
        case 'C':
            if (is("CLASSNAME", 9)) return ATTR_CLASSNAME;
            if (is("CLASSORIGIN", 11)) return ATTR_CLASSORIGIN;
            if (is("CODE", 4)) return ATTR_CODE;
            if (is("CIMVERSION", 10)) return ATTR_CIMVERSION;
            break;
        case 'V':
            if (is("VALUETYPE", 9)) return ATTR_VALUETYPE;
            break;
        case 'P':
            if (is("PARAMTYPE", 9)) return ATTR_PARAMTYPE;
            if (is("PROPAGATED", 10)) return ATTR_PROPAGATED;
            break;
        case 'A':
            if (is("ARRAYSIZE", 9)) return ATTR_ARRAYSIZE;
            break;
        case 'R':
            if (is("REFERENCECLASS", 14)) return ATTR_REFERENCECLASS;
            break;
        case 'S':
            if (is("SUPERCLASS", 10)) return ATTR_SUPERCLASS;
            break;
        case 'I':
            if (is("ID", 2)) return ATTR_ID;
            break;
        case 'D':
            if (is("DESCRIPTION", 11)) return ATTR_DESCRIPTION;
            if (is("DTDVERSION", 10)) return ATTR_DTDVERSION;
            break;
        default:
            break;
    }
    return ATTR_COUNT;
}

// The code point as UTF-8 (4 bytes from U+10000 on, the top bits dropped past 21 of them).
void appendUtf8(std::uint32_t c, std::string& out) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(static_cast<std::uint8_t>(0xF0 | (c >> 18)));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

XmlPullReader::XmlPullReader(std::string_view document, const char* what)
    : _begin(document.data()), _size(document.size()), _what(what) {
    const void* nul = std::memchr(document.data(), '\0', document.size());
    _end = nul != nullptr ? static_cast<const char*>(nul) : document.data() + document.size();
    _p = _begin;
    // A UTF-8 byte order mark is not part of the document.
    if (_end - _p >= 3 && _p[0] == '\xEF' && _p[1] == '\xBB' && _p[2] == '\xBF') _p += 3;
}

void XmlPullReader::notWellFormed(const char* description, std::size_t offset) const {
    throw ParseException(std::string("CIM-XML: ") + _what + " is not well-formed XML: " + description +
                         " at offset " + std::to_string(offset));
}

void XmlPullReader::fail(const char* description, const char* where) const {
    std::size_t offset = static_cast<std::size_t>(where - _begin);
    // A failure found at the very end of the text is placed on its last byte.
    if (offset > 0 && offset == _size) --offset;
    notWellFormed(description, offset);
}

XmlPullReader::Token XmlPullReader::next() {
    if (_pendingEnd) {
        _pendingEnd = false;
        --_depth;
        return END;
    }
    for (;;) {
        if (_p >= _end) {
            if (_depth != 0) fail(END_ELEMENT_MISMATCH, _end);
            // Reported at the end of the text, even where a NUL ended it early.
            if (_elements == 0) notWellFormed(NO_DOCUMENT_ELEMENT, _size);
            return END_OF_DOCUMENT;
        }
        if (*_p != '<') {
            const char* mark = _p;
            while (_p < _end && is(*_p, CT_SPACE)) ++_p;
            if (_p >= _end) continue;
            if (_p != mark && *_p == '<') {
                // White space alone is kept only as the whole content of an element so far.
                if (_depth == 0 || at(_p + 1) != '/' || _open[_depth - 1].hasChild) continue;
            }
            if (_depth == 0) {
                const void* lt = std::memchr(_p, '<', static_cast<std::size_t>(_end - _p));
                _p = lt != nullptr ? static_cast<const char*>(lt) : _end;
                continue;
            }
            return text(mark);
        }
        ++_p;
        const char c = at(_p);
        if (is(c, CT_START)) return startTag();
        if (c == '/') return endTag();
        if (c == '?') {
            skipQuestion();
        } else if (c == '!') {
            if (readExclamation()) return TEXT;
        } else {
            fail(UNRECOGNIZED_TAG, _p);
        }
    }
}

XmlPullReader::Token XmlPullReader::text(const char* begin) {
    const char* p = begin;
    bool plain = true;
    // Short runs (numbers, names) are scanned byte by byte; long ones (base64 text) with memchr.
    const char* shortEnd = _end - p > 32 ? p + 32 : _end;
    while (p < shortEnd && !is(*p, CT_TEXT_STOP)) ++p;
    if (p == shortEnd && p < _end) {
        const void* lt = std::memchr(p, '<', static_cast<std::size_t>(_end - p));
        const char* stop = lt != nullptr ? static_cast<const char*>(lt) : _end;
        plain = std::memchr(p, '&', static_cast<std::size_t>(stop - p)) == nullptr &&
                std::memchr(p, '\r', static_cast<std::size_t>(stop - p)) == nullptr;
        p = stop;
    } else {
        while (p < _end && *p != '<') {
            if (*p == '&' || *p == '\r') plain = false;
            ++p;
        }
    }
    Open& open = _open[_depth - 1];
    if (!open.hasValue && !open.hasChild) {
        open.hasValue = true;
    } else {
        open.hasChild = true;
    }
    _textBegin = begin;
    _textEnd = p;
    _textPlain = plain;
    _textIsCdata = false;
    // Text that ends in a '<' with nothing after it leaves an element open at the end.
    _p = p < _end && p + 1 == _end ? _end : p;
    return TEXT;
}

XmlPullReader::Token XmlPullReader::startTag() {
    const char* name = _p;
    while (_p < _end && is(*_p, CT_SYMBOL)) ++_p;
    const char terminator = at(_p);
    if (++_elements > MAX_XML_ELEMENTS) {
        throw ParseException("CIM-XML: more than " + std::to_string(MAX_XML_ELEMENTS) + " elements at offset " +
                             std::to_string(name - _begin));
    }
    if (_depth + 1 > MAX_XML_DEPTH) {
        throw ParseException("CIM-XML: elements nested deeper than " + std::to_string(MAX_XML_DEPTH) +
                             " at offset " + std::to_string(name - _begin));
    }
    if (_depth > 0) _open[_depth - 1].hasChild = true;
    _open[_depth] = Open{name, static_cast<std::uint32_t>(_p - name), false, false};
    ++_depth;
    _tagName = name;
    _tagNameLength = static_cast<std::uint32_t>(_p - name);
    _present = 0;
    if (terminator == '>') {
        ++_p;
        return START;
    }
    if (terminator == '/') {
        ++_p;
        if (at(_p) != '>') fail(BAD_START_ELEMENT, _p);
        ++_p;
        _pendingEnd = true;
        return START;
    }
    if (!is(terminator, CT_SPACE) || _p >= _end) {
        fail(BAD_START_ELEMENT, _p >= _end ? _p : _p + 1);
    }
    ++_p;
    for (;;) {
        while (_p < _end && is(*_p, CT_SPACE)) ++_p;
        const char c = at(_p);
        if (is(c, CT_START)) {
            const char* attrName = _p;
            while (_p < _end && is(*_p, CT_SYMBOL)) ++_p;
            const char* attrNameEnd = _p;
            char ch = at(_p);
            ++_p;  // may step one past the end, as the position of a failure only
            if (is(ch, CT_SPACE)) {
                while (_p < _end && is(*_p, CT_SPACE)) ++_p;
                ch = at(_p);
                ++_p;
            }
            if (ch != '=') fail(BAD_ATTRIBUTE, _p);
            while (_p < _end && is(*_p, CT_SPACE)) ++_p;
            const char quote = at(_p);
            if (quote != '"' && quote != '\'') fail(BAD_ATTRIBUTE, _p);
            ++_p;
            const char* value = _p;
            bool plain = true;
            for (;;) {
                while (_p < _end && !is(*_p, CT_ATTR_STOP)) ++_p;
                if (_p >= _end) fail(BAD_ATTRIBUTE, value);
                if (*_p == quote) break;
                if (*_p != '"' && *_p != '\'') plain = false;
                ++_p;
            }
            keepAttribute(attrName, attrNameEnd, Span{value, _p, plain});
            ++_p;
            // Attributes are apart from one another.
            if (is(at(_p), CT_START)) fail(BAD_ATTRIBUTE, _p);
        } else if (c == '/') {
            ++_p;
            if (at(_p) != '>') fail(BAD_START_ELEMENT, _p);
            ++_p;
            _pendingEnd = true;
            return START;
        } else if (c == '>') {
            ++_p;
            return START;
        } else {
            fail(BAD_START_ELEMENT, _p);
        }
    }
}

void XmlPullReader::keepAttribute(const char* name, const char* nameEnd, Span value) {
    const Attribute a = attributeOf(name, static_cast<std::size_t>(nameEnd - name));
    if (a == ATTR_COUNT) return;
    if (!has(a)) {
        _present |= 1u << a;
        _first[a] = value;
    }
    _last[a] = value;
}

std::string_view XmlPullReader::converted(Attribute a, bool last) {
    const Span& span = last ? _last[a] : _first[a];
    std::string& out = _converted[2 * a + (last ? 1 : 0)];
    out.clear();
    appendValue(span.begin, span.end, true, out);
    return out;
}

XmlPullReader::Token XmlPullReader::endTag() {
    ++_p;
    const char* mark = _p;
    if (_depth == 0) fail(END_ELEMENT_MISMATCH, mark);
    const Open& open = _open[_depth - 1];
    std::uint32_t i = 0;
    while (_p < _end && is(*_p, CT_SYMBOL)) {
        if (i >= open.nameLength || *_p != open.name[i]) fail(END_ELEMENT_MISMATCH, mark);
        ++_p;
        ++i;
    }
    if (i < open.nameLength) fail(END_ELEMENT_MISMATCH, mark);
    --_depth;
    while (_p < _end && is(*_p, CT_SPACE)) ++_p;
    if (at(_p) != '>') fail(BAD_END_ELEMENT, _p);
    ++_p;
    return END;
}

// <?target ...?>: a processing instruction or the XML declaration, skipped.
void XmlPullReader::skipQuestion() {
    ++_p;
    if (!is(at(_p), CT_START)) fail(BAD_PI, _p);
    while (_p < _end && is(*_p, CT_SYMBOL)) ++_p;
    if (_p >= _end) fail(BAD_PI, _p);
    while (_p < _end && !(*_p == '?' && at(_p + 1) == '>')) ++_p;
    if (_p >= _end) fail(BAD_PI, _p);
    _p += 2;
}

bool XmlPullReader::readExclamation() {
    ++_p;
    const char c = at(_p);
    if (c == '-') {
        ++_p;
        if (at(_p) != '-') fail(BAD_COMMENT, _p);
        ++_p;
        while (_p < _end && !(*_p == '-' && at(_p + 1) == '-' && at(_p + 2) == '>')) ++_p;
        if (_p >= _end) fail(BAD_COMMENT, _p);
        _p += 3;
        return false;
    }
    if (c == '[') {
        for (const char* word = "CDATA["; *word != '\0'; ++word) {
            ++_p;
            if (at(_p) != *word) fail(BAD_CDATA, _p);
        }
        ++_p;
        const char* content = _p;
        bool plain = true;
        for (;;) {
            while (_p < _end && *_p != ']' && *_p != '\r') ++_p;
            if (_p >= _end) fail(BAD_CDATA, content);
            if (*_p == '\r') {
                plain = false;
                ++_p;
            } else if (at(_p + 1) == ']' && at(_p + 2) == '>') {
                break;
            } else {
                ++_p;
            }
        }
        const char* contentEnd = _p;
        _p += 3;
        // A CDATA section outside the root element is no one's text.
        if (_depth == 0) return false;
        _open[_depth - 1].hasChild = true;
        _textBegin = content;
        _textEnd = contentEnd;
        _textPlain = plain;
        _textIsCdata = true;
        return true;
    }
    if (c == 'D' && at(_p + 1) == 'O' && at(_p + 2) == 'C' && at(_p + 3) == 'T' && at(_p + 4) == 'Y' &&
        at(_p + 5) == 'P' && at(_p + 6) == 'E') {
        skipDoctype(_p - 2);
        return false;
    }
    fail(UNRECOGNIZED_TAG, _p);
}

// <!DOCTYPE ...>: skipped whole, with its internal subset; nothing in it is used.
void XmlPullReader::skipDoctype(const char* lt) {
    if (_depth != 0) fail(BAD_DOCTYPE, lt);
    const char* p = lt + 2;
    std::size_t depth = 0;
    while (p < _end) {
        if (*p == '<' && at(p + 1) == '!' && at(p + 2) != '-') {
            if (at(p + 2) == '[') {
                p = skipDoctypeIgnore(p);
            } else {
                p += 2;
                ++depth;
            }
        } else if (*p == '<' || *p == '"' || *p == '\'') {
            p = skipDoctypePrimitive(p);
        } else if (*p == '>') {
            if (depth == 0) {
                _p = p + 1;
                return;
            }
            --depth;
            ++p;
        } else {
            ++p;
        }
    }
    fail(BAD_DOCTYPE, p);
}

const char* XmlPullReader::skipDoctypePrimitive(const char* p) {
    if (*p == '"' || *p == '\'') {
        const char quote = *p++;
        while (p < _end && *p != quote) ++p;
        if (p >= _end) fail(BAD_DOCTYPE, p);
        return p + 1;
    }
    if (*p == '<' && at(p + 1) == '?') {
        p += 2;
        while (p < _end && !(*p == '?' && at(p + 1) == '>')) ++p;
        if (p >= _end) fail(BAD_DOCTYPE, p);
        return p + 2;
    }
    if (*p == '<' && at(p + 1) == '!' && at(p + 2) == '-' && at(p + 3) == '-') {
        p += 4;
        while (p < _end && !(*p == '-' && at(p + 1) == '-' && at(p + 2) == '>')) ++p;
        if (p >= _end) fail(BAD_DOCTYPE, p);
        return p + 3;
    }
    fail(BAD_DOCTYPE, p);
}

const char* XmlPullReader::skipDoctypeIgnore(const char* p) {
    std::size_t depth = 0;
    p += 3;
    while (p < _end) {
        if (*p == '<' && at(p + 1) == '!' && at(p + 2) == '[') {
            p += 3;
            ++depth;
        } else if (*p == ']' && at(p + 1) == ']' && at(p + 2) == '>') {
            p += 3;
            if (depth == 0) return p;
            --depth;
        } else {
            ++p;
        }
    }
    fail(BAD_DOCTYPE, p);
}

void XmlPullReader::appendText(std::string& out) const {
    if (_textPlain) {
        out.append(_textBegin, _textEnd);
    } else if (_textIsCdata) {
        for (const char* p = _textBegin; p < _textEnd; ++p) {
            if (*p == '\r') {
                out += '\n';
                if (p + 1 < _textEnd && p[1] == '\n') ++p;
            } else {
                out += *p;
            }
        }
    } else {
        appendValue(_textBegin, _textEnd, false, out);
    }
}

void XmlPullReader::appendValue(const char* begin, const char* end, bool attribute, std::string& out) const {
    const char* p = begin;
    while (p < end) {
        const char* run = p;
        while (p < end && *p != '&' && *p != '\r' && !(attribute && (*p == '\n' || *p == '\t'))) ++p;
        out.append(run, p);
        if (p >= end) break;
        if (*p == '&') {
            p = appendReference(p, end, out);
        } else if (*p == '\r') {
            out += attribute ? ' ' : '\n';
            ++p;
            if (p < end && *p == '\n') ++p;
        } else {
            out += ' ';
            ++p;
        }
    }
}

// One reference at amp: its character appended, and the position after it returned. Text that does
// not make a reference is kept as it is, and the scan goes on from where it stopped.
const char* XmlPullReader::appendReference(const char* amp, const char* end, std::string& out) const {
    auto ch = [&](const char* p) { return p < end ? *p : '\0'; };
    const char* p = amp + 1;
    auto keep = [&](const char* stop) {
        out.append(amp, stop);
        return stop;
    };
    switch (ch(p)) {
        case '#': {
            std::uint32_t code = 0;
            if (ch(p + 1) == 'x') {
                p += 2;
                if (ch(p) == ';') return keep(p);
                for (;; ++p) {
                    const char c = ch(p);
                    if (c >= '0' && c <= '9') {
                        code = 16 * code + static_cast<std::uint32_t>(c - '0');
                    } else if ((c | ' ') >= 'a' && (c | ' ') <= 'f') {
                        code = 16 * code + static_cast<std::uint32_t>((c | ' ') - 'a' + 10);
                    } else if (c == ';') {
                        break;
                    } else {
                        return keep(p);
                    }
                }
            } else {
                ++p;
                if (ch(p) == ';') return keep(p);
                for (;; ++p) {
                    const char c = ch(p);
                    if (c >= '0' && c <= '9') {
                        code = 10 * code + static_cast<std::uint32_t>(c - '0');
                    } else if (c == ';') {
                        break;
                    } else {
                        return keep(p);
                    }
                }
            }
            // XML has no NUL character, and the text after one would be lost.
            if (code == 0) {
                notWellFormed("a reference to the NUL character", static_cast<std::size_t>(amp - _begin));
            }
            appendUtf8(code, out);
            return p + 1;
        }
        case 'a':
            ++p;
            if (ch(p) == 'm') {
                if (ch(++p) == 'p' && ch(++p) == ';') {
                    out += '&';
                    return p + 1;
                }
            } else if (ch(p) == 'p') {
                if (ch(++p) == 'o' && ch(++p) == 's' && ch(++p) == ';') {
                    out += '\'';
                    return p + 1;
                }
            }
            return keep(p);
        case 'g':
            if (ch(++p) == 't' && ch(++p) == ';') {
                out += '>';
                return p + 1;
            }
            return keep(p);
        case 'l':
            if (ch(++p) == 't' && ch(++p) == ';') {
                out += '<';
                return p + 1;
            }
            return keep(p);
        case 'q':
            if (ch(++p) == 'u' && ch(++p) == 'o' && ch(++p) == 't' && ch(++p) == ';') {
                out += '"';
                return p + 1;
            }
            return keep(p);
        default:
            return keep(p);
    }
}

}  // namespace cim::xml::detail
