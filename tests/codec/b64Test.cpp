// SPDX-License-Identifier: Apache-2.0
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/b64.h"
#include "codec/b64Internal.h"

namespace {

using Bytes = std::vector<unsigned char>;

std::string encode2(const Bytes& in, unsigned flags, int lineLen) {
    B64_RC rc = B64_max_RC_value;
    size_t need = b64_encode2(in.data(), in.size(), nullptr, 0, flags, lineLen, &rc);
    EXPECT_EQ(rc, B64_RC_OK);
    std::string out(need, '\0');
    size_t n = b64_encode2(in.data(), in.size(), out.data(), out.size(), flags, lineLen, &rc);
    EXPECT_EQ(rc, B64_RC_OK);
    EXPECT_EQ(n, need);
    return out;
}

struct Decoded {
    Bytes bytes;
    size_t result;
    B64_RC rc;
    std::ptrdiff_t badOffset;  // -1 when badChar is null
};

Decoded decode2(const std::string& text, unsigned flags,
                b64internal::DecodePath path = b64internal::DecodePath::Fast) {
    size_t bound = b64_decode2(text.data(), text.size(), nullptr, 0, flags, nullptr, nullptr);
    Decoded d{Bytes(bound, 0xA5), 0, B64_max_RC_value, 0};
    const char* bad = text.data();  // must be reset by the call
    d.result = b64internal::decode(text.data(), text.size(), d.bytes.data(), d.bytes.size(), flags, &bad,
                                   &d.rc, path);
    d.badOffset = bad ? bad - text.data() : -1;
    return d;
}

Bytes randomBytes(std::mt19937& rng, size_t n) {
    Bytes b(n);
    for (auto& c : b) c = static_cast<unsigned char>(rng());
    return b;
}

// ---- encoding ----

TEST(B64Encode, Rfc4648Vectors) {
    const char* cases[][2] = {{"", ""},
                              {"f", "Zg=="},
                              {"fo", "Zm8="},
                              {"foo", "Zm9v"},
                              {"foob", "Zm9vYg=="},
                              {"fooba", "Zm9vYmE="},
                              {"foobar", "Zm9vYmFy"}};
    for (auto& c : cases) {
        SCOPED_TRACE(c[0]);
        std::string text(8, '#');
        EXPECT_EQ(b64_encode(c[0], std::strlen(c[0]), text.data(), text.size()), std::strlen(c[1]));
        EXPECT_EQ(text.substr(0, std::strlen(c[1])), c[1]);
        EXPECT_EQ(text.substr(std::strlen(c[1])), std::string(8 - std::strlen(c[1]), '#'))
            << "wrote past its output";
    }
    const unsigned char all[] = {0xFB, 0xEF, 0xBE, 0x00, 0x10, 0x83};
    EXPECT_EQ(encode2(Bytes(all, all + 6), B64_LINES_UNBROKEN, 0), "++++ABCD");
    EXPECT_EQ(encode2(Bytes{0xFF, 0xFF, 0xFF}, B64_LINES_UNBROKEN, 0), "////");
}

TEST(B64Encode, OutputLengths) {
    struct Row {
        const char* what;
        size_t srcSize;
        unsigned flags;
        int lineLen;
        size_t expected;
    } rows[] = {
        {"empty, unbroken", 0, B64_LINES_UNBROKEN, 0, 0},
        {"empty, 64-character lines", 0, B64_LINES_64, 0, 0},
        {"1 byte", 1, B64_LINES_UNBROKEN, 0, 4},
        {"2 bytes", 2, B64_LINES_UNBROKEN, 0, 4},
        {"3 bytes", 3, B64_LINES_UNBROKEN, 0, 4},
        {"57 bytes fill one 76-character line", 57, B64_LINES_76, 0, 76},
        {"58 bytes need a second 76-character line", 58, B64_LINES_76, 0, 82},
        {"49 bytes at 64", 49, B64_LINES_64, 0, 70},
        {"48 bytes fill one 64-character line", 48, B64_LINES_64, 0, 64},
        {"negative argument means 64", 49, B64_LINES_BY_ARGUMENT, -1, 70},
        {"argument 0 means unbroken", 49, B64_LINES_BY_ARGUMENT, 0, 68},
        {"argument 4: a break after every group", 9, B64_LINES_BY_ARGUMENT, 4, 16},
        {"high flag bits are ignored", 58, 0xFFF0u | B64_LINES_76, 12, 82},
        {"line length ignored when unbroken", 58, B64_LINES_UNBROKEN, 12, 80},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        B64_RC rc = B64_max_RC_value;
        EXPECT_EQ(b64_encode2("", r.srcSize, nullptr, 0, r.flags, r.lineLen, &rc), r.expected);
        EXPECT_EQ(rc, B64_RC_OK);
        std::mt19937 rng(1);
        EXPECT_EQ(encode2(randomBytes(rng, r.srcSize), r.flags, r.lineLen).size(), r.expected);
    }
}

TEST(B64Encode, BreaksLinesWithCrLfAndNeverAfterTheLast) {
    const Bytes zeros(49, 0);
    EXPECT_EQ(encode2(zeros, B64_LINES_64, 0), std::string(64, 'A') + "\r\n" + "AA==");
    EXPECT_EQ(encode2(Bytes(58, 0), B64_LINES_76, 0), std::string(76, 'A') + "\r\nAA==");
    EXPECT_EQ(encode2(Bytes(57, 0), B64_LINES_76, 0), std::string(76, 'A'));
    EXPECT_EQ(encode2(Bytes(12, 0), B64_LINES_BY_ARGUMENT, 8), "AAAAAAAA\r\nAAAAAAAA");
}

TEST(B64Encode, TooSmallBufferIsLeftUntouched) {
    const char src[] = "foobar!";
    for (size_t destLen : {size_t{0}, size_t{11}}) {
        std::string text(16, '#');
        B64_RC rc = B64_max_RC_value;
        EXPECT_EQ(b64_encode2(src, 7, text.data(), destLen, B64_LINES_UNBROKEN, 0, &rc), 0u);
        EXPECT_EQ(rc, B64_RC_INSUFFICIENT_BUFFER);
        EXPECT_EQ(text, std::string(16, '#'));
        EXPECT_EQ(b64_encode(src, 7, text.data(), destLen), 0u);
        EXPECT_EQ(text, std::string(16, '#'));
    }
    B64_RC rc;
    std::string text(12, '#');
    EXPECT_EQ(b64_encode2(src, 7, text.data(), 12, B64_LINES_UNBROKEN, 0, &rc), 12u);
    EXPECT_EQ(rc, B64_RC_OK);
}

TEST(B64Encode, LengthBeyondSizeTIsRefusedWithoutReading) {
    char text[8] = {};
    B64_RC rc = B64_max_RC_value;
    // The source is never read: the length alone is refused.
    EXPECT_EQ(b64_encode2(text, SIZE_MAX, nullptr, 0, B64_LINES_UNBROKEN, 0, &rc), 0u);
    EXPECT_EQ(rc, B64_RC_INSUFFICIENT_BUFFER);
    EXPECT_EQ(b64_encode2(text, SIZE_MAX / 4 * 3, text, sizeof text, B64_LINES_76, 0, &rc), 0u);
    EXPECT_EQ(rc, B64_RC_INSUFFICIENT_BUFFER);
    EXPECT_EQ(b64_encode(text, SIZE_MAX, text, SIZE_MAX), 0u);
}

TEST(B64EncodeDeathTest, BadFlagOrLineLengthAborts) {
    char text[8];
    EXPECT_DEATH(b64_encode2("abc", 3, text, 8, 4, 0, nullptr),
                 "Bad line length flag specified to b64_encode2\\(\\)");
    EXPECT_DEATH(b64_encode2("abc", 3, text, 8, 0x0F, 0, nullptr),
                 "Bad line length flag specified to b64_encode2\\(\\)");
    EXPECT_DEATH(b64_encode2("abc", 3, nullptr, 0, B64_LINES_BY_ARGUMENT, 6, nullptr),
                 "0 == \\(lineLen % 4\\)");
    EXPECT_DEATH(b64_encode2("", 0, nullptr, 0, B64_LINES_BY_ARGUMENT, 77, nullptr),
                 "0 == \\(lineLen % 4\\)");
}

// Bit by bit, straight from RFC 4648: the reference the table-driven and SIMD loops must match.
std::string referenceEncode(const Bytes& in, size_t lineLen) {
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string flat;
    for (size_t i = 0; i < in.size(); i += 3) {
        size_t n = std::min<size_t>(3, in.size() - i);
        uint32_t v = 0;
        for (size_t k = 0; k < 3; ++k) v = v << 8 | (k < n ? in[i + k] : 0);
        for (size_t k = 0; k < 4; ++k) flat += k <= n ? alphabet[(v >> (18 - 6 * k)) & 0x3F] : '=';
    }
    if (lineLen == 0) return flat;
    std::string broken;
    for (size_t pos = 0; pos < flat.size(); pos += lineLen) {
        if (pos > 0) broken += "\r\n";
        broken += flat.substr(pos, lineLen);
    }
    return broken;
}

TEST(B64Encode, EveryLoopMatchesTheReference) {
    std::mt19937 rng(99);
    for (int i = 0; i < 600; ++i) {
        Bytes data = randomBytes(rng, i < 100 ? i : rng() % 5000);
        for (size_t lineLen : {0, 4, 64, 76, 120}) {
            std::string expected = referenceEncode(data, lineLen);
            for (auto path : {b64internal::EncodePath::Scalar, b64internal::EncodePath::Fast}) {
                std::string text(expected.size() + 4, '#');
                B64_RC rc = B64_max_RC_value;
                size_t n = b64internal::encode(data.data(), data.size(), text.data(), expected.size(),
                                               lineLen, &rc, path);
                ASSERT_EQ(rc, B64_RC_OK);
                ASSERT_EQ(text.substr(0, n), expected) << "size " << data.size() << " line " << lineLen;
                ASSERT_EQ(text.substr(n), "####");
            }
        }
    }
}

// ---- decoding ----

TEST(B64Decode, SizeQueryIsAnUpperBound) {
    const std::string text = "Zm9vYmFy";
    for (size_t len = 0; len <= text.size(); ++len) {
        const char* bad = text.data();
        B64_RC rc = B64_max_RC_value;
        size_t expected = len == 0 ? 0 : len <= 4 ? 3 : 6;
        EXPECT_EQ(b64_decode2(text.data(), len, nullptr, 0, 0, &bad, &rc), expected) << len;
        EXPECT_EQ(rc, B64_RC_OK);
        EXPECT_EQ(bad, nullptr);
        EXPECT_EQ(b64_decode(text.data(), len, nullptr, 0), expected);
    }
    EXPECT_EQ(b64_decode("", SIZE_MAX, nullptr, 0), SIZE_MAX / 4 * 3 + 3);
}

TEST(B64Decode, BufferBelowTheBoundIsLeftUntouched) {
    // "Zg==" yields one byte, but the check is against the bound of 3.
    unsigned char out[4] = {0xA5, 0xA5, 0xA5, 0xA5};
    B64_RC rc = B64_max_RC_value;
    EXPECT_EQ(b64_decode2("Zg==", 4, out, 2, 0, nullptr, &rc), 0u);
    EXPECT_EQ(rc, B64_RC_INSUFFICIENT_BUFFER);
    EXPECT_EQ(b64_decode("Zg==", 4, out, 2), 0u);
    for (unsigned char c : out) EXPECT_EQ(c, 0xA5);
    EXPECT_EQ(b64_decode2("Zg==", 4, out, 3, 0, nullptr, &rc), 1u);
    EXPECT_EQ(rc, B64_RC_OK);
    EXPECT_EQ(out[0], 'f');
    EXPECT_EQ(out[1], 0xA5);
}

TEST(B64Decode, Cases) {
    constexpr unsigned F = B64_REJECT_FOREIGN, B = B64_REJECT_BLANKS;
    struct Row {
        const char* what;
        std::string text;
        unsigned flags;
        std::string expected;      // the bytes, when decoding succeeds
        std::ptrdiff_t badOffset;  // -1 for success
    } rows[] = {
        {"RFC 4648 vector", "Zm9vYmFy", 0, "foobar", -1},
        {"one pad", "Zm9vYmE=", F | B, "fooba", -1},
        {"two pads", "Zm9vYg==", F | B, "foob", -1},
        {"CR LF between lines", "Zm9v\r\nYmFy", F | B, "foobar", -1},
        {"CR LF inside a group and around a pad", "Zm\r\n9vY\ng=\r=", F | B, "foob", -1},
        {"stops after one pad", "Zm8=Zm9v", 0, "fo", -1},
        {"stops after two pads, ignores anything after", "Zg==Zm9v*", F | B, "f", -1},
        {"6 characters: last 2 dropped", "Zm9vYm", 0, "foo", -1},
        {"fewer than 4 characters", "Zm", F | B, "", -1},
        {"incomplete padded group at the end is dropped", "Zm9vZg=", 0, "foo", -1},
        {"'*' skipped without flags", "Zm9vY*mFy", 0, "foobar", -1},
        {"'*' rejected at position 5", "Zm9vY*mFy", F, "", 5},
        {"'*' not a blank", "Zm9vY*mFy", B, "foobar", -1},
        {"space skipped under REJECT_FOREIGN", "Zm9v YmFy", F, "foobar", -1},
        {"space rejected under REJECT_BLANKS", "Zm9v YmFy", B, "", 4},
        {"tab rejected under REJECT_BLANKS", "Zm9v\tYmFy", B, "", 4},
        {"backspace rejected under REJECT_BLANKS", "Zm9vY\bmFy", B, "", 5},
        {"vertical tab rejected under REJECT_BLANKS", "\vZm9vYmFy", B | F, "", 0},
        {"blanks skipped under REJECT_FOREIGN", "Zm9v \t\b\vYmFy", F, "foobar", -1},
        {"form feed rejected under REJECT_FOREIGN", "Zm9v\fYmFy", F, "", 4},
        {"form feed skipped without flags", "Zm9v\fYmFy", B, "foobar", -1},
        {"NUL is foreign", std::string("Zm9v\0YmFy", 9), F, "", 4},
        {"high byte is foreign", "Zm9v\xC3YmFy", F, "", 4},
        {"high byte skipped without flags",
         "Zm\xFF\x80"
         "9vYmFy",
         0, "foobar", -1},
        {"data after a pad", "Zg=A", 0, "", 2},
        {"data after a pad, later group", "Zm9vZm=v", 0, "", 6},
        {"data after a pad, skipped bytes between", "Zm9vZ=\r\n*A=", 0, "", 5},
        {"three pads", "Zm9vZ===", 0, "", 5},
        {"four pads", "====", 0, "", 0},
        {"three pads over line breaks", "Z=\r\n==", F | B, "", 1},
        {"foreign byte ahead of a malformed pad is reported first", "Zm*=A", F, "", 2},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        for (auto path : {b64internal::DecodePath::Fast, b64internal::DecodePath::Scalar,
                          b64internal::DecodePath::General}) {
            Decoded d = decode2(r.text, r.flags, path);
            EXPECT_EQ(d.badOffset, r.badOffset);
            if (r.badOffset < 0) {
                EXPECT_EQ(d.rc, B64_RC_OK);
                EXPECT_EQ(std::string(d.bytes.begin(), d.bytes.begin() + d.result), r.expected);
            } else {
                EXPECT_EQ(d.rc, B64_RC_DATA_ERROR);
                EXPECT_EQ(d.result, 0u);
            }
        }
    }
}

TEST(B64Decode, PlainDecodeSkipsEverythingButRejectsMalformedPads) {
    unsigned char out[16];
    const std::string noisy = " Zm9v\f*YmFy\t";
    EXPECT_EQ(b64_decode(noisy.data(), noisy.size(), out, sizeof out), 6u);
    EXPECT_EQ(std::memcmp(out, "foobar", 6), 0);
    EXPECT_EQ(b64_decode("Zm9vZg=A", 8, out, sizeof out), 0u);
    EXPECT_EQ(b64_decode("Zm9v====", 8, out, sizeof out), 0u);
}

TEST(B64Decode, BytesBeforeARejectedByteStayInTheBuffer) {
    unsigned char out[12];
    std::memset(out, 0xA5, sizeof out);
    const char* text = "Zm9vYmFyZm*9v";
    const char* bad = nullptr;
    B64_RC rc = B64_max_RC_value;
    EXPECT_EQ(b64_decode2(text, std::strlen(text), out, sizeof out, B64_REJECT_FOREIGN, &bad, &rc), 0u);
    EXPECT_EQ(rc, B64_RC_DATA_ERROR);
    EXPECT_EQ(bad, text + 10);
    EXPECT_EQ(std::memcmp(out, "foobar", 6), 0);
    EXPECT_EQ(out[6], 0xA5) << "a group left incomplete by the error was written";
}

// The fast path handles runs of clean groups; everything else goes through the general loop. Both
// must agree byte for byte, including where they stop and what they leave in the buffer.
TEST(B64Decode, FastPathMatchesGeneralPath) {
    std::mt19937 rng(20240229);
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::string noise = std::string("=\r\n \t\b\v\f*-.\x80\xFF", 14) + std::string(1, '\0');
    std::vector<std::string> inputs = {"",
                                       "=",
                                       "AAAA",
                                       "AAA=",
                                       "AA==",
                                       "A===",
                                       "AAAAAAAAAAAAAAAA=",
                                       std::string(64, 'A') + "\r\n" + std::string(64, '/') + "==",
                                       std::string(15, 'B') + "*" + std::string(33, 'C')};
    for (int i = 0; i < 4000; ++i) {
        size_t len = rng() % 120;
        unsigned noisePermille = std::vector<unsigned>{0, 2, 20, 200}[rng() % 4];
        std::string s;
        for (size_t k = 0; k < len; ++k) {
            s += (rng() % 1000 < noisePermille) ? noise[rng() % noise.size()] : alphabet[rng() % 64];
        }
        inputs.push_back(s);
    }
    // Every byte value at every position of two 16-character blocks.
    for (unsigned b = 0; b < 256; ++b) {
        for (size_t k = 0; k < 32; ++k) {
            std::string s = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldY";
            s[k] = static_cast<char>(b);
            inputs.push_back(s);
        }
    }
    for (int i = 0; i < 200; ++i) {
        Bytes data = randomBytes(rng, rng() % 2000);
        unsigned mode = rng() % 3 + 1;
        inputs.push_back(encode2(data, mode, 0));
    }
    for (const auto& text : inputs) {
        for (unsigned flags : {0u, 0x100u, 0x200u, 0x300u}) {
            Decoded general = decode2(text, flags, b64internal::DecodePath::General);
            for (auto path : {b64internal::DecodePath::Scalar, b64internal::DecodePath::Fast}) {
                Decoded fast = decode2(text, flags, path);
                ASSERT_EQ(fast.result, general.result) << text;
                ASSERT_EQ(fast.rc, general.rc) << text;
                ASSERT_EQ(fast.badOffset, general.badOffset) << text;
                ASSERT_EQ(fast.bytes, general.bytes) << text;
            }
            // Decoding in place, the text's own buffer as the destination, on every path.
            for (auto path : {b64internal::DecodePath::General, b64internal::DecodePath::Scalar,
                              b64internal::DecodePath::Fast}) {
                std::string buffer = text;
                buffer.resize(std::max(text.size(), general.bytes.size()));
                const char* bad = buffer.data();
                B64_RC rc = B64_max_RC_value;
                size_t result = b64internal::decode(buffer.data(), text.size(), buffer.data(), buffer.size(), flags,
                                                    &bad, &rc, path);
                ASSERT_EQ(result, general.result) << text;
                ASSERT_EQ(rc, general.rc) << text;
                ASSERT_EQ(bad ? bad - buffer.data() : -1, general.badOffset) << text;
                ASSERT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(result)),
                          Bytes(general.bytes.begin(), general.bytes.begin() + static_cast<std::ptrdiff_t>(result)))
                    << text;
            }
        }
    }
}

// ---- both directions ----

TEST(B64RoundTrip, RandomDataInEveryLineMode) {
    struct Mode {
        unsigned flags;
        int lineLen;
        size_t lineChars;  // 0: unbroken
    } modes[] = {
        {B64_LINES_UNBROKEN, 0, 0},       {B64_LINES_64, 0, 64},         {B64_LINES_76, 0, 76},
        {B64_LINES_BY_ARGUMENT, -5, 64},  {B64_LINES_BY_ARGUMENT, 0, 0}, {B64_LINES_BY_ARGUMENT, 4, 4},
        {B64_LINES_BY_ARGUMENT, 100, 100}};
    std::mt19937 rng(7);
    std::vector<size_t> sizes;
    for (size_t n = 0; n <= 160; ++n) sizes.push_back(n);
    for (size_t n : {1000, 4095, 4096, 65536 + 1}) sizes.push_back(n);
    for (const auto& m : modes) {
        for (size_t n : sizes) {
            SCOPED_TRACE(testing::Message()
                         << "flags " << m.flags << " lineLen " << m.lineLen << " size " << n);
            Bytes data = randomBytes(rng, n);
            std::string text = encode2(data, m.flags, m.lineLen);
            ASSERT_EQ(text.size() % (m.lineChars ? 1 : 4), 0u);
            // Every line but the last is full; the last is not empty; no other byte is outside the alphabet.
            size_t pos = 0;
            while (m.lineChars && text.size() - pos > m.lineChars) {
                ASSERT_EQ(text.substr(pos + m.lineChars, 2), "\r\n");
                pos += m.lineChars + 2;
            }
            ASSERT_EQ(text.find_first_of("\r\n", pos), std::string::npos);
            Decoded d = decode2(text, B64_REJECT_FOREIGN | B64_REJECT_BLANKS);
            ASSERT_EQ(d.rc, B64_RC_OK);
            ASSERT_EQ(Bytes(d.bytes.begin(), d.bytes.begin() + d.result), data);
        }
    }
}

// ---- error texts ----

TEST(B64ErrorString, TextsAndLengths) {
    struct Row {
        int code;
        const char* text;
        size_t len;
    } rows[] = {
        {B64_RC_OK, "Operation was successful", 24},
        {B64_RC_INSUFFICIENT_BUFFER, "The given translation buffer was not of sufficient size", 55},
        {B64_RC_TRUNCATED_INPUT, "The input did not represent a fully formed stream of octet couplings", 68},
        {B64_RC_DATA_ERROR, "Invalid data", 12},
        {B64_max_RC_value, "", 0},
        {7, "", 0},
    };
    for (const auto& r : rows) {
        auto code = static_cast<B64_RC>(r.code);
        EXPECT_STREQ(b64_getErrorString(code), r.text) << r.code;
        EXPECT_EQ(b64_getErrorStringLength(code), r.len) << r.code;
        EXPECT_EQ(std::strlen(b64_getErrorString(code)), r.len) << r.code;
    }
}

// ---- linkage ----

TEST(B64Exports, OnlyThePublicFunctionsAreVisible) {
    void* lib = dlopen(CODEC_EXPORT_PROBE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const char* name : {"b64_encode", "b64_encode2", "b64_decode", "b64_decode2", "b64_getErrorString",
                             "b64_getErrorStringLength"}) {
        EXPECT_NE(dlsym(lib, name), nullptr) << name;
    }
    // And they work from there (the processor check included).
    auto encode = reinterpret_cast<decltype(&b64_encode)>(dlsym(lib, "b64_encode"));
    auto decode = reinterpret_cast<decltype(&b64_decode)>(dlsym(lib, "b64_decode"));
    ASSERT_TRUE(encode && decode);
    std::mt19937 rng(3);
    Bytes data = randomBytes(rng, 1000);
    std::string text(encode(data.data(), data.size(), nullptr, 0), '\0');
    ASSERT_EQ(encode(data.data(), data.size(), text.data(), text.size()), text.size());
    Bytes back(decode(text.data(), text.size(), nullptr, 0));
    ASSERT_EQ(decode(text.data(), text.size(), back.data(), back.size()), data.size());
    back.resize(data.size());
    EXPECT_EQ(back, data);
    for (const char* name :
         {"b64_encode_", "b64_decode_", "b64_LookupErrorStringA_", "b64_chars", "b64_indexes"}) {
        EXPECT_EQ(dlsym(lib, name), nullptr) << name;
    }
    dlclose(lib);
}

}  // namespace
