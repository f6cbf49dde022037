// SPDX-License-Identifier: Apache-2.0
#include "handoff/eventHandoff.h"

#include <cerrno>
#include <chrono>
#include <mutex>

sem_t WaitForAENSemaphore;
sem_t ProcessedAENSemaphore;
sem_t AENMutex;
JNIPXEvtDetails* volatile gEventDetail = nullptr;
volatile bool doneListening = false;

int create(sem_t* handle, int isMutex, const char* /*name*/) {
    return sem_init(handle, 0, isMutex != 0 ? 1 : 0);
}

int wait(sem_t* handle) {
    return sem_wait(handle);
}

int release(sem_t* handle, int /*isMutex*/) {
    return sem_post(handle);
}

int destroy(sem_t* handle) {
    return sem_destroy(handle);
}

namespace {

// The semaphores carry the records; this lock guards their lifetime and the decisions that must
// not interleave: a producer publishes only while no stop is requested, and the loop ends only when
// no record is pending, so a published record always has a taker. gEventDetail and doneListening
// are read and written under it.
std::mutex gStateLock;
bool gReady = false;          // all three semaphores initialised and not destroyed
int gProducers = 0;           // producers inside ListenerCallBack, who may be using the semaphores
int gLoops = 0;               // delivery loops running
bool gDestroyWanted = false;  // a waiting loop saw the stop: destroy once nobody uses them
bool gDropped = false;        // the pending record was released without being delivered
bool gDropWithoutLoop = false;  // see dropRecordsWithoutLoop

// With gStateLock held.
void destroyIfUnused() {
    if (gDestroyWanted && gReady && gProducers == 0 && gLoops == 0) {
        destroy(&WaitForAENSemaphore);
        destroy(&ProcessedAENSemaphore);
        destroy(&AENMutex);
        gReady = false;
        gDestroyWanted = false;
    }
}

// Putting a thread to sleep on a semaphore and waking it again costs tens of microseconds, more
// than a whole hand-off while alerts stream in: each side first spins on the semaphore for a short,
// bounded time before it sleeps on it. The loop waits longer than a producer, since the next record
// needs a network round trip and the parsing of a request; a producer needs only the callback. An
// idle hand-off spins once, then sleeps and costs nothing.
constexpr std::chrono::microseconds LOOP_SPIN{500};
constexpr std::chrono::microseconds PRODUCER_SPIN{100};

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Takes the semaphore if it can be had within `budget` of spinning; otherwise waits on it. Results
// as wait.
int spinThenWait(sem_t* handle, std::chrono::microseconds budget) {
    const auto deadline = std::chrono::steady_clock::now() + budget;
    for (unsigned k = 1;; ++k) {
        if (sem_trywait(handle) == 0) return 0;
        if (k % 64 == 0 && std::chrono::steady_clock::now() >= deadline) break;
        cpuRelax();
    }
    return wait(handle);
}

// A wait interrupted by a signal is not an answer: wait again.
int waitRetrying(sem_t* handle) {
    int rc;
    while ((rc = spinThenWait(handle, PRODUCER_SPIN)) != 0 && errno == EINTR) {
    }
    return rc;
}

}  // namespace

bool initHandoff() {
    std::lock_guard<std::mutex> lock(gStateLock);
    if (gReady) return true;
    if (create(&WaitForAENSemaphore, 0, "CIM_Plugin_Wait_For_AEN_Semaphore") != 0) return false;
    if (create(&ProcessedAENSemaphore, 0, "CIM_Plugin_Processed_AEN_Semaphore") != 0) return false;
    if (create(&AENMutex, 1, "CIM_Lib_Plugin_AEN_MUTEX") != 0) return false;
    gReady = true;
    return true;
}

bool handoffReady() {
    std::lock_guard<std::mutex> lock(gStateLock);
    return gReady;
}

// With gStateLock held: releases, undelivered, the producer of a record that no loop will take.
void dropPendingWithoutLoop() {
    if (gReady && gLoops == 0 && gEventDetail != nullptr) {
        gEventDetail = nullptr;
        gDropped = true;
        release(&ProcessedAENSemaphore, 0);
    }
}

void dropRecordsWithoutLoop(bool on) {
    std::lock_guard<std::mutex> lock(gStateLock);
    gDropWithoutLoop = on;
    if (on) dropPendingWithoutLoop();
}

void stopHandoff() {
    std::lock_guard<std::mutex> lock(gStateLock);
    doneListening = true;
    if (!gReady) return;
    release(&WaitForAENSemaphore, 0);
    // A record published before any loop ran has no taker now.
    dropPendingWithoutLoop();
}

int ListenerCallBack(JNIPXEvtDetails* pEventDetail) {
    {
        std::lock_guard<std::mutex> lock(gStateLock);
        if (!gReady || doneListening) return 0;
        ++gProducers;
    }
    int delivered = 0;
    if (waitRetrying(&AENMutex) == 0) {
        bool published = false;
        {
            std::lock_guard<std::mutex> lock(gStateLock);
            if (!doneListening && !(gDropWithoutLoop && gLoops == 0)) {
                gEventDetail = pEventDetail;
                gDropped = false;
                release(&WaitForAENSemaphore, 0);
                published = true;
            }
        }
        if (published && waitRetrying(&ProcessedAENSemaphore) == 0) {
            std::lock_guard<std::mutex> lock(gStateLock);
            delivered = gDropped ? 0 : 1;
        }
        release(&AENMutex, 1);
    }
    std::lock_guard<std::mutex> lock(gStateLock);
    --gProducers;
    destroyIfUnused();
    return delivered;
}

void runDeliveryLoop(const std::function<void(const unsigned char* record)>& deliver) {
    {
        std::lock_guard<std::mutex> lock(gStateLock);
        if (!gReady || doneListening) return;
        ++gLoops;
    }
    for (;;) {
        int rc = spinThenWait(&WaitForAENSemaphore, LOOP_SPIN);
        JNIPXEvtDetails* pending;
        {
            std::lock_guard<std::mutex> lock(gStateLock);
            pending = gEventDetail;
            if (pending == nullptr && doneListening) {
                // Stopped while waiting: nothing is in flight, the semaphores can go.
                --gLoops;
                if (rc == 0) gDestroyWanted = true;
                destroyIfUnused();
                return;
            }
        }
        // An interrupted wait, or a wake-up with nothing to take: wait again.
        if (pending == nullptr) continue;
        // The producer is blocked until ProcessedAENSemaphore is posted, so its record stays valid.
        deliver(reinterpret_cast<const unsigned char*>(pending));
        std::lock_guard<std::mutex> lock(gStateLock);
        gEventDetail = nullptr;
        release(&ProcessedAENSemaphore, 0);
        if (doneListening) {
            // Stopped during a delivery: the semaphores stay.
            --gLoops;
            return;
        }
    }
}
