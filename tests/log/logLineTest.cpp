// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/logLine.h"

namespace {

struct EscapeCase {
    const char* name;
    std::string in;
    std::string out;
};

TEST(LogLine, ControlCharactersAndInvalidUtf8AreShownVisibly) {
    const EscapeCase cases[] = {
        {"plain text and punctuation", "Added Name RAID-0 (a\\b) to list",
         "Added Name RAID-0 (a\\b) to list"},
        {"line end forging a line", "ctrl\nReceived indication ", "ctrl\\nReceived indication "},
        {"carriage return", "a\rb", "a\\rb"},
        {"tab", "a\tb", "a\\tb"},
        {"terminal escape", "\x1b[2J\x1b]0;t\x07", "\\x1b[2J\\x1b]0;t\\x07"},
        {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
        {"valid UTF-8 kept", "Contr\xc3\xb4leur \xe2\x82\xac \xf0\x9f\x92\xbe",
         "Contr\xc3\xb4leur \xe2\x82\xac \xf0\x9f\x92\xbe"},
        {"Latin-1 byte", "Contr\xf4leur", "Contr\\xf4leur"},
        {"C1 control in UTF-8 (CSI)",
         "a\xc2\x9b"
         "2Jb",
         "a\\xc2\\x9b2Jb"},
        {"raw C1 byte",
         "a\x9b"
         "2J",
         "a\\x9b2J"},
        {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
        {"UTF-16 surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"truncated sequence at the end", "ab\xe2\x82", "ab\\xe2\\x82"},
    };
    for (const EscapeCase& c : cases) {
        EXPECT_EQ(escapedForLog(c.in), c.out) << c.name;
    }
}

TEST(LogLine, WritesOneEscapedLine) {
    testing::internal::CaptureStdout();
    logLine("System Name is host\nReceived indication ");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "System Name is host\\nReceived indication \n");
}

TEST(LogLine, TextWithItsOwnLineEndKeepsOnlyThatOne) {
    testing::internal::CaptureStdout();
    logText("Base64 decoding failed\n");
    logText("two\nlines\n");
    logText("no line end");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Base64 decoding failed\ntwo\\nlines\nno line end");
}

// Lines written at the same time by many threads come out whole, each on a line of its own.
TEST(LogLine, ConcurrentLinesStayWhole) {
    constexpr int THREADS = 8, LINES = 400;
    const std::string body(300, 'x');
    testing::internal::CaptureStdout();
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < LINES; ++i) logLine("thread " + std::to_string(t) + " " + body);
        });
    }
    for (std::thread& w : writers) w.join();
    std::istringstream out(testing::internal::GetCapturedStdout());
    std::string line;
    int count = 0;
    while (std::getline(out, line)) {
        ++count;
        ASSERT_EQ(line.size(), std::string("thread 0 ").size() + body.size()) << line;
        ASSERT_EQ(line.compare(0, 7, "thread "), 0) << line;
    }
    EXPECT_EQ(count, THREADS * LINES);
}

TEST(LogLine, AHeldThreadsLinesComeOutWhereItsCallerWritesThem) {
    testing::internal::CaptureStdout();
    LineHold hold;
    logLine("first");
    std::thread helper([&] {
        LineHold::Scope scope(hold);
        logLine("from the helper\tthread");
        logText("own line end\n");
    });
    helper.join();
    logLine("second");
    writeHeldLines(hold.take());
    logLine("third");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "first\nsecond\nfrom the helper\\tthread\nown line end\nthird\n");
}

}  // namespace
