// SPDX-License-Identifier: Apache-2.0
// What the session's call lock adds to a call that does not overlap another: one lock and unlock
// of SessionLock with nobody waiting, against the same pair on a plain std::mutex (the cheapest
// lock there is), and the same handed between two threads that take turns.
#include <benchmark/benchmark.h>

#include <mutex>

#include "session/SessionLock.h"

namespace {

template <class Lock>
void BM_LockUnlock(benchmark::State& state) {
    static Lock lock;
    long shared = 0;
    for (auto _ : state) {
        std::lock_guard held(lock);
        benchmark::DoNotOptimize(++shared);
    }
}
BENCHMARK_TEMPLATE(BM_LockUnlock, SessionLock)->Threads(1)->Threads(2);
BENCHMARK_TEMPLATE(BM_LockUnlock, std::mutex)->Threads(1)->Threads(2);

}  // namespace

BENCHMARK_MAIN();
