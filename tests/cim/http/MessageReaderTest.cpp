// SPDX-License-Identifier: Apache-2.0
// The message readers on bytes alone: each row is read whole, a byte at a time and in pieces,
// and every way must give the same result, since a peer decides how its bytes arrive.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cim/http/MessageReader.h"

namespace {

using cim::http::ReadFailure;
using cim::http::ReadLimits;
using cim::http::RequestReader;
using cim::http::ResponseReader;

const ReadLimits SMALL{1024, 4096};

// Feeds bytes to reader in pieces of `piece` bytes as a connection would: what the reader left
// unconsumed goes first in the next call. Calls finish() at the end when `closes`. Returns the
// bytes left over (those of a next message) and the most bytes ever held unconsumed.
template <class Reader>
std::string feedInPieces(Reader& reader, const std::string& bytes, std::size_t piece, bool closes,
                         std::size_t* mostHeld = nullptr) {
    std::string pending;
    std::size_t held = 0;
    for (std::size_t at = 0; at < bytes.size() && !reader.complete() && !reader.failed(); at += piece) {
        pending += bytes.substr(at, piece);
        pending.erase(0, reader.feed(pending));
        held = std::max(held, pending.size());
    }
    if (closes && !reader.complete() && !reader.failed()) reader.finish();
    if (mostHeld) *mostHeld = held;
    return pending;
}

std::vector<std::size_t> pieceSizes(const std::string& bytes) {
    return {std::max<std::size_t>(bytes.size(), 1), 1, 7, 1000};
}

std::string repeated(const std::string& part, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += part;
    return out;
}

std::string chunked(const std::string& chunks, const std::string& coding = "chunked") {
    return "POST /t HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + coding + "\r\n\r\n" + chunks;
}

TEST(RequestReader, ReadsTheSameHoweverTheBytesArrive) {
    struct Case {
        const char* description;
        std::string bytes;
        ReadLimits limits;
        unsigned status;  // 0: a whole request
        std::string body;
    };
    const std::string trailer65534 = "X-T: " + std::string(65534, 't') + "\r\n";
    const Case cases[] = {
        {"content length", "POST /t HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", SMALL, 0,
         "hello"},
        {"chunked with extension and trailer", chunked("2;a=b\r\nhe\r\n3\r\nllo\r\n0\r\nX-T: 1\r\n\r\n"),
         SMALL, 0, "hello"},
        {"a trailer field too long for a header container",
         chunked("2\r\nok\r\n0\r\n" + trailer65534 + "\r\n"), ReadLimits{128 * 1024, 4096}, 0, "ok"},
        {"a trailer over the header cap", chunked("2\r\nok\r\n0\r\n" + trailer65534 + "\r\n"),
         ReadLimits{64 * 1024, 4096}, 431, ""},
        {"a chunk line over the header cap", chunked("2;" + std::string(2000, 'e') + "\r\nok\r\n0\r\n\r\n"),
         SMALL, 431, ""},
        {"a header over the cap", "POST /t HTTP/1.1\r\nX: " + std::string(2000, 'h') + "\r\n\r\n", SMALL, 431,
         ""},
        // 18 + 251 * 4 + 2 bytes: the cap exactly; one field more is over it, however it arrives.
        {"a header of short fields filling the cap",
         "POST /t HTTP/1.1\r\n" + repeated("X:\r\n", 251) + "\r\n", SMALL, 0, ""},
        {"a header of short fields over the cap", "POST /t HTTP/1.1\r\n" + repeated("X:\r\n", 252) + "\r\n",
         SMALL, 431, ""},
        {"an announced body over the cap, sent with its first bytes",
         "POST /t HTTP/1.1\r\nHost: x\r\nContent-Length: 1099511627776\r\n\r\n" + std::string(3000, 'b'),
         SMALL, 413, ""},
        {"chunks over the body cap", chunked("800\r\n" + std::string(2048, 'a') + "\r\n801\r\n"), SMALL, 413,
         ""},
        {"two Host fields", "POST /t HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", SMALL, 400, ""},
        {"gzip before chunked", chunked("2\r\nok\r\n0\r\n\r\n", "gzip, chunked"), SMALL, 501, ""},
        {"an unknown coding alone", chunked("2\r\nok\r\n0\r\n\r\n", "x-custom"), SMALL, 400, ""},
        {"chunked before another coding", chunked("2\r\nok\r\n0\r\n\r\n", "chunked, gzip"), SMALL, 400, ""},
        {"not HTTP", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", SMALL, 400, ""},
    };
    for (const Case& c : cases) {
        for (std::size_t piece : pieceSizes(c.bytes)) {
            SCOPED_TRACE(std::string(c.description) + ", pieces of " + std::to_string(piece));
            RequestReader reader(c.limits);
            std::size_t held = 0;
            feedInPieces(reader, c.bytes, piece, true, &held);
            if (c.status == 0) {
                ASSERT_TRUE(reader.complete()) << reader.message();
                EXPECT_EQ(reader.take().body, c.body);
            } else {
                ASSERT_TRUE(reader.failed());
                EXPECT_EQ(reader.errorStatus(), c.status) << reader.message();
            }
            // Nothing is held beyond what arrived in one piece and one part under the cap.
            EXPECT_LE(held, c.limits.maxHeaderBytes + piece);
        }
    }
}

TEST(RequestReader, StopsAtTheEndOfTheMessageAndKeepsItsParts) {
    const std::string first =
        "M-POST /cimom HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nab";
    const std::string second = "POST /next HTTP/1.0\r\n\r\n";
    for (std::size_t piece : {first.size() + second.size(), std::size_t{1}, std::size_t{5}}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        RequestReader reader(SMALL);
        // What is left is the start of the next request, all of it when it came in one piece.
        std::string left = feedInPieces(reader, first + second, piece, false);
        EXPECT_EQ(second.rfind(left, 0), 0u) << left;
        if (piece > first.size()) {
            EXPECT_EQ(left, second);
        }
        ASSERT_TRUE(reader.complete());
        EXPECT_TRUE(reader.expectsContinue());
        EXPECT_TRUE(reader.keepAlive());
        cim::http::ServerRequest request = reader.take();
        EXPECT_EQ(request.method, "M-POST");
        EXPECT_EQ(request.target, "/cimom");
        EXPECT_EQ(request.version, 11u);
        EXPECT_EQ(request.body, "ab");
        ASSERT_EQ(request.headers.size(), 3u);
        EXPECT_EQ(request.headers[0], (std::pair<std::string, std::string>{"Host", "h"}));
    }
    RequestReader closed(SMALL);
    closed.feed("POST /t HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc");
    EXPECT_TRUE(closed.headerDone());
    closed.finish();
    EXPECT_EQ(closed.failure(), ReadFailure::broken);
}

TEST(ResponseReader, HoldsTheBodyCapHoweverTheBytesArrive) {
    struct Case {
        const char* description;
        std::string bytes;
        bool closes;
        ReadFailure failure;  // none: a whole answer
        std::string body;
    };
    const Case cases[] = {
        {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, ReadFailure::none, "ok"},
        {"an interim answer first",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false,
         ReadFailure::none, "ok"},
        {"a body to the end of the connection", "HTTP/1.1 200 OK\r\n\r\nuntil closed", true,
         ReadFailure::none, "until closed"},
        {"2^32 announced, with the first body bytes",
         "HTTP/1.1 200 OK\r\nContent-Length: 4294967296\r\n\r\n" + std::string(3000, 'b'), false,
         ReadFailure::bodyTooLarge, ""},
        {"2^40 announced, with the first body bytes",
         "HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\n" + std::string(3000, 'b'), false,
         ReadFailure::bodyTooLarge, ""},
        {"chunks over the cap",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" + std::string(2048, 'a') +
             "\r\n800\r\n" + std::string(2048, 'a') + "\r\n1\r\n",
         false, ReadFailure::bodyTooLarge, ""},
        {"a body to the end over the cap", "HTTP/1.1 200 OK\r\n\r\n" + std::string(5000, 'e'), true,
         ReadFailure::bodyTooLarge, ""},
        {"a header of short fields over the cap",
         "HTTP/1.1 200 OK\r\n" + repeated("X:\r\n", 400) + "Content-Length: 0\r\n\r\n", false,
         ReadFailure::headerTooLarge, ""},
        {"a long trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: " + std::string(2000, 't'), false,
         ReadFailure::headerTooLarge, ""},
        {"a coding before chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
         false, ReadFailure::badCoding, ""},
        {"closed mid-body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true, ReadFailure::broken,
         ""},
        {"closed before anything", "", true, ReadFailure::broken, ""},
        {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", false, ReadFailure::notHttp, ""},
    };
    // Each also with a buffer of earlier text handed to the reader for the body: only its room is used.
    for (const Case& c : cases) {
        for (std::size_t piece : pieceSizes(c.bytes)) for (bool reused : {false, true}) {
            SCOPED_TRACE(std::string(c.description) + ", pieces of " + std::to_string(piece) +
                         (reused ? ", reused buffer" : ""));
            ResponseReader reader(SMALL);
            if (reused) reader.reuseBuffer(std::string(3000, 'z'));
            feedInPieces(reader, c.bytes, piece, c.closes);
            if (c.bytes.empty()) reader.finish();
            EXPECT_EQ(reader.failure(), c.failure) << reader.message();
            if (c.failure == ReadFailure::none) {
                ASSERT_TRUE(reader.complete());
                cim::http::Response response = reader.take();
                EXPECT_EQ(response.status, 200u);
                EXPECT_EQ(response.body, c.body);
            }
        }
    }
}

// A body that runs to the end of the connection is whole after a clean end only; a cut stream
// leaves any answer not yet whole broken, and one already whole as it was.
TEST(ResponseReader, ABodyToTheEndIsWholeOnlyAfterACleanEnd) {
    struct Case {
        const char* description;
        std::string bytes;
        bool clean;
        ReadFailure failure;
        std::string body;
    };
    const std::string toTheEnd = "HTTP/1.1 200 OK\r\n\r\nuntil closed";
    const std::string whole = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    const Case cases[] = {
        {"to the end, clean end", toTheEnd, true, ReadFailure::none, "until closed"},
        {"to the end, cut", toTheEnd, false, ReadFailure::broken, ""},
        {"an empty body to the end, cut", "HTTP/1.1 200 OK\r\n\r\n", false, ReadFailure::broken, ""},
        {"HTTP/1.0 to the end, cut", "HTTP/1.0 200 OK\r\n\r\nuntil", false, ReadFailure::broken, ""},
        {"content length, whole before the cut", whole, false, ReadFailure::none, "ok"},
        {"content length, cut mid-body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", false,
         ReadFailure::broken, ""},
    };
    for (const Case& c : cases) {
        for (std::size_t piece : pieceSizes(c.bytes)) {
            SCOPED_TRACE(std::string(c.description) + ", pieces of " + std::to_string(piece));
            ResponseReader reader(SMALL);
            feedInPieces(reader, c.bytes, piece, false);
            if (c.clean) {
                reader.finish();
            } else {
                reader.cut();
            }
            EXPECT_EQ(reader.failure(), c.failure) << reader.message();
            if (c.failure == ReadFailure::none) {
                ASSERT_TRUE(reader.complete());
                EXPECT_EQ(reader.take().body, c.body);
            }
        }
    }
}

TEST(ResponseReader, AnAnnouncedLengthOverTheCapIsRefusedBeforeItsBody) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\n";
    ResponseReader reader(SMALL);
    std::size_t used = reader.feed(head + std::string(4000, 'b'));
    EXPECT_EQ(reader.failure(), ReadFailure::bodyTooLarge);
    EXPECT_LE(used, head.size());
    EXPECT_NE(reader.message().find("4096"), std::string::npos) << reader.message();
}

}  // namespace
