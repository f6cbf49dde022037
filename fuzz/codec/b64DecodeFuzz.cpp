// SPDX-License-Identifier: Apache-2.0
// Decodes the input as text with every flag combination and every decoding loop, and encodes it as
// bytes in every line mode and decodes it back. Aborts on any broken promise: output beyond the size
// bound or the buffer, a rejected byte outside the input, loops that disagree, a lossy round trip.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/b64.h"
#include "codec/b64Internal.h"

namespace {

#define CHECK(cond)                                                                       \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

constexpr unsigned char SENTINEL = 0xA5;

struct Result {
    std::vector<unsigned char> buffer;  // the bound, plus one sentinel byte that must survive
    size_t n;
    B64_RC rc;
    const char* bad;
};

Result decodeWith(const char* text, size_t size, size_t bound, unsigned flags, b64internal::DecodePath path) {
    Result r{std::vector<unsigned char>(bound + 1, SENTINEL), 0, B64_max_RC_value, text};
    r.n = b64internal::decode(text, size, r.buffer.data(), bound, flags, &r.bad, &r.rc, path);
    CHECK(r.buffer[bound] == SENTINEL);
    CHECK(r.n <= bound);
    if (r.rc == B64_RC_DATA_ERROR) {
        CHECK(r.n == 0);
        CHECK(r.bad != nullptr && r.bad >= text && r.bad < text + size);
    } else {
        CHECK(r.rc == B64_RC_OK);
        CHECK(r.bad == nullptr);
    }
    return r;
}

void checkDecoding(const char* text, size_t size) {
    const size_t bound = b64_decode2(text, size, nullptr, 0, 0, nullptr, nullptr);
    CHECK(bound == 3 * (size / 4 + (size % 4 != 0)));

    if (bound > 0) {
        std::vector<unsigned char> small(bound, SENTINEL);
        B64_RC rc;
        CHECK(b64_decode2(text, size, small.data(), bound - 1, 0, nullptr, &rc) == 0);
        CHECK(rc == B64_RC_INSUFFICIENT_BUFFER);
        for (unsigned char c : small) CHECK(c == SENTINEL);
    }

    Result lenient{};
    for (unsigned flags : {0u, 0x100u, 0x200u, 0x300u}) {
        Result general = decodeWith(text, size, bound, flags, b64internal::DecodePath::General);
        for (auto path : {b64internal::DecodePath::Scalar, b64internal::DecodePath::Fast}) {
            Result other = decodeWith(text, size, bound, flags, path);
            CHECK(other.n == general.n && other.rc == general.rc && other.bad == general.bad);
            CHECK(other.buffer == general.buffer);
        }
        // The public entry point is the fast path.
        Result pub{std::vector<unsigned char>(bound + 1, SENTINEL), 0, B64_max_RC_value, text};
        pub.n = b64_decode2(text, size, pub.buffer.data(), bound, flags, &pub.bad, &pub.rc);
        CHECK(pub.n == general.n && pub.rc == general.rc && pub.bad == general.bad &&
              pub.buffer == general.buffer);
        if (flags == 0) {
            lenient = general;
            std::vector<unsigned char> plain(bound + 1, SENTINEL);
            CHECK(b64_decode(text, size, plain.data(), bound) == general.n);
            CHECK(plain == general.buffer);
        } else if (general.rc == B64_RC_OK) {
            // A stricter check that passes changes nothing.
            CHECK(general.n == lenient.n);
            CHECK(std::memcmp(general.buffer.data(), lenient.buffer.data(), general.n) == 0);
        }
    }
}

void checkRoundTrip(const uint8_t* data, size_t size) {
    for (size_t lineLen : {0, 4, 64, 76}) {
        B64_RC rc;
        const size_t need =
            b64internal::encode(data, size, nullptr, 0, lineLen, &rc, b64internal::EncodePath::Fast);
        CHECK(rc == B64_RC_OK);
        std::vector<char> fast(need + 1, '#'), scalar(need + 1, '#');
        CHECK(b64internal::encode(data, size, fast.data(), need, lineLen, &rc,
                                  b64internal::EncodePath::Fast) == need);
        CHECK(b64internal::encode(data, size, scalar.data(), need, lineLen, &rc,
                                  b64internal::EncodePath::Scalar) == need);
        CHECK(fast == scalar);
        CHECK(fast[need] == '#');

        std::vector<unsigned char> back(b64_decode(fast.data(), need, nullptr, 0) + 1);
        const char* bad;
        const size_t n = b64_decode2(fast.data(), need, back.data(), back.size() - 1,
                                     B64_REJECT_FOREIGN | B64_REJECT_BLANKS, &bad, &rc);
        CHECK(rc == B64_RC_OK);
        CHECK(n == size);
        CHECK(size == 0 || std::memcmp(back.data(), data, size) == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    checkDecoding(reinterpret_cast<const char*>(data), size);
    checkRoundTrip(data, size);
    return 0;
}
