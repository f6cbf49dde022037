// SPDX-License-Identifier: Apache-2.0
// The event hand-off with real threads: producers on their own threads, the delivery loop on
// another. Its state is process-wide, so each case runs in a child process of its own. Nothing
// waits on time: the cases step the threads with latches (a producer or a loop that is never
// released fails its case after a minute instead of hanging the run).
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "handoff/eventHandoff.h"
#include "isolated.h"

namespace {

// A record whose first byte tells it apart.
struct Record {
    std::array<unsigned char, JNI_PX_EVT_DETAILS_SIZE> bytes{};
    explicit Record(unsigned char tag) { bytes.fill(tag); }
    JNIPXEvtDetails* get() { return reinterpret_cast<JNIPXEvtDetails*>(bytes.data()); }
};

class Gate {
  public:
    void open() {
        std::lock_guard<std::mutex> lock(_mutex);
        _open = true;
        _cv.notify_all();
    }
    void pass() {
        std::unique_lock<std::mutex> lock(_mutex);
        _cv.wait(lock, [this] { return _open; });
    }

  private:
    std::mutex _mutex;
    std::condition_variable _cv;
    bool _open = false;
};

// What happened, in order.
class Journal {
  public:
    void add(std::string event) {
        std::lock_guard<std::mutex> lock(_mutex);
        _events.push_back(std::move(event));
        _cv.notify_all();
    }
    void waitFor(const std::string& event) {
        std::unique_lock<std::mutex> lock(_mutex);
        _cv.wait(lock, [&] { return indexLocked(event) >= 0; });
    }
    // False when the event has not come within limit.
    bool waitFor(const std::string& event, std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(_mutex);
        return _cv.wait_for(lock, limit, [&] { return indexLocked(event) >= 0; });
    }
    int index(const std::string& event) {
        std::lock_guard<std::mutex> lock(_mutex);
        return indexLocked(event);
    }
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _events;
    }

  private:
    int indexLocked(const std::string& event) const {
        for (std::size_t i = 0; i < _events.size(); ++i) {
            if (_events[i] == event) return static_cast<int>(i);
        }
        return -1;
    }
    std::mutex _mutex;
    std::condition_variable _cv;
    std::vector<std::string> _events;
};

void onSignal(int) {}

pid_t threadId() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// Returns once the thread tid of this process sleeps in the kernel, or has ended. Each side spins
// on its semaphore before it sleeps on it, and a signal that comes during the spin interrupts
// nothing; a thread of the hand-off that sleeps while nobody holds its lock is waiting on its
// semaphore.
void waitUntilAsleep(pid_t tid) {
    const std::string stat = "/proc/self/task/" + std::to_string(tid) + "/stat";
    for (;;) {
        std::ifstream in(stat);
        if (!in) return;
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The state follows the command name, which is in parentheses.
        std::size_t end = text.rfind(')');
        if (end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'S') return;
        std::this_thread::yield();
    }
}

// Interrupts the semaphore wait of thread tid a few times, each time once it sleeps again.
void interruptWaits(pid_t tid, pthread_t thread) {
    for (int i = 0; i < 5; ++i) {
        waitUntilAsleep(tid);
        pthread_kill(thread, SIGUSR1);
    }
}

// Returns once a producer has published its record: with no delivery loop running, nothing takes
// the wake-up it posts, so the loop's semaphore holds a count. Only a producer posts it before a
// stop, so the drop paths below are taken after the record was published, not before.
void waitUntilPublished() {
    for (;;) {
        int count = 0;
        if (sem_getvalue(&WaitForAENSemaphore, &count) == 0 && count > 0) return;
        std::this_thread::yield();
    }
}

// Joins a producer that the code under test must release; one that is never released fails the
// case (after a wait far longer than a release takes) instead of hanging the run.
void joinReleased(std::thread& producer, std::atomic<bool>& returned, const char* what) {
    for (int i = 0; i < 60000 && !returned.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!returned.load()) {
        ADD_FAILURE() << what << ": the producer was never released";
        std::fflush(nullptr);
        _exit(1);
    }
    producer.join();
}

TEST(EventHandoff, InitOnAFreshLoadSucceeds) {
    isolated([] {
        EXPECT_FALSE(handoffReady());
        EXPECT_TRUE(initHandoff());
        EXPECT_TRUE(handoffReady());
        EXPECT_TRUE(initHandoff());
    });
}

TEST(EventHandoff, TwoProducersAreDeliveredOneAfterTheOther) {
    isolated([] {
        ASSERT_TRUE(initHandoff());
        Journal journal;
        Gate firstDelivery;
        std::atomic<int> deliveries{0};
        std::string firstTag;  // the loop's own
        std::thread loop([&] {
            runDeliveryLoop([&](const unsigned char* record) {
                std::string tag(1, static_cast<char>(record[0]));
                const int n = deliveries++;
                if (n == 1) {
                    // The first producer was released before this record could be published, but
                    // its thread may not have said so yet: a wait far longer than that takes. A
                    // hand-off that held the first producer through this delivery fails here.
                    EXPECT_TRUE(journal.waitFor("return " + firstTag + " 1", std::chrono::seconds(60)));
                }
                journal.add("begin " + tag);
                // Every byte of the producer's record is readable here.
                for (std::size_t i = 0; i < JNI_PX_EVT_DETAILS_SIZE; ++i) EXPECT_EQ(record[i], record[0]);
                if (n == 0) {
                    firstTag = tag;
                    firstDelivery.pass();
                }
                journal.add("end " + tag);
            });
        });
        auto produce = [&](unsigned char tag) {
            Record record(tag);
            journal.add(std::string("start ") + static_cast<char>(tag));
            int rc = ListenerCallBack(record.get());
            journal.add(std::string("return ") + static_cast<char>(tag) + " " + std::to_string(rc));
        };
        std::thread a(produce, 'A');
        std::thread b(produce, 'B');
        journal.waitFor("start A");
        journal.waitFor("start B");
        firstDelivery.open();
        a.join();
        b.join();
        stopHandoff();
        loop.join();

        ASSERT_EQ(deliveries.load(), 2);
        std::vector<std::string> events = journal.events();
        SCOPED_TRACE(::testing::PrintToString(events));
        for (char tag : {'A', 'B'}) {
            std::string t(1, tag);
            EXPECT_GE(journal.index("return " + t + " 1"), 0);
            EXPECT_GT(journal.index("return " + t + " 1"), journal.index("end " + t));
        }
        // One record in flight at a time: the second begins after the first ended.
        int beginA = journal.index("begin A"), beginB = journal.index("begin B");
        std::string first = beginA < beginB ? "A" : "B", second = beginA < beginB ? "B" : "A";
        EXPECT_GT(journal.index("begin " + second), journal.index("end " + first));
        EXPECT_GT(journal.index("begin " + second), journal.index("return " + first + " 1"));
    });
}

TEST(EventHandoff, StopWhileWaitingEndsTheLoopAndDestroysTheSemaphores) {
    isolated([] {
        ASSERT_TRUE(initHandoff());
        std::thread loop([] { runDeliveryLoop([](const unsigned char*) {}); });
        // Once a record has come through, the loop is past its start and waits for the next.
        Record record('R');
        EXPECT_EQ(ListenerCallBack(record.get()), 1);
        stopHandoff();
        loop.join();
        EXPECT_FALSE(handoffReady());
        EXPECT_EQ(ListenerCallBack(record.get()), 0);
    });
}

TEST(EventHandoff, StopDuringADeliveryFinishesItAndKeepsTheSemaphores) {
    isolated([] {
        ASSERT_TRUE(initHandoff());
        Gate inDelivery, finish;
        std::atomic<bool> completed{false};
        std::thread loop([&] {
            runDeliveryLoop([&](const unsigned char*) {
                inDelivery.open();
                finish.pass();
                completed = true;
            });
        });
        int rc = -1;
        Record record('S');
        std::thread producer([&] { rc = ListenerCallBack(record.get()); });
        inDelivery.pass();
        stopHandoff();
        finish.open();
        producer.join();
        loop.join();
        EXPECT_TRUE(completed);
        EXPECT_EQ(rc, 1);
        EXPECT_TRUE(handoffReady());
        // Stopped for good: later records are dropped at once.
        EXPECT_EQ(ListenerCallBack(record.get()), 0);
    });
}

// A delivery loop on a thread of its own, as the console's callback thread runs it: each record
// it takes is journalled as "<name> got <tag>", and how it ended as "<name> ended <how>".
class LoopThread {
  public:
    using Notify = std::function<void(unsigned char tag)>;
    LoopThread(Journal& journal, std::string name, Notify notify = {},
               std::function<bool(unsigned char)> copy = {})
        : _thread([&journal, name, notify, copy] {
              unsigned char tag = 0;
              DeliveryLoopEnd end = runDeliveryLoop(
                  [&](const unsigned char* record) {
                      tag = record[0];
                      return copy ? copy(tag) : true;
                  },
                  [&] {
                      journal.add(name + " got " + std::string(1, static_cast<char>(tag)));
                      if (notify) notify(tag);
                  });
              journal.add(name + " ended " + endName(end));
          }) {}
    ~LoopThread() {
        if (_thread.joinable()) _thread.join();
    }
    void join() { _thread.join(); }

    static std::string endName(DeliveryLoopEnd end) {
        switch (end) {
            case DeliveryLoopEnd::stopped: return "stopped";
            case DeliveryLoopEnd::notReady: return "notReady";
            case DeliveryLoopEnd::stoppedBeforeStart: return "stoppedBeforeStart";
            case DeliveryLoopEnd::calledFromCallback: return "calledFromCallback";
        }
        return "?";
    }

  private:
    std::thread _thread;
};

// Fails the case, instead of hanging the run, when the event has not come within a minute.
void expectSoon(Journal& journal, const std::string& event) {
    if (!journal.waitFor(event, std::chrono::seconds(60))) {
        ADD_FAILURE() << "never happened: " << event << " in " << ::testing::PrintToString(journal.events());
        std::fflush(nullptr);
        _exit(1);
    }
}

// Produces a record on a thread of its own and journals "return <tag> <result>". Retrying: as a
// host sends an alert again that was not delivered, until it is (a start that has not reached the
// loop yet takes nothing), for at most a minute.
std::thread producer(Journal& journal, unsigned char tag, bool retrying = false) {
    return std::thread([&journal, tag, retrying] {
        Record record(tag);
        int rc = ListenerCallBack(record.get());
        for (int i = 0; retrying && rc == 0 && i < 60000; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            rc = ListenerCallBack(record.get());
        }
        journal.add("return " + std::string(1, static_cast<char>(tag)) + " " + std::to_string(rc));
    });
}

TEST(EventHandoff, AfterAStopALaterStartDeliversAgain) {
    // A console turning its alerts off and on, with and without readying the hand-off again.
    for (bool initAgain : {false, true}) {
        SCOPED_TRACE(initAgain ? "initCIMPlugin before the second start" : "no second initCIMPlugin");
        isolated([initAgain] {
            ASSERT_TRUE(initHandoff());
            Journal journal;
            {
                LoopThread first(journal, "first");
                Record a('A');
                EXPECT_EQ(ListenerCallBack(a.get()), 1);
                stopHandoff();
                first.join();
            }
            expectSoon(journal, "first ended stopped");
            EXPECT_FALSE(handoffReady()) << "stopped while waiting: the semaphores are gone";
            // While stopped nothing takes a record: its producer hears so at once.
            Record b('B');
            EXPECT_EQ(ListenerCallBack(b.get()), 0);
            if (initAgain) {
                ASSERT_TRUE(initHandoff());
            }
            LoopThread second(journal, "second");
            // Without initCIMPlugin, records are not taken until the new loop runs.
            std::thread c = producer(journal, 'C', !initAgain);
            expectSoon(journal, "return C 1");
            c.join();
            stopHandoff();
            second.join();
            EXPECT_GE(journal.index("second got C"), 0);
            EXPECT_LT(journal.index("second got C"), journal.index("return C 1"));
            EXPECT_EQ(journal.index("second got B"), -1);
            EXPECT_GE(journal.index("second ended stopped"), 0);
        });
    }
}

TEST(EventHandoff, AStopThatFindsNoLoopEndsTheNextStartOnly) {
    isolated([] {
        ASSERT_TRUE(initHandoff());
        // The console set off its callback thread and asked for the stop before that thread
        // reached the library: that start must not run on unasked.
        stopHandoff();
        Journal journal;
        LoopThread late(journal, "late");
        late.join();
        EXPECT_GE(journal.index("late ended stoppedBeforeStart"), 0);
        // The stop is used up: the next start runs.
        LoopThread next(journal, "next");
        std::thread d = producer(journal, 'D', true);
        expectSoon(journal, "return D 1");
        d.join();
        stopHandoff();
        next.join();
        EXPECT_GE(journal.index("next got D"), 0);
    });
}

TEST(EventHandoff, InitClearsAStopThatFoundNoLoop) {
    isolated([] {
        ASSERT_TRUE(initHandoff());
        stopHandoff();
        ASSERT_TRUE(initHandoff());
        Journal journal;
        LoopThread loop(journal, "loop");
        std::thread e = producer(journal, 'E');
        expectSoon(journal, "return E 1");
        e.join();
        stopHandoff();
        loop.join();
        EXPECT_GE(journal.index("loop got E"), 0);
    });
}

TEST(EventHandoff, AStartRightAfterAStopWaitsForTheEndedLoopAndThenDelivers) {
    // Off and on quickly: the new start comes while the old loop is still in a callback.
    isolated([] {
        ASSERT_TRUE(initHandoff());
        Journal journal;
        Gate finish;
        LoopThread old(journal, "old", [&](unsigned char) { finish.pass(); });
        std::thread f = producer(journal, 'F');
        expectSoon(journal, "old got F");
        stopHandoff();
        LoopThread fresh(journal, "fresh");
        finish.open();
        expectSoon(journal, "return F 1");
        f.join();
        old.join();
        EXPECT_GE(journal.index("old ended stopped"), 0);
        std::thread g = producer(journal, 'G', true);
        expectSoon(journal, "return G 1");
        g.join();
        EXPECT_GE(journal.index("fresh got G"), 0);
        EXPECT_EQ(journal.index("old got G"), -1);
        stopHandoff();
        fresh.join();
        EXPECT_GE(journal.index("fresh ended stopped"), 0);
    });
}

TEST(EventHandoff, AStopWhileAStartWaitsForTheEndedLoopEndsThatStart) {
    // Off, on and off again quickly: alerts are off.
    isolated([] {
        ASSERT_TRUE(initHandoff());
        Journal journal;
        Gate finish;
        LoopThread old(journal, "old", [&](unsigned char) { finish.pass(); });
        std::thread h = producer(journal, 'H');
        expectSoon(journal, "old got H");
        stopHandoff();
        LoopThread waiting(journal, "waiting");
        // Whether a stop comes before that start has reached the library or while it waits there
        // for the old loop, it ends that start.
        for (;;) {
            stopHandoff();
            std::this_thread::yield();
            if (journal.index("waiting ended stoppedBeforeStart") >= 0) break;
        }
        finish.open();
        h.join();
        old.join();
        waiting.join();
        EXPECT_GE(journal.index("return H 1"), 0);
        // Alerts are off: a record is not taken.
        Record i('I');
        EXPECT_EQ(ListenerCallBack(i.get()), 0);
    });
}

TEST(EventHandoff, AStartFromInsideTheCallbackIsRefusedAndTheLoopGoesOn) {
    isolated([] {
        ASSERT_TRUE(initHandoff());
        Journal journal;
        LoopThread loop(journal, "loop", [&](unsigned char) {
            DeliveryLoopEnd nested = runDeliveryLoop([](const unsigned char*) {});
            journal.add("nested ended " + LoopThread::endName(nested));
        });
        std::thread j = producer(journal, 'J');
        expectSoon(journal, "return J 1");
        j.join();
        EXPECT_GE(journal.index("nested ended calledFromCallback"), 0);
        std::thread k = producer(journal, 'K');
        expectSoon(journal, "return K 1");
        k.join();
        stopHandoff();
        loop.join();
    });
}

TEST(EventHandoff, ARecordThatCannotBeCopiedIsNotDelivered) {
    // The Java array could not be opened: pluginCallback is not called, and the producer hears
    // that its record was not delivered.
    isolated([] {
        ASSERT_TRUE(initHandoff());
        Journal journal;
        LoopThread loop(journal, "loop", {}, [](unsigned char tag) { return tag != 'L'; });
        std::thread l = producer(journal, 'L');
        expectSoon(journal, "return L 0");
        l.join();
        std::thread m = producer(journal, 'M');
        expectSoon(journal, "return M 1");
        m.join();
        stopHandoff();
        loop.join();
        EXPECT_EQ(journal.index("loop got L"), -1);
        EXPECT_GE(journal.index("loop got M"), 0);
    });
}

TEST(EventHandoff, AListenerCallFromInsideTheCallbackReleasesTheProducerAndTheLoopGoesOn) {
    // pluginCallback stops the listener, which waits for the listener's threads: the one whose
    // record is being delivered must return first, and records that come meanwhile are not taken.
    isolated([] {
        ASSERT_TRUE(initHandoff());
        Journal journal;
        std::thread waiting;
        LoopThread loop(journal, "loop", [&](unsigned char tag) {
            if (tag != 'N') return;
            {
                CallbackReentry reentry;
                expectSoon(journal, "return N 1");
                // Published while the loop is away: it waits, until the listener stops.
                waiting = producer(journal, 'O');
                dropRecordsWithoutLoop(true);
                expectSoon(journal, "return O 0");
                Record p('P');
                EXPECT_EQ(ListenerCallBack(p.get()), 0);
                dropRecordsWithoutLoop(false);
            }
            journal.add("callback returns");
        });
        std::thread n = producer(journal, 'N');
        expectSoon(journal, "callback returns");
        n.join();
        waiting.join();
        std::thread q = producer(journal, 'Q');
        expectSoon(journal, "return Q 1");
        q.join();
        stopHandoff();
        loop.join();
        EXPECT_EQ(journal.index("loop got O"), -1);
        EXPECT_GE(journal.index("loop got Q"), 0);
        // Outside a callback the scope does nothing.
        CallbackReentry outside;
    });
}

TEST(EventHandoff, ProducersWithoutATakerAreReleasedWithoutDelivery) {
    isolated([] {
        Record record('N');
        // Before initCIMPlugin there are no semaphores to wait on.
        EXPECT_EQ(ListenerCallBack(record.get()), 0);
        ASSERT_TRUE(initHandoff());
        // Published while no loop runs, then stopped: no loop will take it.
        std::atomic<int> rc{-1};
        std::atomic<bool> returned{false};
        std::thread producer([&] {
            rc = ListenerCallBack(record.get());
            returned = true;
        });
        waitUntilPublished();
        EXPECT_FALSE(returned.load());
        stopHandoff();
        joinReleased(producer, returned, "stop after the record was published");
        EXPECT_EQ(rc.load(), 0);
        int calls = 0;
        runDeliveryLoop([&](const unsigned char*) { ++calls; });
        EXPECT_EQ(calls, 0);
    });
}

TEST(EventHandoff, WhileTheListenerStopsRecordsWithoutALoopAreDropped) {
    isolated([] {
        ASSERT_TRUE(initHandoff());
        Record first('A'), second('B'), third('C');
        // No loop has started: this producer publishes and waits until the listener's stop drops
        // its record.
        std::atomic<int> rc{-1};
        std::atomic<bool> returned{false};
        std::thread producer([&] {
            rc = ListenerCallBack(first.get());
            returned = true;
        });
        waitUntilPublished();
        EXPECT_FALSE(returned.load());
        dropRecordsWithoutLoop(true);
        joinReleased(producer, returned, "listener stop after the record was published");
        EXPECT_EQ(rc.load(), 0);
        // While the listener stops, a new record is dropped before it is published.
        EXPECT_EQ(ListenerCallBack(second.get()), 0);
        dropRecordsWithoutLoop(false);
        // Once the listener has stopped, records wait for a loop again and are delivered.
        std::vector<unsigned char> delivered;
        std::thread loop(
            [&] { runDeliveryLoop([&](const unsigned char* r) { delivered.push_back(r[0]); }); });
        EXPECT_EQ(ListenerCallBack(third.get()), 1);
        stopHandoff();
        loop.join();
        EXPECT_EQ(delivered, std::vector<unsigned char>{'C'});
    });
}

TEST(EventHandoff, SignalsDoNotCountAsDeliveries) {
    isolated([] {
        struct sigaction action {};
        action.sa_handler = onSignal;  // no SA_RESTART: sem_wait fails with EINTR
        sigaction(SIGUSR1, &action, nullptr);
        ASSERT_TRUE(initHandoff());
        Gate inDelivery, finish;
        std::atomic<bool> delivered{false};
        std::atomic<pid_t> loopId{0}, producerId{0};
        std::thread loop([&] {
            loopId = threadId();
            runDeliveryLoop([&](const unsigned char*) {
                inDelivery.open();
                finish.pass();
                delivered = true;
            });
        });
        std::atomic<int> rc{-1};
        Record record('I');
        std::thread producer([&] {
            producerId = threadId();
            rc = ListenerCallBack(record.get());
        });
        inDelivery.pass();
        // The producer waits for its record: interrupt its wait a few times.
        interruptWaits(producerId, producer.native_handle());
        EXPECT_EQ(rc.load(), -1);
        finish.open();
        producer.join();
        EXPECT_TRUE(delivered);
        EXPECT_EQ(rc.load(), 1);
        // And the loop, waiting for the next record.
        interruptWaits(loopId, loop.native_handle());
        Record second('J');
        EXPECT_EQ(ListenerCallBack(second.get()), 1);
        stopHandoff();
        loop.join();
    });
}

}  // namespace
