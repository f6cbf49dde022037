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
