// SPDX-License-Identifier: Apache-2.0
// The byte-array guard and the String[] builder against the fake JNIEnv: every open is released,
// failures give null with no exception left pending, and no JNI call follows a pending exception.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "FakeJniEnv.h"
#include "bridge/JavaByteArray.h"
#include "bridge/javaStrings.h"

namespace {

TEST(JavaByteArray, ReleasesWithCopyBackOnEveryPath) {
    FakeJniEnv fake;
    jbyteArray array = fake.newByteArray({1, 2, 3});
    {
        JavaByteArray guard(fake.env(), array);
        ASSERT_TRUE(guard.isOpen());
        ASSERT_EQ(guard.size(), 3u);
        guard.bytes()[1] = 9;
    }
    EXPECT_EQ(fake.contents(array), (std::vector<std::uint8_t>{1, 9, 3}));
    try {
        JavaByteArray guard(fake.env(), array);
        guard.bytes()[0] = 7;
        throw std::runtime_error("unwinding");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(fake.contents(array), (std::vector<std::uint8_t>{7, 9, 3}));
    EXPECT_EQ(fake.opens(), 2);
    EXPECT_EQ(fake.releases(), 2);
}

TEST(JavaByteArray, NullArrayOrFailedOpenLeavesItClosed) {
    FakeJniEnv fake;
    {
        JavaByteArray guard(fake.env(), nullptr);
        EXPECT_FALSE(guard.isOpen());
        EXPECT_TRUE(guard.bytes().empty());
    }
    jbyteArray array = fake.newByteArray({1});
    fake.failCall(FakeJniEnv::Call::GetByteArrayElements);
    {
        JavaByteArray guard(fake.env(), array);
        EXPECT_FALSE(guard.isOpen());
        EXPECT_EQ(guard.size(), 0u);
    }
    EXPECT_FALSE(fake.exceptionPending());
    EXPECT_EQ(fake.exceptionsDescribed(), 1);
    EXPECT_EQ(fake.opens(), 0);
}

TEST(NewStringArray, HoldsTheNamesInOrderAndDropsEveryElementReference) {
    FakeJniEnv fake;
    jobjectArray array = newStringArray(fake.env(), {"ctrl0", "", "ctrl\xc3\xa9"});
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(fake.strings(array), (std::vector<std::string>{"ctrl0", "", "ctrl\xc3\xa9"}));
    EXPECT_EQ(fake.liveLocalRefs(), 1);  // the array itself, handed to Java
}

TEST(NewStringArray, EmptyListGivesLengthZeroNotNull) {
    FakeJniEnv fake;
    jobjectArray array = newStringArray(fake.env(), {});
    ASSERT_NE(array, nullptr);
    EXPECT_TRUE(fake.strings(array).empty());
}

TEST(NewStringArray, AFailingJniCallGivesNullWithNothingPending) {
    struct Case {
        const char* description;
        FakeJniEnv::Call call;
        int nth;
    };
    const Case cases[] = {
        {"class lookup", FakeJniEnv::Call::FindClass, 1},
        {"array creation", FakeJniEnv::Call::NewObjectArray, 1},
        {"first string", FakeJniEnv::Call::NewStringUTF, 1},
        {"second string", FakeJniEnv::Call::NewStringUTF, 2},
        {"storing an element", FakeJniEnv::Call::SetObjectArrayElement, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        FakeJniEnv fake;
        fake.failCall(c.call, c.nth);
        EXPECT_EQ(newStringArray(fake.env(), {"a", "b", "c"}), nullptr);
        EXPECT_FALSE(fake.exceptionPending());
        EXPECT_EQ(fake.exceptionsDescribed(), 1);
        EXPECT_TRUE(fake.callsWhilePending().empty());
        EXPECT_EQ(fake.liveLocalRefs(), 0);
    }
}

}  // namespace

namespace {

TEST(ModifiedUtf8, ConvertsWhatNewStringUtfCannotTake) {
    struct Case {
        const char* description;
        std::string in, out;
    };
    const Case cases[] = {
        {"ASCII unchanged", "ctrl0", "ctrl0"},
        {"two- and three-byte characters unchanged", "\xc3\xa9\xe2\x82\xac", "\xc3\xa9\xe2\x82\xac"},
        {"supplementary character as a surrogate pair", "a\xf0\x9f\x98\x80z", "a\xed\xa0\xbd\xed\xb8\x80z"},
        {"embedded NUL", std::string("a\0b", 3),
         "a\xc0\x80"
         "b"},
        {"stray continuation byte", "a\x80z", "a\xef\xbf\xbdz"},
        {"overlong form", "\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
        {"encoded surrogate", "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"sequence cut at the end", "ab\xe2\x82", "ab\xef\xbf\xbd\xef\xbf\xbd"},
        {"Latin-1 byte", "caf\xe9", "caf\xef\xbf\xbd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        EXPECT_EQ(toModifiedUtf8(c.in), c.out);
    }
}

TEST(NewStringArray, HandsNamesToTheVmInModifiedUtf8) {
    FakeJniEnv fake;
    jobjectArray array = newStringArray(fake.env(), {"U\xf0\x9f\x98\x80", "bad\xff"});
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(fake.strings(array),
              (std::vector<std::string>{"U\xed\xa0\xbd\xed\xb8\x80", "bad\xef\xbf\xbd"}));
}

}  // namespace
