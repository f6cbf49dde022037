// SPDX-License-Identifier: Apache-2.0
// Bounded reading of the request buffers: texts end at their first NUL or at the field's end, never
// in the next field, and nothing is read outside the span.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bridge/cimJni.h"
#include "bridge/requestBuffer.h"

namespace {

// A connection block with each field filled by put (no terminator added).
struct Block {
    std::vector<unsigned char> bytes = std::vector<unsigned char>(sizeof(CimomInfoEx), 0);
    Block& put(std::size_t offset, const std::string& text) {
        std::memcpy(bytes.data() + offset, text.data(), text.size());
        return *this;
    }
};

TEST(RequestBuffer, ReadsConnectionBlockFieldsWithinTheirWidths) {
    struct Case {
        const char* description;
        std::string ip, port, user;
        std::string wantIp, wantPort, wantUser;
    };
    const std::string ip32 = "fd00:1234:5678:9abc:def0:1234:567";
    const Case cases[] = {
        {"two-digit port with NUL", "10.0.0.5", "59", "admin", "10.0.0.5", "59", "admin"},
        {"four-digit port runs up to a user name of digits", "10.0.0.5", "5989", "1234root", "10.0.0.5",
         "5989", "1234root"},
        {"32-character address has no terminator", ip32.substr(0, 32), "5989", "u", ip32.substr(0, 32),
         "5989", "u"},
        {"address and port both full", std::string(32, '9'), "8888", "", std::string(32, '9'), "8888", ""},
        {"empty fields", "", "", "", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        Block block;
        block.put(OFF_IP_ADDRESS, c.ip).put(OFF_PORT, c.port).put(OFF_USER_NAME, c.user);
        CimomTexts texts = readCimomInfo(block.bytes);
        EXPECT_EQ(texts.IpAddress, c.wantIp);
        EXPECT_EQ(texts.port, c.wantPort);
        EXPECT_EQ(texts.userName, c.wantUser);
    }
}

TEST(RequestBuffer, FullWidthFieldsStopAtTheirEnd) {
    Block block;
    block.put(OFF_USER_NAME, std::string(256, 'u')).put(OFF_PASSWORD, std::string(256, 'p'));
    block.put(OFF_HOST_NAME, std::string(256, 'h'));
    CimomTexts texts = readCimomInfo(block.bytes);
    EXPECT_EQ(texts.userName, std::string(256, 'u'));
    EXPECT_EQ(texts.password, std::string(256, 'p'));
    EXPECT_EQ(readText(block.bytes, OFF_HOST_NAME, 256), std::string(256, 'h'));
}

TEST(RequestBuffer, CommandBytesDoNotMatter) {
    Block block;
    block.put(0, "\xff\x00\x01\x02").put(OFF_IP_ADDRESS, "10.0.0.5");
    EXPECT_EQ(readCimomInfo(block.bytes).IpAddress, "10.0.0.5");
}

TEST(RequestBuffer, FieldsPastTheSpanAreCutOrEmpty) {
    // Exact-size heap copies, so that AddressSanitizer reports any read past the end.
    const std::string text = "abcdef";
    std::vector<unsigned char> bytes(text.begin(), text.end());
    auto* exact = new unsigned char[bytes.size()];
    std::memcpy(exact, bytes.data(), bytes.size());
    std::span<const unsigned char> span(exact, bytes.size());
    EXPECT_EQ(readText(span, 2, 100), "cdef");
    EXPECT_EQ(readText(span, 6, 4), "");
    EXPECT_EQ(readText(span, 1000, 4), "");
    EXPECT_EQ(readCimomInfo(span.first(3)).IpAddress, "");
    delete[] exact;
}

TEST(RequestBuffer, ReadsLittleEndianIntegers) {
    const unsigned char bytes[] = {0x02, 0x03, 0x15, 0x01, 0xff};
    EXPECT_EQ(readU16(bytes, 0), 0x0302);
    EXPECT_EQ(readU32(bytes, 0), 0x01150302u);
    EXPECT_EQ(readU32(bytes, 1), 0xff011503u);
}

}  // namespace
