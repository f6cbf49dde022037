// SPDX-License-Identifier: Apache-2.0
// A small JSON reader for the simulator's ready line, control answers and request log: enough
// to walk objects and arrays and read strings, numbers and booleans. Test code only.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace minijson {

class Value {
  public:
    enum Kind { Null, Bool, Number, String, Array, Object };

    Kind kind() const { return _kind; }
    bool isNull() const { return _kind == Null; }
    bool boolean() const { return _bool; }
    double number() const { return _number; }
    const std::string& str() const { return _string; }
    const std::vector<Value>& items() const { return _items; }
    // Missing member (or not an object): a null value.
    const Value& operator[](const std::string& key) const;
    bool has(const std::string& key) const;
    // Member as text, or "" when it is missing or not a string.
    std::string text(const std::string& key) const;

    // Throws std::runtime_error on malformed input.
    static Value parse(const std::string& text);

  private:
    friend class Parser;
    Kind _kind = Null;
    bool _bool = false;
    double _number = 0;
    std::string _string;
    std::vector<Value> _items;
    std::map<std::string, Value> _members;
};

}  // namespace minijson
