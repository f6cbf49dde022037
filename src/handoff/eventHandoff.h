// SPDX-License-Identifier: Apache-2.0
// Moves event records from the listener's threads to the one Java thread parked in
// startCallbackThread: one record in flight at a time, the producer blocked until the Java
// callback has returned, so the record can stay in the producer's own storage.
// Threads: any number of producers call ListenerCallBack; one Java thread runs the delivery loop;
// other Java threads call initCIMPlugin and stopCallbackThread. No jni.h here: the listener
// includes this header.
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
// Stop request: set by stopCallbackThread, never cleared.
extern volatile bool doneListening;

// Hands pEventDetail to the delivery loop and returns 1 once it has been delivered. When nothing
// can take it (the hand-off is not initialised, or has been stopped, also while the record waited
// for its turn) the record is dropped and 0 is returned. pEventDetail must stay valid until the
// call returns. Producers queue on AENMutex, so one record is in flight at a time.
int ListenerCallBack(JNIPXEvtDetails* pEventDetail);

// The three semaphores, ready with counts 0, 0 and 1. Semaphores that are already ready are kept
// as they are. False when one cannot be initialised (those before it stay initialised, unused).
bool initHandoff();

// Runs the delivery loop on the calling thread: for each record, deliver gets its first
// JNI_PX_EVT_DETAILS_SIZE bytes, valid until deliver returns, and the record's producer is released
// after that. Returns when a stop is requested: the semaphores are destroyed when the stop came
// while the loop waited (as soon as no producer uses them any more), kept when it came during a
// delivery. Returns at once when the hand-off is not ready or was stopped before.
void runDeliveryLoop(const std::function<void(const unsigned char* record)>& deliver);

// Requests the stop, for good: wakes a waiting loop, and releases without delivery a producer
// whose record no loop is there to take.
void stopHandoff();

// Whether the three semaphores are initialised and not destroyed.
bool handoffReady();

// While on, a record that no delivery loop is running to take is dropped at once (its producer
// gets 0) instead of waiting for a loop. The indication listener turns it on while it stops, so
// that its threads, which it waits for, never wait for a callback thread that was never started.
void dropRecordsWithoutLoop(bool on);
