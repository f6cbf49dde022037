// SPDX-License-Identifier: Apache-2.0
// Moves event records from the listener's threads to the one Java thread parked in
// startCallbackThread: one record in flight at a time, the producer blocked until the Java
// callback has returned, so the record can stay in the producer's own storage.
// Threads: any number of producers call ListenerCallBack; one Java thread runs the delivery loop;
// other Java threads call initCIMPlugin and stopCallbackThread. No jni.h here: the listener
// includes this header.
//
// A stop ends the delivery loops running at that moment; a later start runs a loop again, so a
// console can turn its alerts off and on. A stop that finds no loop running (and none about to
// start) ends the next start instead: that start is the thread the console had set off just
// before it asked for the stop, and must not run on unasked. initCIMPlugin clears such a stop.
// From a stop until a loop runs again (or initCIMPlugin), no record is taken: each producer gets
// 0 at once, so the listener answers the host that the alert was not delivered.
#pragma once

#include <semaphore.h>

#include <cstddef>
#include <functional>

struct JNIPXEvtDetails;

// Size of one event record as the console reads it.
inline constexpr std::size_t JNI_PX_EVT_DETAILS_SIZE = 324;

// Process-private POSIX semaphores. create initialises with count 1 when isMutex is non-zero and 0
// otherwise and returns 0 on success; name is only a label. wait returns 0, or -1 with errno set
// (EINTR when a signal interrupted it). release posts; isMutex has no effect. destroy destroys.
int create(sem_t* handle, int isMutex, const char* name);
int wait(sem_t* handle);
int release(sem_t* handle, int isMutex = 0);
int destroy(sem_t* handle);

// Wakes the delivery loop: a record is pending, or a stop was requested.
extern sem_t WaitForAENSemaphore;
// Wakes the producer: its record was delivered.
extern sem_t ProcessedAENSemaphore;
// Lets one producer at a time publish a record.
extern sem_t AENMutex;
// The pending record, owned by its producer; null when none is pending.
extern JNIPXEvtDetails* volatile gEventDetail;
// Stopped: set by stopCallbackThread; cleared when a delivery loop starts to run, and by
// initCIMPlugin.
extern volatile bool doneListening;

// Hands pEventDetail to the delivery loop and returns 1 once it has been delivered. Returns 0
// when it was not: nothing could take it (the hand-off is not initialised, or is stopped, also
// while the record waited for its turn), or the loop could not copy it into the Java array.
// pEventDetail must stay valid until the call returns. Producers queue on AENMutex, so one
// record is in flight at a time. A record produced after initCIMPlugin and before any loop has
// started waits for the loop.
int ListenerCallBack(JNIPXEvtDetails* pEventDetail);

// The three semaphores, ready with counts 0, 0 and 1. Semaphores that are already ready are kept
// as they are. Clears a stop (see the top of this header). False when one cannot be initialised
// (those before it stay initialised, unused).
bool initHandoff();

// How runDeliveryLoop ended.
enum class DeliveryLoopEnd {
    stopped,             // by stopHandoff, after it had run
    notReady,            // initHandoff has not run, or the semaphores could not be made again
    stoppedBeforeStart,  // a stop came before this start (see the top of this header)
    calledFromCallback,  // called from inside a delivery of this thread; it would wait for itself
};

// Runs the delivery loop on the calling thread. For each record, copy gets its first
// JNI_PX_EVT_DETAILS_SIZE bytes, valid only during the call, and says whether it took them; then
// notify runs (the Java callback), and the record's producer is released after it, with 1; a
// record that copy did not take is not notified and its producer gets 0. Returns when a stop is
// requested: the semaphores are destroyed when the stop came while the loop waited (as soon as no
// producer uses them any more; a later start makes them again), kept when it came during a
// delivery. A start while loops ended by a stop are still finishing their delivery waits for them.
DeliveryLoopEnd runDeliveryLoop(const std::function<bool(const unsigned char* record)>& copy,
                                const std::function<void()>& notify);
// The same, deliver taking each record in one step (copy and notify together, always taken).
DeliveryLoopEnd runDeliveryLoop(const std::function<void(const unsigned char* record)>& deliver);

// Ends every delivery loop running now (at once when waiting, after its delivery otherwise), or,
// when none runs, the next start; releases without delivery a producer whose record no loop is
// there to take.
void stopHandoff();

// Whether the three semaphores are initialised and not destroyed.
bool handoffReady();

// While on, a record that no delivery loop is running to take is dropped at once (its producer
// gets 0) instead of waiting for a loop. The indication listener turns it on while it stops, so
// that its threads, which it waits for, never wait for a callback thread that was never started.
void dropRecordsWithoutLoop(bool on);

// For the listener's start and stop, while they run: when they were called from inside the Java
// callback on a delivery loop's thread, the record being delivered is already in the Java array,
// so its producer is released now (with 1), and the loop counts as absent until the scope ends
// (records published meanwhile wait for it, or are dropped while the listener stops). So a
// listener stop that waits for the listener's threads never waits for the callback that called
// it. Elsewhere it does nothing.
class CallbackReentry {
  public:
    CallbackReentry();
    ~CallbackReentry();
    CallbackReentry(const CallbackReentry&) = delete;
    CallbackReentry& operator=(const CallbackReentry&) = delete;

  private:
    bool _away = false;
};
