// SPDX-License-Identifier: Apache-2.0
// The caller's data area as the extended relay reaches it: size() bytes, read and written by
// range, wherever they lie. A data area in this process's memory (MemoryDataArea) also hands out
// its bytes; one that lives elsewhere (a Java array) is reached only by read and write, so no copy
// of the whole area needs to be held while the request is encoded or the answer written back.
// Callers check every range against size() before they ask; an area need not check again.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

#include "session/pravix.h"

class DataArea {
  public:
    virtual std::size_t size() const = 0;
    // The area's bytes in this process's memory, or nullptr when they are reached only by range.
    virtual U8* memory() const = 0;
    virtual void read(std::size_t offset, U8* dest, std::size_t n) const = 0;
    virtual void write(std::size_t offset, const U8* src, std::size_t n) = 0;

  protected:
    DataArea() = default;
    DataArea(const DataArea&) = default;
    DataArea& operator=(const DataArea&) = default;
    ~DataArea() = default;
};

class MemoryDataArea final : public DataArea {
  public:
    // size bytes at bytes; none when bytes is null.
    MemoryDataArea(U8* bytes, std::size_t size) : _bytes(bytes), _size(bytes != nullptr ? size : 0) {}
    std::size_t size() const override { return _size; }
    U8* memory() const override { return _bytes; }
    void read(std::size_t offset, U8* dest, std::size_t n) const override {
        if (n != 0) std::memcpy(dest, _bytes + offset, n);
    }
    void write(std::size_t offset, const U8* src, std::size_t n) override {
        if (n != 0) std::memmove(_bytes + offset, src, n);
    }

  private:
    U8* _bytes;
    std::size_t _size;
};

// The bytes an area reached by range is read in, a few at a time: a multiple of 3, so that the
// base64 of every chunk but the last is whole groups.
inline constexpr std::size_t DATA_AREA_CHUNK = 3 * 16 * 1024;

// Moves n bytes from offset from to offset to inside area, as memmove does (the ranges may
// overlap), through a buffer of DATA_AREA_CHUNK bytes when the area is not in memory.
inline void moveInArea(DataArea& area, std::size_t from, std::size_t to, std::size_t n) {
    if (n == 0 || from == to) return;
    if (U8* bytes = area.memory()) {
        std::memmove(bytes + to, bytes + from, n);
        return;
    }
    std::array<U8, DATA_AREA_CHUNK> chunk;
    // Moving up, the last chunk goes first, so that nothing is overwritten before it is read.
    std::size_t done = 0;
    while (done < n) {
        const std::size_t step = std::min(chunk.size(), n - done);
        const std::size_t at = to > from ? n - done - step : done;
        area.read(from + at, chunk.data(), step);
        area.write(to + at, chunk.data(), step);
        done += step;
    }
}
