// SPDX-License-Identifier: Apache-2.0
// The lock that serves the calls on the session one after the other: one holder at a time, and
// those waiting served in the order they came, so that a thread calling again at once queues
// behind the callers already waiting instead of overtaking them. Any thread may lock it; only the
// holder unlocks it. It meets the standard Lockable requirements, so std::lock_guard and
// std::unique_lock (std::try_to_lock included) work with it. Not recursive: a holder that locks
// it again waits for itself.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

class SessionLock {
public:
    SessionLock() = default;
    SessionLock(const SessionLock&) = delete;
    SessionLock& operator=(const SessionLock&) = delete;

    // Waits, without a time limit, until every caller that came before has unlocked.
    void lock() {
        std::unique_lock guard(_mutex);
        const std::uint64_t ticket = _nextTicket++;
        _turn.wait(guard, [&] { return _serving == ticket; });
    }

    // Takes the lock only when nobody holds it or waits for it; never waits.
    bool try_lock() {
        std::lock_guard guard(_mutex);
        if (_serving != _nextTicket) return false;
        ++_nextTicket;
        return true;
    }

    // Callers waiting now, the holder not counted (for tests and diagnostics: it may change
    // as soon as it is read).
    std::uint64_t waiting() {
        std::lock_guard guard(_mutex);
        return _nextTicket == _serving ? 0 : _nextTicket - _serving - 1;
    }

    void unlock() {
        {
            std::lock_guard guard(_mutex);
            ++_serving;
        }
        _turn.notify_all();
    }

private:
    std::mutex _mutex;
    std::condition_variable _turn;
    // The ticket of the next caller to come, and the one whose turn it is (equal when nobody
    // holds the lock or waits for it).
    std::uint64_t _nextTicket = 0;
    std::uint64_t _serving = 0;
};
