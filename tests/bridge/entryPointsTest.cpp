// SPDX-License-Identifier: Apache-2.0
// The entry points over the fake JNIEnv: arrays too short for their layout are refused without a
// read or write outside them, every array is released, and the event delivery fills the Java
// array and calls pluginCallback. Calls that would reach a server or bind a port are left to the
// JVM and end-to-end tests.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "FakeJniEnv.h"
#include "bridge/plugins_CIMPlugin.h"
#include "handoff/eventHandoff.h"
#include "isolated.h"

namespace {

std::vector<std::uint8_t> pattern(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return bytes;
}

TEST(EntryPoints, AuthenticateUserRefusesArraysShorterThanTheLoginBlock) {
    for (std::size_t size : {0u, 1u, 552u, 807u}) {
        SCOPED_TRACE(size);
        FakeJniEnv fake;
        jbyteArray array = fake.newByteArray(pattern(size));
        testing::internal::CaptureStdout();
        jint rc = Java_plugins_CIMPlugin_authenticateUser(fake.env(), nullptr, array);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "authenticateUser: request buffer of " + std::to_string(size) +
                      " bytes is shorter than the 808-byte login block\n");
        EXPECT_EQ(rc, 3);
        EXPECT_EQ(fake.contents(array), pattern(size));
        EXPECT_EQ(fake.opens(), 1);
        EXPECT_EQ(fake.releases(), 1);
    }
}

TEST(EntryPoints, CommandEntryRefusesArraysShorterThanTheCommandHeader) {
    for (std::size_t size : {0u, 4u, 556u, 595u}) {
        SCOPED_TRACE(size);
        FakeJniEnv fake;
        jbyteArray array = fake.newByteArray(pattern(size));
        testing::internal::CaptureStdout();
        Java_plugins_CIMPlugin_processPXPassthroughCommand(fake.env(), nullptr, array);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "processPXPassthroughCommand: request buffer of " + std::to_string(size) +
                      " bytes is shorter than the 596-byte command header\n");
        EXPECT_EQ(fake.contents(array), pattern(size));
        EXPECT_EQ(fake.opens(), 0);
    }
}

TEST(EntryPoints, NullRequestArraysAreRefusedToo) {
    FakeJniEnv fake;
    testing::internal::CaptureStdout();
    EXPECT_EQ(Java_plugins_CIMPlugin_authenticateUser(fake.env(), nullptr, nullptr), 3);
    Java_plugins_CIMPlugin_processPXPassthroughCommand(fake.env(), nullptr, nullptr);
    EXPECT_EQ(Java_plugins_CIMPlugin_checkHeartBeat(fake.env(), nullptr, nullptr), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(fake.opens(), 0);
}

TEST(EntryPoints, CheckHeartBeatAnswersZeroAndLeavesTheArrayAlone) {
    for (std::size_t size : {0u, 3u, 808u}) {
        SCOPED_TRACE(size);
        FakeJniEnv fake;
        jbyteArray array = fake.newByteArray(pattern(size));
        EXPECT_EQ(Java_plugins_CIMPlugin_checkHeartBeat(fake.env(), nullptr, array), 0);
        EXPECT_EQ(fake.contents(array), pattern(size));
        EXPECT_EQ(fake.opens(), 1);
        EXPECT_EQ(fake.releases(), 1);
    }
}

TEST(EntryPoints, InitCIMPluginOnAFreshLoadIsTrue) {
    isolated([] {
        FakeJniEnv fake;
        EXPECT_EQ(Java_plugins_CIMPlugin_initCIMPlugin(fake.env(), nullptr), JNI_TRUE);
    });
}

TEST(EntryPoints, MissingPluginCallbackIsReportedAndNothingIsLeftPending) {
    isolated([] {
        FakeJniEnv fake;
        ASSERT_EQ(Java_plugins_CIMPlugin_initCIMPlugin(fake.env(), nullptr), JNI_TRUE);
        jobject receiver = fake.newReceiverWithoutCallback();
        jbyteArray event = fake.newByteArray(std::vector<std::uint8_t>(324));
        testing::internal::CaptureStdout();
        Java_plugins_CIMPlugin_startCallbackThread(fake.env(), receiver, event);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Method ID is null\n");
        EXPECT_EQ(fake.exceptionsDescribed(), 1);
        EXPECT_EQ(fake.liveLocalRefs(), 0);
    });
}

// One record through startCallbackThread into a Java array of the given size, whose callback
// throws: the record's first bytes land in the array, the rest of a longer array stays, and the
// exception is described and cleared before the next JNI call.
void deliverInto(std::size_t arraySize) {
    FakeJniEnv fake;
    ASSERT_EQ(Java_plugins_CIMPlugin_initCIMPlugin(fake.env(), nullptr), JNI_TRUE);
    std::vector<std::vector<std::uint8_t>> seen;
    jobject receiver = fake.newReceiver([&](jbyteArray array) {
        seen.push_back(fake.contents(array));
        fake.throwException("java/lang/IllegalStateException");
        return 0;
    });
    jbyteArray event = fake.newByteArray(std::vector<std::uint8_t>(arraySize, 0xEE));
    std::thread loop([&] { Java_plugins_CIMPlugin_startCallbackThread(fake.env(), receiver, event); });

    std::array<std::uint8_t, JNI_PX_EVT_DETAILS_SIZE> first{}, second{};
    for (std::size_t i = 0; i < first.size(); ++i) {
        first[i] = static_cast<std::uint8_t>(i);
        second[i] = static_cast<std::uint8_t>(255 - i);
    }
    EXPECT_EQ(ListenerCallBack(reinterpret_cast<JNIPXEvtDetails*>(first.data())), 1);
    EXPECT_EQ(ListenerCallBack(reinterpret_cast<JNIPXEvtDetails*>(second.data())), 1);
    Java_plugins_CIMPlugin_stopCallbackThread(fake.env(), nullptr);
    loop.join();

    ASSERT_EQ(seen.size(), 2u);
    const std::size_t copied = std::min(arraySize, JNI_PX_EVT_DETAILS_SIZE);
    for (std::size_t n = 0; n < 2; ++n) {
        const auto& record = n == 0 ? first : second;
        ASSERT_EQ(seen[n].size(), arraySize);
        for (std::size_t i = 0; i < copied; ++i)
            ASSERT_EQ(seen[n][i], record[i]) << "record " << n << " byte " << i;
        for (std::size_t i = copied; i < arraySize; ++i) ASSERT_EQ(seen[n][i], 0xEE) << "byte " << i;
    }
    EXPECT_EQ(fake.exceptionsDescribed(), 2);
    EXPECT_EQ(fake.liveLocalRefs(), 0);
}

TEST(EntryPoints, CallbackThreadFillsTheArrayWithTheRecordUpToTheShorterOfTheTwo) {
    struct Row {
        const char* what;
        std::size_t arraySize;
    } rows[] = {
        {"an array of exactly one record", JNI_PX_EVT_DETAILS_SIZE},
        {"a longer array keeps the rest", 400},
        {"a shorter array is filled up to its end", 10},
        {"an array one byte short", JNI_PX_EVT_DETAILS_SIZE - 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Each in a process of its own: the hand-off's state is process-wide.
        isolated([&row] { deliverInto(row.arraySize); });
    }
}

TEST(EntryPoints, ARecordTheEventArrayCannotTakeIsReportedAsNotDelivered) {
    isolated([] {
        FakeJniEnv fake;
        ASSERT_EQ(Java_plugins_CIMPlugin_initCIMPlugin(fake.env(), nullptr), JNI_TRUE);
        jobject receiver = fake.newReceiver([](jbyteArray) { return 0; });
        jbyteArray event = fake.newByteArray(std::vector<std::uint8_t>(JNI_PX_EVT_DETAILS_SIZE));
        // The VM cannot give the array's elements for the first record.
        fake.failCall(FakeJniEnv::Call::GetByteArrayElements);
        std::thread loop([&] { Java_plugins_CIMPlugin_startCallbackThread(fake.env(), receiver, event); });
        std::array<std::uint8_t, JNI_PX_EVT_DETAILS_SIZE> record{};
        record.fill(0x5A);
        EXPECT_EQ(ListenerCallBack(reinterpret_cast<JNIPXEvtDetails*>(record.data())), 0);
        EXPECT_EQ(fake.callbacks(), 0) << "pluginCallback called without the record";
        EXPECT_EQ(ListenerCallBack(reinterpret_cast<JNIPXEvtDetails*>(record.data())), 1);
        EXPECT_EQ(fake.callbacks(), 1);
        Java_plugins_CIMPlugin_stopCallbackThread(fake.env(), nullptr);
        loop.join();
    });
}

TEST(EntryPoints, StartCallbackThreadAfterAStopThatFoundNoThreadReturnsAtOnce) {
    isolated([] {
        FakeJniEnv fake;
        ASSERT_EQ(Java_plugins_CIMPlugin_initCIMPlugin(fake.env(), nullptr), JNI_TRUE);
        Java_plugins_CIMPlugin_stopCallbackThread(fake.env(), nullptr);
        jobject receiver = fake.newReceiver([](jbyteArray) { return 0; });
        jbyteArray event = fake.newByteArray(std::vector<std::uint8_t>(324));
        testing::internal::CaptureStdout();
        Java_plugins_CIMPlugin_startCallbackThread(fake.env(), receiver, event);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "startCallbackThread: not started: stopCallbackThread was called before it\n");
        EXPECT_EQ(fake.callbacks(), 0);
        EXPECT_EQ(fake.opens(), 0);
    });
}

}  // namespace
