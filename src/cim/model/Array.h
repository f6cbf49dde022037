// SPDX-License-Identifier: Apache-2.0
// cim::Array<T>: an ordered sequence whose checked index operator throws instead of reading
// past the end. A value type.
#pragma once

#include <initializer_list>
#include <utility>
#include <vector>

#include "cim/model/String.h"

namespace cim {

[[noreturn]] void throwIndexOutOfBounds(Uint32 index, Uint32 size);

template <class T>
class Array {
public:
    Array() = default;
    Array(std::initializer_list<T> items) : _items(items) {}
    explicit Array(std::vector<T> items) : _items(std::move(items)) {}

    Uint32 size() const { return static_cast<Uint32>(_items.size()); }
    // Throws IndexOutOfBoundsException when index >= size().
    const T& operator[](Uint32 index) const {
        if (index >= _items.size()) throwIndexOutOfBounds(index, size());
        return _items[index];
    }
    T& operator[](Uint32 index) {
        if (index >= _items.size()) throwIndexOutOfBounds(index, size());
        return _items[index];
    }
    void append(const T& item) { _items.push_back(item); }
    void append(T&& item) { _items.push_back(std::move(item)); }
    // Appends an item made in place from args.
    template <class... Args>
    T& emplace(Args&&... args) {
        return _items.emplace_back(std::forward<Args>(args)...);
    }
    void clear() { _items.clear(); }
    void reserve(Uint32 n) { _items.reserve(n); }
    // Gives back the room reserved beyond the items held.
    void shrinkToFit() { _items.shrink_to_fit(); }
    const T* getData() const { return _items.data(); }

    auto begin() const { return _items.begin(); }
    auto end() const { return _items.end(); }
    auto begin() { return _items.begin(); }
    auto end() { return _items.end(); }
    const std::vector<T>& items() const { return _items; }

    friend bool operator==(const Array& a, const Array& b) { return a._items == b._items; }

private:
    std::vector<T> _items;
};

}  // namespace cim
