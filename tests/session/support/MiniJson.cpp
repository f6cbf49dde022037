// SPDX-License-Identifier: Apache-2.0
#include "MiniJson.h"

#include <cstdlib>
#include <stdexcept>

namespace minijson {

class Parser {
  public:
    explicit Parser(const std::string& text) : _s(text) {}

    Value parseDocument() {
        Value v = parseValue(0);
        skipBlanks();
        if (_pos != _s.size()) fail("trailing characters");
        return v;
    }

  private:
    [[noreturn]] void fail(const char* what) {
        throw std::runtime_error(std::string("JSON: ") + what + " at offset " + std::to_string(_pos));
    }

    void skipBlanks() {
        while (_pos < _s.size() &&
               (_s[_pos] == ' ' || _s[_pos] == '\t' || _s[_pos] == '\n' || _s[_pos] == '\r'))
            ++_pos;
    }

    bool consume(const char* word) {
        std::string w(word);
        if (_s.compare(_pos, w.size(), w) != 0) return false;
        _pos += w.size();
        return true;
    }

    Value parseValue(int depth) {
        if (depth > 64) fail("too deep");
        skipBlanks();
        if (_pos >= _s.size()) fail("unexpected end");
        Value v;
        char c = _s[_pos];
        if (c == '{') {
            v._kind = Value::Object;
            ++_pos;
            skipBlanks();
            if (_pos < _s.size() && _s[_pos] == '}') {
                ++_pos;
                return v;
            }
            for (;;) {
                skipBlanks();
                std::string key = parseString();
                skipBlanks();
                if (_pos >= _s.size() || _s[_pos] != ':') fail("':' expected");
                ++_pos;
                v._members[key] = parseValue(depth + 1);
                skipBlanks();
                if (_pos < _s.size() && _s[_pos] == ',') {
                    ++_pos;
                    continue;
                }
                if (_pos < _s.size() && _s[_pos] == '}') {
                    ++_pos;
                    return v;
                }
                fail("',' or '}' expected");
            }
        }
        if (c == '[') {
            v._kind = Value::Array;
            ++_pos;
            skipBlanks();
            if (_pos < _s.size() && _s[_pos] == ']') {
                ++_pos;
                return v;
            }
            for (;;) {
                v._items.push_back(parseValue(depth + 1));
                skipBlanks();
                if (_pos < _s.size() && _s[_pos] == ',') {
                    ++_pos;
                    continue;
                }
                if (_pos < _s.size() && _s[_pos] == ']') {
                    ++_pos;
                    return v;
                }
                fail("',' or ']' expected");
            }
        }
        if (c == '"') {
            v._kind = Value::String;
            v._string = parseString();
            return v;
        }
        if (consume("true")) {
            v._kind = Value::Bool;
            v._bool = true;
            return v;
        }
        if (consume("false")) {
            v._kind = Value::Bool;
            return v;
        }
        if (consume("null")) return v;
        const char* start = _s.c_str() + _pos;
        char* end = nullptr;
        v._number = std::strtod(start, &end);
        if (end == start) fail("value expected");
        _pos += static_cast<std::size_t>(end - start);
        v._kind = Value::Number;
        return v;
    }

    std::string parseString() {
        if (_pos >= _s.size() || _s[_pos] != '"') fail("string expected");
        ++_pos;
        std::string out;
        while (_pos < _s.size() && _s[_pos] != '"') {
            char c = _s[_pos++];
            if (c != '\\') {
                out += c;
                continue;
            }
            if (_pos >= _s.size()) fail("unfinished escape");
            char e = _s[_pos++];
            switch (e) {
                case 'n':
                    out += '\n';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'u': {
                    if (_s.size() - _pos < 4) fail("short \\u escape");
                    unsigned code = static_cast<unsigned>(std::stoul(_s.substr(_pos, 4), nullptr, 16));
                    _pos += 4;
                    // The simulator writes ASCII; anything else is kept as UTF-8 of the BMP point.
                    if (code < 0x80) {
                        out += static_cast<char>(code);
                    } else if (code < 0x800) {
                        out += static_cast<char>(0xC0 | (code >> 6));
                        out += static_cast<char>(0x80 | (code & 0x3F));
                    } else {
                        out += static_cast<char>(0xE0 | (code >> 12));
                        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
                        out += static_cast<char>(0x80 | (code & 0x3F));
                    }
                    break;
                }
                default:
                    out += e;
                    break;
            }
        }
        if (_pos >= _s.size()) fail("unterminated string");
        ++_pos;
        return out;
    }

    const std::string& _s;
    std::size_t _pos = 0;
};

const Value& Value::operator[](const std::string& key) const {
    static const Value null;
    auto it = _members.find(key);
    return it == _members.end() ? null : it->second;
}

bool Value::has(const std::string& key) const {
    return _members.count(key) != 0;
}

std::string Value::text(const std::string& key) const {
    const Value& v = (*this)[key];
    return v.kind() == String ? v.str() : std::string();
}

Value Value::parse(const std::string& text) {
    return Parser(text).parseDocument();
}

}  // namespace minijson
