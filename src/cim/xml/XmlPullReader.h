// SPDX-License-Identifier: Apache-2.0
// A pull reader over one XML document held in memory: the CIM-XML reader asks it for the next start
// tag, end tag or piece of text and decodes each straight into the object model, so that no tree of
// the document is ever built. It allocates nothing per element: names, attribute values and text are
// views into the document, copied only where a reference or a line end has to be turned into the
// character it stands for (and then into storage the reader keeps and reuses).
//
// What it accepts, and how it reads text, is fixed and matches what the CIM-XML reader has always
// taken from servers: no DTD is read (a DOCTYPE is skipped whole, its entities unknown), no entity
// is expanded but the five predefined ones and character references (a reference it cannot read
// stays as written), no external anything; bytes are taken as they arrive, without a check of their
// encoding or of the characters XML allows; text outside the root element is skipped; CR and CR LF
// in text become LF, TAB, CR and LF in attribute values become spaces; white space alone between
// tags is dropped, except as the whole content of an element. A NUL byte ends the document. Comments
// and processing instructions are skipped. Elements are checked to close in order; attributes are
// not checked for repeats (the first and the last of each name the CIM-XML reader uses are kept).
//
// Nesting deeper than MAX_XML_DEPTH and more than MAX_XML_ELEMENTS elements are refused as they are
// met. Every failure throws cim::ParseException with the message the CIM-XML reader gives (what is
// wrong and the byte offset where it was found).
//
// One reader is used by one thread; the document must outlive it and must not change while it is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cim/limits.h"

namespace cim::xml::detail {

// The attributes the CIM-XML reader looks at; the reader keeps no others.
enum Attribute : std::uint8_t {
    ATTR_NAME,
    ATTR_TYPE,
    ATTR_CLASSNAME,
    ATTR_VALUETYPE,
    ATTR_PARAMTYPE,
    ATTR_CLASSORIGIN,
    ATTR_PROPAGATED,
    ATTR_ARRAYSIZE,
    ATTR_REFERENCECLASS,
    ATTR_SUPERCLASS,
    ATTR_ID,
    ATTR_CODE,
    ATTR_DESCRIPTION,
    ATTR_CIMVERSION,
    ATTR_DTDVERSION,
    ATTR_COUNT
};

class XmlPullReader {
public:
    enum Token { START, END, TEXT, END_OF_DOCUMENT };

    // what names the document in messages ("answer", "export request").
    XmlPullReader(std::string_view document, const char* what);
    XmlPullReader(const XmlPullReader&) = delete;
    XmlPullReader& operator=(const XmlPullReader&) = delete;

    // The next start tag, end tag (an empty-element tag gives START then END) or text of an open
    // element (character data or a CDATA section; text outside the root is never given), or
    // END_OF_DOCUMENT once the whole document has been read and found well-formed. Throws
    // ParseException where the document is not well-formed or breaks a cap.
    Token next();

    // After START: the element's name, the offset of that name in the document, and its depth
    // (1 for the root). Valid until the next call of next().
    std::string_view name() const { return {_tagName, _tagNameLength}; }
    std::size_t offset() const { return static_cast<std::size_t>(_tagName - _begin); }
    std::size_t depth() const { return _depth; }
    // After START: whether the element has the attribute, and its value with references resolved
    // and white space turned to spaces: the first or the last one of that name. Valid until the
    // next call of next().
    bool has(Attribute a) const { return (_present & (1u << a)) != 0; }
    // The attributes the element has, one bit each (1 << Attribute).
    std::uint32_t attributesPresent() const { return _present; }
    std::string_view attribute(Attribute a, bool last = false) {
        if (!has(a)) return {};
        const Span& span = last ? _last[a] : _first[a];
        if (span.plain) return {span.begin, static_cast<std::size_t>(span.end - span.begin)};
        return converted(a, last);
    }

    // After TEXT: the text as it stands in the document, and whether that is already its value
    // (no reference and no CR in it). appendText adds its value to out.
    std::string_view rawText() const { return {_textBegin, static_cast<std::size_t>(_textEnd - _textBegin)}; }
    bool textIsPlain() const { return _textPlain; }
    void appendText(std::string& out) const;
    // The offset of the text in the document.
    std::size_t textOffset() const { return static_cast<std::size_t>(_textBegin - _begin); }

    // Elements read so far.
    std::size_t elementCount() const { return _elements; }

    // Throws the ParseException for a document that is not well-formed: description and offset as
    // messages give them.
    [[noreturn]] void notWellFormed(const char* description, std::size_t offset) const;

private:
    struct Span {
        const char* begin;
        const char* end;
        bool plain;
    };
    struct Open {
        const char* name;
        std::uint32_t nameLength;
        bool hasValue;  // its first piece of character data has been given
        bool hasChild;  // it holds an element, a CDATA section or a second piece of text
    };

    std::string_view converted(Attribute a, bool last);
    char at(const char* p) const { return p < _end ? *p : '\0'; }
    [[noreturn]] void fail(const char* description, const char* at) const;
    Token startTag();
    Token endTag();
    void skipQuestion();
    // Returns true when it read a CDATA section of an open element (given as TEXT).
    bool readExclamation();
    void skipDoctype(const char* lt);
    const char* skipDoctypePrimitive(const char* p);
    const char* skipDoctypeIgnore(const char* p);
    void keepAttribute(const char* name, const char* nameEnd, Span value);
    Token text(const char* begin);
    // Appends the value of a span of character data (attribute: white space becomes spaces; cdata:
    // only line ends are turned) to out.
    void appendValue(const char* begin, const char* end, bool attribute, std::string& out) const;
    const char* appendReference(const char* amp, const char* end, std::string& out) const;

    const char* _begin;
    const char* _end;  // the first NUL, or the end of the document
    std::size_t _size;
    const char* _p;
    const char* _what;

    std::size_t _depth = 0;
    std::size_t _elements = 0;
    bool _pendingEnd = false;
    Open _open[MAX_XML_DEPTH + 1];

    const char* _tagName = nullptr;
    std::uint32_t _tagNameLength = 0;
    std::uint32_t _present = 0;
    Span _first[ATTR_COUNT];
    Span _last[ATTR_COUNT];
    std::string _converted[2 * ATTR_COUNT];

    const char* _textBegin = nullptr;
    const char* _textEnd = nullptr;
    bool _textPlain = true;
    bool _textIsCdata = false;
};

}  // namespace cim::xml::detail
