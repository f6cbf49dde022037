// SPDX-License-Identifier: Apache-2.0
// The cost of handing one 324-byte record to the delivery thread and waiting until it was taken:
// ListenerCallBack through runDeliveryLoop (semaphores plus the state lock), against a peer that
// does the same round trip with one mutex and condition variable. Both copy the record once.
#include <benchmark/benchmark.h>

#include <array>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "handoff/eventHandoff.h"

namespace {

std::array<unsigned char, JNI_PX_EVT_DETAILS_SIZE> gRecord{};
std::array<unsigned char, JNI_PX_EVT_DETAILS_SIZE> gJavaArray{};

void BM_Handoff(benchmark::State& state) {
    // The hand-off stops for good, so one delivery thread serves the whole run.
    static std::thread* loop = [] {
        initHandoff();
        return new std::thread([] {
            runDeliveryLoop([](const unsigned char* record) {
                std::memcpy(gJavaArray.data(), record, gJavaArray.size());
            });
        });
    }();
    (void)loop;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ListenerCallBack(reinterpret_cast<JNIPXEvtDetails*>(gRecord.data())));
    }
}
BENCHMARK(BM_Handoff)->UseRealTime();

// The peer: one pending pointer, a flag each way.
class CondvarHandoff {
public:
    CondvarHandoff()
        : _thread([this] {
              std::unique_lock<std::mutex> lock(_mutex);
              for (;;) {
                  _cv.wait(lock, [this] { return _pending != nullptr || _stop; });
                  if (_stop) return;
                  std::memcpy(gJavaArray.data(), _pending, gJavaArray.size());
                  _pending = nullptr;
                  _cv.notify_all();
              }
          }) {}
    ~CondvarHandoff() {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _stop = true;
        }
        _cv.notify_all();
        _thread.join();
    }
    void deliver(const unsigned char* record) {
        std::unique_lock<std::mutex> lock(_mutex);
        _cv.wait(lock, [this] { return _pending == nullptr; });
        _pending = record;
        _cv.notify_all();
        _cv.wait(lock, [this] { return _pending == nullptr; });
    }

private:
    std::mutex _mutex;
    std::condition_variable _cv;
    const unsigned char* _pending = nullptr;
    bool _stop = false;
    std::thread _thread;
};

void BM_CondvarPeer(benchmark::State& state) {
    CondvarHandoff peer;
    for (auto _ : state) peer.deliver(gRecord.data());
}
BENCHMARK(BM_CondvarPeer)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
