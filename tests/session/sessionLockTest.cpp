// SPDX-License-Identifier: Apache-2.0
// The session's call lock on its own: one holder at a time, waiters served in the order they came
// (a caller that comes back at once queues behind them), try_lock that never waits, and, under
// ThreadSanitizer, the synchronisation it gives to what the holders share.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "session/SessionLock.h"

namespace {

// Waits until count callers wait for the lock.
void untilWaiting(SessionLock& lock, std::uint64_t count) {
    while (lock.waiting() != count) std::this_thread::yield();
}

TEST(SessionLock, WaitersAreServedInTheOrderTheyCame) {
    SessionLock lock;
    std::vector<int> served;  // written only by the holder
    lock.lock();
    std::vector<std::thread> callers;
    for (int i = 0; i < 5; ++i) {
        callers.emplace_back([&, i] {
            std::lock_guard held(lock);
            served.push_back(i);
        });
        untilWaiting(lock, static_cast<std::uint64_t>(i) + 1);
    }
    lock.unlock();
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(served, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(lock.waiting(), 0u);
}

TEST(SessionLock, ACallerThatComesBackAtOnceQueuesBehindTheOneWaiting) {
    SessionLock lock;
    std::vector<char> served;
    lock.lock();
    std::thread other([&] {
        std::lock_guard held(lock);
        served.push_back('b');
    });
    untilWaiting(lock, 1);
    served.push_back('a');
    lock.unlock();
    lock.lock();
    served.push_back('a');
    lock.unlock();
    other.join();
    EXPECT_EQ(served, (std::vector<char>{'a', 'b', 'a'}));
}

TEST(SessionLock, TryLockTakesItOnlyWhenNobodyHoldsOrWaits) {
    SessionLock lock;
    ASSERT_TRUE(lock.try_lock());
    std::thread other([&] { EXPECT_FALSE(lock.try_lock()); });
    other.join();
    std::thread waiter([&] { std::lock_guard held(lock); });
    untilWaiting(lock, 1);
    lock.unlock();
    waiter.join();
    std::unique_lock again(lock, std::try_to_lock);
    EXPECT_TRUE(again.owns_lock());
}

TEST(SessionLock, WhatTheHoldersShareNeedsNoOtherSynchronisation) {
    SessionLock lock;
    long shared = 0;  // a plain variable: ThreadSanitizer reports any access the lock fails to order
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                std::lock_guard held(lock);
                shared = shared + 1;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(shared, 8 * 500);
}

}  // namespace
