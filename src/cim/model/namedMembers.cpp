// SPDX-License-Identifier: Apache-2.0
#include "cim/model/namedMembers.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>

namespace cim::detail {

namespace {

struct Key {
    Uint64 k0, k1;
};

Key makeKey() {
    Key key{};
    try {
        std::random_device device;
        key.k0 = (Uint64(device()) << 32) ^ device();
        key.k1 = (Uint64(device()) << 32) ^ device();
    } catch (const std::exception&) {
        // No entropy source: the clock still keeps the key from being known in advance.
        auto now = static_cast<Uint64>(std::chrono::steady_clock::now().time_since_epoch().count());
        key.k0 = now * 0x9E3779B97F4A7C15ull;
        key.k1 = reinterpret_cast<std::uintptr_t>(&key) ^ (now << 17);
    }
    return key;
}

Uint64 rotl(Uint64 x, int b) {
    return (x << b) | (x >> (64 - b));
}

// SipHash with one compression and three finalisation rounds per message word.
struct SipState {
    Uint64 v0, v1, v2, v3;

    explicit SipState(const Key& k)
        : v0(k.k0 ^ 0x736f6d6570736575ull),
          v1(k.k1 ^ 0x646f72616e646f6dull),
          v2(k.k0 ^ 0x6c7967656e657261ull),
          v3(k.k1 ^ 0x7465646279746573ull) {}

    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }

    void word(Uint64 m) {
        v3 ^= m;
        round();
        v0 ^= m;
    }

    Uint64 finish() {
        v2 ^= 0xff;
        round();
        round();
        round();
        return v0 ^ v1 ^ v2 ^ v3;
    }
};

// Up to eight bytes as a little-endian word, ASCII capitals turned to small letters all at once.
Uint64 lowerWord(const char* p, std::size_t n) {
    Uint64 w = 0;
    std::memcpy(&w, p, n);
    constexpr Uint64 ONES = 0x0101010101010101ull;
    Uint64 low7 = w & (0x7F * ONES);
    Uint64 atLeastA = low7 + (0x80 - 'A') * ONES;
    Uint64 aboveZ = low7 + (0x80 - 'Z' - 1) * ONES;
    Uint64 capitals = atLeastA & ~aboveZ & ~w & (0x80 * ONES);
    return w | (capitals >> 2);
}

}  // namespace

void throwAlreadyExists(const char* kind, const CIMName& name, const CIMName& owner) {
    throw AlreadyExistsException(std::string("AlreadyExistsException: ") + kind + " " +
                                 name.getString().str() + " of " + owner.getString().str());
}

Uint64 hashNameNoCase(const String& name) {
    static const Key KEY = makeKey();
    const std::string& text = name.str();
    SipState s(KEY);
    std::size_t n = text.size(), i = 0;
    for (; n - i >= 8; i += 8) s.word(lowerWord(text.data() + i, 8));
    s.word(lowerWord(text.data() + i, n - i) | (Uint64(n & 0xff) << 56));
    return s.finish();
}

}  // namespace cim::detail
