// SPDX-License-Identifier: Apache-2.0
#include "cim/model/String.h"

#include "cim/Exception.h"
#include "cim/model/Array.h"

namespace cim {

void throwIndexOutOfBounds(Uint32 index, Uint32 size) {
    throw IndexOutOfBoundsException("IndexOutOfBoundsException: index " + std::to_string(index) + ", size " +
                                    std::to_string(size));
}

char String::operator[](Uint32 index) const {
    if (index >= _text.size()) throwIndexOutOfBounds(index, size());
    return _text[index];
}

String String::subString(Uint32 index, Uint32 length) const {
    if (index > _text.size()) throwIndexOutOfBounds(index, size());
    return String(_text.substr(index, length == PEG_NOT_FOUND ? std::string::npos : length));
}

Uint32 String::find(const String& text) const {
    std::size_t at = _text.find(text._text);
    return at == std::string::npos ? PEG_NOT_FOUND : static_cast<Uint32>(at);
}

Uint32 String::find(char c) const {
    std::size_t at = _text.find(c);
    return at == std::string::npos ? PEG_NOT_FOUND : static_cast<Uint32>(at);
}

String& String::append(const String& text) {
    _text += text._text;
    return *this;
}

String& String::append(char c) {
    _text += c;
    return *this;
}

namespace {
char asciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
}  // namespace

void String::toLower() {
    for (char& c : _text) c = asciiLower(c);
}

bool String::sameLettersNoCase(const String& a, const String& b) {
    for (std::size_t i = 0; i < a._text.size(); ++i) {
        if (asciiLower(a._text[i]) != asciiLower(b._text[i])) return false;
    }
    return true;
}

}  // namespace cim
