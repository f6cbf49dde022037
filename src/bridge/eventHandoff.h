// Moves event records from the listener's threads to the one Java thread parked in
// startCallbackThread: one record in flight at a time, the producer blocked until the Java
// callback has returned, so the record can stay in the producer's own storage.
// Threads: any number of producers call ListenerCallBack; one Java thread runs the delivery loop;
// other Java threads call initCIMPlugin and stopCallbackThread. No jni.h here: the listener
// includes this header.
#pragma once

#include <semaphore.h>

#include <cstddef>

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

// Hands pEventDetail to the Java thread and returns 1 once the Java callback has returned. When no
// delivery loop can take it (the hand-off was never initialised, or it has been stopped) the
// record is dropped and 0 is returned at once. pEventDetail must stay valid until then.
int ListenerCallBack(JNIPXEvtDetails* pEventDetail);
