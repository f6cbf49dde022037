// SPDX-License-Identifier: Apache-2.0
// cim::String: 8-bit text (UTF-8 on the wire) with the operations CIM code uses. A value type.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cim {

using Uint8 = std::uint8_t;
using Sint8 = std::int8_t;
using Uint16 = std::uint16_t;
using Sint16 = std::int16_t;
using Uint32 = std::uint32_t;
using Sint32 = std::int32_t;
using Uint64 = std::uint64_t;
using Sint64 = std::int64_t;
using Real32 = float;
using Real64 = double;
using Boolean = bool;
using Char16 = char16_t;

// Returned by the find operations when nothing is found.
inline constexpr Uint32 PEG_NOT_FOUND = 0xFFFFFFFFu;

class String {
public:
    String() = default;
    String(const char* text) : _text(text ? text : "") {}
    String(const char* text, Uint32 length) : _text(text, length) {}
    String(std::string text) : _text(std::move(text)) {}
    String(std::string_view text) : _text(text) {}

    Uint32 size() const { return static_cast<Uint32>(_text.size()); }
    bool empty() const { return _text.empty(); }
    // The text with a NUL after it; valid while this String lives and is not changed.
    const char* getCString() const { return _text.c_str(); }
    const std::string& str() const { return _text; }
    std::string& str() { return _text; }

    // Throws IndexOutOfBoundsException when index >= size().
    char operator[](Uint32 index) const;
    // The characters from index, at most length of them. Throws IndexOutOfBoundsException when
    // index > size().
    String subString(Uint32 index, Uint32 length = PEG_NOT_FOUND) const;
    // Position of the first occurrence, or PEG_NOT_FOUND.
    Uint32 find(const String& text) const;
    Uint32 find(char c) const;

    String& append(const String& text);
    String& append(char c);
    void toLower();

    static bool equal(const String& a, const String& b) { return a._text == b._text; }
    // ASCII letters compared without regard to case.
    static bool equalNoCase(const String& a, const String& b) {
        return a._text.size() == b._text.size() && sameLettersNoCase(a, b);
    }

    friend bool operator==(const String& a, const String& b) { return a._text == b._text; }
    friend bool operator<(const String& a, const String& b) { return a._text < b._text; }
    friend String operator+(const String& a, const String& b) { return String(a._text + b._text); }

private:
    // equalNoCase for texts of the same length.
    static bool sameLettersNoCase(const String& a, const String& b);

    std::string _text;
};

}  // namespace cim
