// SPDX-License-Identifier: Apache-2.0
// Base64 encoder and decoder behind the exported b64_* functions.
//
// Both directions make one pass straight into the caller's buffer. The output bound is checked once,
// before anything is written; the loops then rely on it: every complete group of 4 characters takes 3
// input bytes when encoding, and every group of 4 input values gives at most 3 bytes when decoding.

#include "codec/b64.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)
#include <tmmintrin.h>
#endif

#include "codec/b64Internal.h"

namespace {

// Like assert(), but kept in every build type: a bad flag or line length is a programming error that
// would otherwise produce text the decoder splits wrongly.
[[noreturn]] void assertionFailed(const char* text, const char* file, int line, const char* function) {
    std::fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", file, line, function, text);
    std::fflush(stderr);
    std::abort();
}

#define B64_ASSERT(cond) ((cond) ? (void)0 : assertionFailed(#cond, __FILE__, __LINE__, __func__))

constexpr char b64_chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr unsigned char NOT_ALPHABET = 0xFF;

constexpr std::array<unsigned char, 256> makeIndexes() {
    std::array<unsigned char, 256> t{};
    for (auto& v : t) v = NOT_ALPHABET;
    for (unsigned i = 0; i < 64; ++i)
        t[static_cast<unsigned char>(b64_chars[i])] = static_cast<unsigned char>(i);
    return t;
}

// The 6-bit value of each alphabet character, NOT_ALPHABET for every other byte.
constexpr std::array<unsigned char, 256> b64_indexes = makeIndexes();

struct b64ErrorString_t_ {
    int code;
    const char* str;
    size_t len;
};

#define B64_ERROR_TEXT(code, text) \
    { code, text, sizeof(text) - 1 }

const b64ErrorString_t_ b64_errorStrings[] = {
    B64_ERROR_TEXT(B64_RC_OK, "Operation was successful"),
    B64_ERROR_TEXT(B64_RC_INSUFFICIENT_BUFFER, "The given translation buffer was not of sufficient size"),
    B64_ERROR_TEXT(B64_RC_TRUNCATED_INPUT,
                   "The input did not represent a fully formed stream of octet couplings"),
    B64_ERROR_TEXT(B64_RC_DATA_ERROR, "Invalid data"),
};

constexpr size_t ERROR_STRING_COUNT = sizeof(b64_errorStrings) / sizeof(b64_errorStrings[0]);

// Both directions have an SSSE3 loop for long runs, used when the processor has it; the portable
// loops handle the rest and every other processor.
#if defined(__x86_64__)
inline bool haveSsse3() {
    return __builtin_cpu_supports("ssse3");
}
#else
inline bool haveSsse3() {
    return false;
}
#endif

// ---- encoding ----

// Two output characters for each 12-bit value: one lookup and one 2-byte copy per half group.
struct CharPair {
    char c[2];
};

constexpr std::array<CharPair, 4096> makePairs() {
    std::array<CharPair, 4096> t{};
    for (unsigned i = 0; i < 4096; ++i) t[i] = CharPair{{b64_chars[i >> 6], b64_chars[i & 0x3F]}};
    return t;
}

constexpr std::array<CharPair, 4096> b64_pairs = makePairs();

inline void encodeGroup(uint32_t v, char* out) {
    std::memcpy(out, b64_pairs[v >> 12].c, 2);
    std::memcpy(out + 2, b64_pairs[v & 0xFFF].c, 2);
}

inline uint64_t load64be(const unsigned char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
}

#if defined(__x86_64__)
// SSSE3 takes 12 bytes to 16 characters: spread the bytes so that each 32-bit lane holds its group's
// four 6-bit fields at known places, move the fields into bytes of their own with two multiplies,
// then turn each value into its character by adding a delta chosen by the value's range.
struct RangeTable {
    std::array<signed char, 16> delta{};  // character - value, by range slot (see rangeSlot)
};

// 0..25 -> 13, 26..51 -> 0, 52..63 -> 1..12: the slot the SSSE3 loop computes with one saturating
// subtraction and one compare.
constexpr unsigned rangeSlot(unsigned v) {
    return v < 26 ? 13 : v < 52 ? 0 : v - 51;
}

constexpr RangeTable makeRangeTable() {
    RangeTable t;
    std::array<bool, 16> set{};
    for (unsigned v = 0; v < 64; ++v) {
        unsigned slot = rangeSlot(v);
        int d = int(static_cast<unsigned char>(b64_chars[v])) - int(v);
        if (set[slot] && t.delta[slot] != d) throw "two deltas for one range slot";
        t.delta[slot] = static_cast<signed char>(d);
        set[slot] = true;
    }
    return t;
}

constexpr RangeTable rangeTable = makeRangeTable();

// Encodes 4 groups at a time while at least 16 bytes of the run remain readable; returns how many
// groups it did.
__attribute__((target("ssse3"))) size_t encodeRunSsse3(const unsigned char* in, size_t groups, char* out) {
    const __m128i spread = _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
    const __m128i delta = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rangeTable.delta.data()));
    size_t done = 0;
    for (; groups - done >= 6; done += 4, in += 12, out += 16) {
        // Lane = b1 b0 b2 b1 (low byte first): the 16-bit words are b0:b1 and b1:b2.
        const __m128i x = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), spread);
        // Fields 0 and 2 (bits 15-10 of the low word, 11-6 of the high word) to bytes 0 and 2.
        const __m128i f02 =
            _mm_mulhi_epu16(_mm_and_si128(x, _mm_set1_epi32(0x0FC0FC00)), _mm_set1_epi32(0x04000040));
        // Fields 1 and 3 (bits 9-4 of the low word, 5-0 of the high word) to bytes 1 and 3.
        const __m128i f13 =
            _mm_mullo_epi16(_mm_and_si128(x, _mm_set1_epi32(0x003F03F0)), _mm_set1_epi32(0x01000010));
        const __m128i v = _mm_or_si128(f02, f13);
        __m128i slot = _mm_subs_epu8(v, _mm_set1_epi8(51));
        slot = _mm_or_si128(slot, _mm_and_si128(_mm_cmpgt_epi8(_mm_set1_epi8(26), v), _mm_set1_epi8(13)));
        const __m128i chars = _mm_add_epi8(v, _mm_shuffle_epi8(delta, slot));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), chars);
    }
    return done;
}
#endif

// Encodes `groups` complete groups of 3 bytes; returns the end of the output.
char* encodeGroups(const unsigned char* in, size_t groups, char* out, bool simd) {
#if defined(__x86_64__)
    if (simd && groups >= 6 && haveSsse3()) {
        size_t done = encodeRunSsse3(in, groups, out);
        groups -= done;
        in += done * 3;
        out += done * 4;
    }
#else
    (void)simd;
#endif
    // Two groups per 8-byte load; the load needs 2 bytes beyond the 6 it uses, hence "> 2".
    for (; groups > 2; groups -= 2, in += 6, out += 8) {
        uint64_t v = load64be(in);
        encodeGroup(static_cast<uint32_t>(v >> 40), out);
        encodeGroup(static_cast<uint32_t>(v >> 16) & 0xFFFFFF, out + 4);
    }
    for (; groups > 0; --groups, in += 3, out += 4)
        encodeGroup(uint32_t(in[0]) << 16 | uint32_t(in[1]) << 8 | in[2], out);
    return out;
}

// Characters needed for srcSize bytes at line length lineLen (0: unbroken). False when the count does
// not fit in size_t, which no real buffer can reach.
bool encodedLength(size_t srcSize, size_t lineLen, size_t* total) {
    size_t groups = srcSize / 3 + (srcSize % 3 != 0);
    if (groups > SIZE_MAX / 4) return false;
    size_t t = groups * 4;
    if (lineLen > 0 && t > 0) {
        size_t breaks = (t - 1) / lineLen;
        if (breaks > (SIZE_MAX - t) / 2) return false;
        t += 2 * breaks;
    }
    *total = t;
    return true;
}

size_t b64_encode_(const void* src, size_t srcSize, char* dest, size_t destLen, size_t lineLen, B64_RC* rc,
                   bool simd = true) {
    size_t total;
    if (!encodedLength(srcSize, lineLen, &total)) {
        *rc = B64_RC_INSUFFICIENT_BUFFER;
        return 0;
    }
    if (dest == nullptr) {
        *rc = B64_RC_OK;
        return total;
    }
    if (destLen < total) {
        *rc = B64_RC_INSUFFICIENT_BUFFER;
        return 0;
    }

    const auto* in = static_cast<const unsigned char*>(src);
    char* out = dest;
    size_t full = srcSize / 3;
    size_t rest = srcSize % 3;
    if (lineLen == 0) {
        out = encodeGroups(in, full, out, simd);
        in += full * 3;
    } else {
        const size_t groupsPerLine = lineLen / 4;
        while (full > 0) {
            size_t n = full < groupsPerLine ? full : groupsPerLine;
            out = encodeGroups(in, n, out, simd);
            in += n * 3;
            full -= n;
            // A full line gets a break only when more output follows it.
            if (n == groupsPerLine && (full > 0 || rest > 0)) {
                *out++ = '\r';
                *out++ = '\n';
            }
        }
    }
    if (rest > 0) {
        unsigned b0 = in[0];
        unsigned b1 = rest == 2 ? in[1] : 0;
        out[0] = b64_chars[b0 >> 2];
        out[1] = b64_chars[((b0 & 0x03) << 4) | (b1 >> 4)];
        out[2] = rest == 2 ? b64_chars[(b1 & 0x0F) << 2] : '=';
        out[3] = '=';
        out += 4;
    }
    *rc = B64_RC_OK;
    return static_cast<size_t>(out - dest);
}

// ---- decoding ----

// The fast path's tables: each character's 6 bits already in place within the 3 output bytes of its
// group (byte 0 in bits 0-7), so a group is the OR of four lookups. Bytes outside the alphabet carry
// bits above 23, which survive the OR and send the group to the general loop.
constexpr uint32_t FAST_REJECT = 0xFF000000u;

constexpr std::array<uint32_t, 256> makeFastTable(unsigned position) {
    std::array<uint32_t, 256> t{};
    for (unsigned c = 0; c < 256; ++c) {
        uint32_t v = b64_indexes[c];
        if (v == NOT_ALPHABET) {
            t[c] = FAST_REJECT;
            continue;
        }
        switch (position) {
            case 0:
                t[c] = v << 2;
                break;
            case 1:
                t[c] = (v >> 4) | (v & 0x0F) << 12;
                break;
            case 2:
                t[c] = (v >> 2) << 8 | (v & 0x03) << 22;
                break;
            default:
                t[c] = v << 16;
                break;
        }
    }
    return t;
}

constexpr std::array<uint32_t, 256> fast0 = makeFastTable(0);
constexpr std::array<uint32_t, 256> fast1 = makeFastTable(1);
constexpr std::array<uint32_t, 256> fast2 = makeFastTable(2);
constexpr std::array<uint32_t, 256> fast3 = makeFastTable(3);

inline uint32_t fastGroup(const unsigned char* p) {
    return fast0[p[0]] | fast1[p[1]] | fast2[p[2]] | fast3[p[3]];
}

inline void store3(unsigned char* out, uint32_t x) {
    out[0] = static_cast<unsigned char>(x);
    out[1] = static_cast<unsigned char>(x >> 8);
    out[2] = static_cast<unsigned char>(x >> 16);
}

inline void store64le(unsigned char* out, uint64_t v) {
    if constexpr (std::endian::native != std::endian::little) v = __builtin_bswap64(v);
    std::memcpy(out, &v, 8);
}

inline void store32le(unsigned char* out, uint32_t v) {
    if constexpr (std::endian::native != std::endian::little) v = __builtin_bswap32(v);
    std::memcpy(out, &v, 4);
}

// Decodes 16 characters into 12 bytes at o, or returns false (having written nothing) when any of
// them is outside the alphabet.
inline bool decode16(const unsigned char* in, unsigned char* o) {
    uint32_t x0 = fastGroup(in), x1 = fastGroup(in + 4), x2 = fastGroup(in + 8), x3 = fastGroup(in + 12);
    if ((x0 | x1 | x2 | x3) & FAST_REJECT) return false;
    store64le(o, uint64_t(x0) | uint64_t(x1) << 24 | uint64_t(x2) << 48);
    store32le(o + 8, x2 >> 16 | x3 << 8);
    return true;
}

#if defined(__x86_64__)
// The same 16 characters at a time with SSSE3 byte shuffles, for processors that have them. A
// character is valid when the classes of its high nibble and the classes its low nibble excludes have
// no bit in common; its value is the character plus a delta chosen by the high nibble ("/" shares its
// nibble with "+" and gets the slot below).
struct NibbleTables {
    std::array<unsigned char, 16> hiClass{};   // one bit per distinct set of valid low nibbles
    std::array<unsigned char, 16> loReject{};  // the classes in which this low nibble is invalid
    std::array<signed char, 16> delta{};       // value - character, by high nibble (minus 1 for "/")
};

constexpr NibbleTables makeNibbleTables() {
    NibbleTables t;
    std::array<unsigned, 16> validLo{};  // bit l set: (h << 4 | l) is an alphabet character
    for (unsigned c = 0; c < 256; ++c) {
        if (b64_indexes[c] != NOT_ALPHABET) validLo[c >> 4] |= 1u << (c & 0x0F);
    }
    std::array<unsigned, 8> classes{};
    unsigned classCount = 0;
    for (unsigned h = 0; h < 16; ++h) {
        unsigned k = 0;
        while (k < classCount && classes[k] != validLo[h]) ++k;
        if (k == classCount) {
            if (classCount == classes.size()) throw "more nibble classes than bits";
            classes[classCount++] = validLo[h];
        }
        t.hiClass[h] = static_cast<unsigned char>(1u << k);
    }
    for (unsigned l = 0; l < 16; ++l) {
        for (unsigned k = 0; k < classCount; ++k) {
            if (!(classes[k] >> l & 1)) t.loReject[l] |= static_cast<unsigned char>(1u << k);
        }
    }
    std::array<bool, 16> set{};
    for (unsigned c = 0; c < 256; ++c) {
        if (b64_indexes[c] == NOT_ALPHABET) continue;
        unsigned slot = (c >> 4) - (c == '/');
        int d = int(b64_indexes[c]) - int(c);
        if (set[slot] && t.delta[slot] != d) throw "two deltas for one nibble";
        t.delta[slot] = static_cast<signed char>(d);
        set[slot] = true;
    }
    return t;
}

constexpr NibbleTables nibbleTables = makeNibbleTables();

inline __m128i load16(const std::array<unsigned char, 16>& a) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(a.data()));
}

__attribute__((target("ssse3"))) const unsigned char* decodeRunSsse3(const unsigned char* in,
                                                                     const unsigned char* end,
                                                                     unsigned char** out) {
    const __m128i hiClass = load16(nibbleTables.hiClass);
    const __m128i loReject = load16(nibbleTables.loReject);
    const __m128i delta = _mm_loadu_si128(reinterpret_cast<const __m128i*>(nibbleTables.delta.data()));
    // Output byte k of a group sits at byte 2 - k of its 32-bit lane; the last 4 bytes are unused.
    const __m128i pack = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    unsigned char* o = *out;
    while (end - in >= 16) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
        const __m128i hi = _mm_and_si128(_mm_srli_epi32(c, 4), _mm_set1_epi8(0x0F));
        const __m128i lo = _mm_and_si128(c, _mm_set1_epi8(0x0F));
        const __m128i bad = _mm_and_si128(_mm_shuffle_epi8(hiClass, hi), _mm_shuffle_epi8(loReject, lo));
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(bad, _mm_setzero_si128())) != 0xFFFF) break;
        const __m128i slot = _mm_add_epi8(hi, _mm_cmpeq_epi8(c, _mm_set1_epi8('/')));
        const __m128i v = _mm_add_epi8(c, _mm_shuffle_epi8(delta, slot));
        // v0 << 6 | v1 per 16-bit word, then v0 << 18 | v1 << 12 | v2 << 6 | v3 per 32-bit lane.
        const __m128i pairs = _mm_maddubs_epi16(v, _mm_set1_epi32(0x01400140));
        const __m128i groups = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
        const __m128i bytes = _mm_shuffle_epi8(groups, pack);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(o), bytes);
        const auto tail = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(bytes, 8)));
        std::memcpy(o + 8, &tail, 4);
        in += 16;
        o += 12;
    }
    *out = o;
    return in;
}
#endif

// Decodes the run of complete groups of 4 alphabet characters at *p, stopping before the first group
// holding any other byte; advances *p and *out past what it handled. Such groups carry no padding, so
// they are exactly what the general loop would decode and continue after.
void decodeCleanRun(const unsigned char** p, const unsigned char* end, unsigned char** out, bool simd) {
    const unsigned char* in = *p;
    unsigned char* o = *out;
#if defined(__x86_64__)
    if (simd && haveSsse3()) in = decodeRunSsse3(in, end, &o);
#else
    (void)simd;
#endif
    while (end - in >= 16 && decode16(in, o)) {
        in += 16;
        o += 12;
    }
    while (end - in >= 4) {
        uint32_t x = fastGroup(in);
        if (x & FAST_REJECT) break;
        store3(o, x);
        in += 4;
        o += 3;
    }
    *p = in;
    *out = o;
}

inline bool isBlank(unsigned c) {
    return c == ' ' || c == '\t' || c == '\b' || c == '\v';
}

size_t decodeText(const char* src, size_t srcLen, unsigned char* dest, unsigned int flags,
                  const char** badChar, B64_RC* rc, b64internal::DecodePath path) {
    using b64internal::DecodePath;
    const auto* p = reinterpret_cast<const unsigned char*>(src);
    const unsigned char* const end = p + srcLen;
    unsigned char* out = dest;
    unsigned group[4];
    unsigned n = 0;     // values in the current group
    unsigned pads = 0;  // "=" seen in the current group
    const unsigned char* firstPad = nullptr;

    auto reject = [&](const unsigned char* at) {
        *badChar = reinterpret_cast<const char*>(at);
        *rc = B64_RC_DATA_ERROR;
        return size_t{0};
    };

    for (;;) {
        if (path != DecodePath::General && n == 0) decodeCleanRun(&p, end, &out, path == DecodePath::Fast);
        if (p == end) break;
        const unsigned c = *p;
        const unsigned v = b64_indexes[c];
        if (v != NOT_ALPHABET) {
            // An alphabet character after "=" in the same group: the "=" is then neither padding nor
            // data. Rejected rather than decoded as a zero value, which would corrupt the bytes.
            if (pads > 0) return reject(firstPad);
            group[n++] = v;
        } else if (c == '=') {
            if (pads++ == 0) firstPad = p;
            group[n++] = 0;
        } else if (c == '\r' || c == '\n') {
            ++p;
            continue;
        } else if (isBlank(c)) {
            if (flags & B64_REJECT_BLANKS) return reject(p);
            ++p;
            continue;
        } else {
            if (flags & B64_REJECT_FOREIGN) return reject(p);
            ++p;
            continue;
        }
        ++p;
        if (n < 4) continue;

        // One or two "=" end a group of 2 or 3 characters; three or four leave fewer than the 12 bits
        // one byte needs.
        if (pads > 2) return reject(firstPad);
        *out++ = static_cast<unsigned char>(group[0] << 2 | group[1] >> 4);
        if (pads != 2) *out++ = static_cast<unsigned char>((group[1] & 0x0F) << 4 | group[2] >> 2);
        if (pads == 0) *out++ = static_cast<unsigned char>((group[2] & 0x03) << 6 | group[3]);
        if (pads != 0) break;
        n = 0;
    }
    // An incomplete final group is dropped.
    *rc = B64_RC_OK;
    return static_cast<size_t>(out - dest);
}

size_t b64_decode_(const char* src, size_t srcLen, void* dest, size_t destSize, unsigned int flags,
                   const char** badChar, B64_RC* rc,
                   b64internal::DecodePath path = b64internal::DecodePath::Fast) {
    const size_t bound = 3 * (srcLen / 4 + (srcLen % 4 != 0));
    *badChar = nullptr;
    if (dest == nullptr) {
        *rc = B64_RC_OK;
        return bound;
    }
    if (destSize < bound) {
        *rc = B64_RC_INSUFFICIENT_BUFFER;
        return 0;
    }
    return decodeText(src, srcLen, static_cast<unsigned char*>(dest), flags, badChar, rc, path);
}

// ---- error texts ----

const char* b64_LookupErrorStringA_(int code, size_t* len) {
    const b64ErrorString_t_* found = nullptr;
    if (code >= 0 && static_cast<size_t>(code) < ERROR_STRING_COUNT && b64_errorStrings[code].code == code) {
        found = &b64_errorStrings[code];
    } else {
        for (const auto& e : b64_errorStrings) {
            if (e.code == code) found = &e;
        }
    }
    if (found == nullptr) {
        *len = 0;
        return "";
    }
    *len = found->len;
    return found->str;
}

}  // namespace

namespace b64internal {

size_t encode(const void* src, size_t srcSize, char* dest, size_t destLen, size_t lineLen, B64_RC* rc,
              EncodePath path) {
    return b64_encode_(src, srcSize, dest, destLen, lineLen, rc, path == EncodePath::Fast);
}

size_t decode(const char* src, size_t srcLen, void* dest, size_t destSize, unsigned int flags,
              const char** badChar, B64_RC* rc, DecodePath path) {
    const char* bad;
    B64_RC code;
    return b64_decode_(src, srcLen, dest, destSize, flags, badChar ? badChar : &bad, rc ? rc : &code, path);
}

}  // namespace b64internal

extern "C" {

size_t b64_encode(const void* src, size_t srcSize, char* dest, size_t destLen) {
    B64_RC rc;
    return b64_encode_(src, srcSize, dest, destLen, 0, &rc);
}

size_t b64_encode2(const void* src, size_t srcSize, char* dest, size_t destLen, unsigned int flags,
                   int lineLen, B64_RC* rc) {
    switch (flags & 0x0F) {
        case B64_LINES_BY_ARGUMENT:
            if (lineLen < 0) lineLen = 64;
            break;
        case B64_LINES_UNBROKEN:
            lineLen = 0;
            break;
        case B64_LINES_64:
            lineLen = 64;
            break;
        case B64_LINES_76:
            lineLen = 76;
            break;
        default:
            assertionFailed("Bad line length flag specified to b64_encode2()", __FILE__, __LINE__, __func__);
    }
    B64_ASSERT(0 == (lineLen % 4));
    B64_RC code;
    return b64_encode_(src, srcSize, dest, destLen, static_cast<size_t>(lineLen), rc ? rc : &code);
}

size_t b64_decode(const char* src, size_t srcLen, void* dest, size_t destSize) {
    const char* bad;
    B64_RC rc;
    return b64_decode_(src, srcLen, dest, destSize, 0, &bad, &rc);
}

size_t b64_decode2(const char* src, size_t srcLen, void* dest, size_t destSize, unsigned int flags,
                   const char** badChar, B64_RC* rc) {
    const char* bad;
    B64_RC code;
    return b64_decode_(src, srcLen, dest, destSize, flags, badChar ? badChar : &bad, rc ? rc : &code);
}

const char* b64_getErrorString(B64_RC code) {
    size_t len;
    return b64_LookupErrorStringA_(static_cast<int>(code), &len);
}

size_t b64_getErrorStringLength(B64_RC code) {
    size_t len;
    b64_LookupErrorStringA_(static_cast<int>(code), &len);
    return len;
}

}  // extern "C"
