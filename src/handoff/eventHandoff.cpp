// SPDX-License-Identifier: Apache-2.0
#include "handoff/eventHandoff.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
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
// not interleave: a producer publishes only while the hand-off is not stopped, and a loop ends
// only when no record is pending for it, so a published record always has a taker or is released
// undelivered. gEventDetail and doneListening are read and written under it.
std::mutex gStateLock;
// Wakes starts that wait for the loops of an earlier generation to end.
std::condition_variable gLoopEnded;
bool gReady = false;          // all three semaphores initialised and not destroyed
bool gEverReady = false;      // initHandoff succeeded once: a start may make them again
int gProducers = 0;           // producers inside ListenerCallBack, who may be using the semaphores
int gLoops = 0;               // delivery loops running, of any generation
int gStaleLoops = 0;          // of those, the ones a stop has ended (they finish their delivery)
int gDelivering = 0;          // loops between taking a record and releasing its producer
int gLoopsAway = 0;           // loops inside a CallbackReentry scope
int gStarting = 0;            // starts waiting for stale loops to end
// Each stop begins a generation; a loop belongs to the one it started in, and ends when that is
// over.
std::uint64_t gGeneration = 0;
bool gStopPending = false;      // a stop found no loop to end: it ends the next start
bool gDestroyWanted = false;    // a waiting loop saw the stop: destroy once nobody uses them
bool gDropped = false;          // the pending record was released without being delivered
bool gDropWithoutLoop = false;  // see dropRecordsWithoutLoop
// The pending record has been taken by a loop, which numbered the taking gTaken. Its producer is
// released by that loop, or earlier by a CallbackReentry (which clears gPendingTaken).
bool gPendingTaken = false;
std::uint64_t gTaken = 0;

// Which taking this thread's loop is delivering, and whether it is inside the notification now.
thread_local std::uint64_t tDelivering = 0;
thread_local bool tInNotify = false;
thread_local bool tInLoop = false;

// With gStateLock held.
void destroyIfUnused() {
    if (gDestroyWanted && gReady && gProducers == 0 && gLoops == 0 && gStarting == 0) {
        destroy(&WaitForAENSemaphore);
        destroy(&ProcessedAENSemaphore);
        destroy(&AENMutex);
        gReady = false;
        gDestroyWanted = false;
    }
}

// With gStateLock held: the three semaphores, counts 0, 0 and 1.
bool createSemaphores() {
    if (create(&WaitForAENSemaphore, 0, "CIM_Plugin_Wait_For_AEN_Semaphore") != 0) return false;
    if (create(&ProcessedAENSemaphore, 0, "CIM_Plugin_Processed_AEN_Semaphore") != 0) return false;
    if (create(&AENMutex, 1, "CIM_Lib_Plugin_AEN_MUTEX") != 0) return false;
    gReady = true;
    gEverReady = true;
    gDestroyWanted = false;
    return true;
}

// With gStateLock held: no loop can take a record now.
bool noTakerLocked() {
    return gLoops - gLoopsAway <= 0;
}

// With gStateLock held: releases, undelivered, the producer of a record that no loop will take.
void dropPendingWithoutLoop() {
    if (gReady && noTakerLocked() && gEventDetail != nullptr && !gPendingTaken) {
        gEventDetail = nullptr;
        gDropped = true;
        release(&ProcessedAENSemaphore, 0);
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

// With gStateLock held: a loop of an ended generation leaves. A record that only it could have
// taken is dropped while the listener stops.
void leaveStaleLocked() {
    --gLoops;
    --gStaleLoops;
    gLoopEnded.notify_all();
    if (gDropWithoutLoop) dropPendingWithoutLoop();
}

}  // namespace

bool initHandoff() {
    std::lock_guard<std::mutex> lock(gStateLock);
    // A console that readies the hand-off again means to start it again.
    gStopPending = false;
    doneListening = false;
    if (gReady) {
        gDestroyWanted = false;
        return true;
    }
    return createSemaphores();
}

bool handoffReady() {
    std::lock_guard<std::mutex> lock(gStateLock);
    return gReady;
}

void dropRecordsWithoutLoop(bool on) {
    std::lock_guard<std::mutex> lock(gStateLock);
    gDropWithoutLoop = on;
    if (on) dropPendingWithoutLoop();
}

void stopHandoff() {
    std::lock_guard<std::mutex> lock(gStateLock);
    doneListening = true;
    const bool currentLoops = gLoops > gStaleLoops;
    if (!currentLoops && gStarting == 0) gStopPending = true;
    ++gGeneration;
    gStaleLoops = gLoops;
    gLoopEnded.notify_all();
    if (!gReady) return;
    // Each waiting loop takes one wake-up and sees that its generation is over.
    for (int i = 0; i < gLoops - gDelivering; ++i) release(&WaitForAENSemaphore, 0);
    // A record published while no loop ran has no taker now.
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
            if (!doneListening && !(gDropWithoutLoop && noTakerLocked())) {
                gEventDetail = pEventDetail;
                gPendingTaken = false;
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

DeliveryLoopEnd runDeliveryLoop(const std::function<bool(const unsigned char* record)>& copy,
                                const std::function<void()>& notify) {
    std::uint64_t generation;
    {
        std::unique_lock<std::mutex> lock(gStateLock);
        if (tInLoop) return DeliveryLoopEnd::calledFromCallback;
        if (!gReady && !gEverReady) return DeliveryLoopEnd::notReady;
        if (gStopPending) {
            gStopPending = false;
            return DeliveryLoopEnd::stoppedBeforeStart;
        }
        // The loops a stop has ended finish their delivery first: the wake-ups of that stop are
        // theirs, and one generation runs at a time.
        generation = gGeneration;
        ++gStarting;
        gLoopEnded.wait(lock, [&] { return gStaleLoops == 0 || gGeneration != generation; });
        --gStarting;
        if (gGeneration != generation) return DeliveryLoopEnd::stoppedBeforeStart;
        // Semaphores that a stop destroyed are made again; ones it was about to destroy are kept.
        if (!gReady && !createSemaphores()) return DeliveryLoopEnd::notReady;
        gDestroyWanted = false;
        doneListening = false;
        ++gLoops;
    }
    tInLoop = true;
    for (;;) {
        int rc = spinThenWait(&WaitForAENSemaphore, LOOP_SPIN);
        JNIPXEvtDetails* pending;
        std::uint64_t taking;
        {
            std::lock_guard<std::mutex> lock(gStateLock);
            pending = gPendingTaken ? nullptr : gEventDetail;
            if (pending == nullptr && gGeneration != generation) {
                // Stopped while waiting: nothing is in flight, the semaphores can go.
                leaveStaleLocked();
                if (rc == 0) gDestroyWanted = true;
                destroyIfUnused();
                tInLoop = false;
                return DeliveryLoopEnd::stopped;
            }
            // An interrupted wait, or a wake-up with nothing to take: wait again.
            if (pending == nullptr) continue;
            gPendingTaken = true;
            taking = ++gTaken;
            ++gDelivering;
        }
        // The producer is blocked until ProcessedAENSemaphore is posted, so its record stays valid.
        bool taken = copy(reinterpret_cast<const unsigned char*>(pending));
        if (taken) {
            tDelivering = taking;
            tInNotify = true;
            notify();
            tInNotify = false;
        }
        std::lock_guard<std::mutex> lock(gStateLock);
        --gDelivering;
        if (gPendingTaken && gTaken == taking) {
            gEventDetail = nullptr;
            gPendingTaken = false;
            gDropped = !taken;
            release(&ProcessedAENSemaphore, 0);
        }
        if (gGeneration != generation) {
            // Stopped during a delivery: the semaphores stay.
            leaveStaleLocked();
            tInLoop = false;
            return DeliveryLoopEnd::stopped;
        }
    }
}

DeliveryLoopEnd runDeliveryLoop(const std::function<void(const unsigned char* record)>& deliver) {
    return runDeliveryLoop(
        [&](const unsigned char* record) {
            deliver(record);
            return true;
        },
        [] {});
}

CallbackReentry::CallbackReentry() {
    if (!tInNotify) return;
    std::lock_guard<std::mutex> lock(gStateLock);
    _away = true;
    ++gLoopsAway;
    // The record is in the Java array already: its producer may go.
    if (gPendingTaken && gTaken == tDelivering && gReady) {
        gEventDetail = nullptr;
        gPendingTaken = false;
        gDropped = false;
        release(&ProcessedAENSemaphore, 0);
    }
    if (gDropWithoutLoop) dropPendingWithoutLoop();
}

CallbackReentry::~CallbackReentry() {
    if (!_away) return;
    std::lock_guard<std::mutex> lock(gStateLock);
    --gLoopsAway;
}
