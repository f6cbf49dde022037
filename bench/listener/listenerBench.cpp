// SPDX-License-Identifier: Apache-2.0
// The alert path under load, in one process: bursts of alert indications from several persistent
// connections to the listener on port 5990, through CIMListener -> KivoIndicationConsumer ->
// processIndication -> ListenerCallBack -> the hand-off's delivery loop, with a C++ thread standing
// in for the Java callback thread. The peer measured in the same run is the same CIMListener with a
// consumer that drops every indication (HTTP and XML cost alone).
// Checks that every indication is delivered exactly once (sequence numbers), that the burst leaves
// memory flat, and that a stream of malformed requests and, from half-way, idle connections during
// a burst take nothing from it. Needs port 5990: run it through bench/listener/run.sh (a network namespace).
// Exit status 0 when every check held, 1 otherwise.
// With --mode drop or --mode send it is one half of the run through the JVM (run.sh --jvm): the
// drop-only peer alone, or the sender alone, without warm-up (with --noise, idle connections and
// malformed requests during the burst) for a listener in another process.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cim/CIMListener.h"
#include "cim/http/TrustStore.h"
#include "exportTraffic.h"
#include "handoff/eventHandoff.h"
#include "listener/KivoListener.h"
#include "listener/ManagedSenders.h"
#include "listener/ov.h"

namespace {

constexpr unsigned short PORT = 5990;

FILE* gOut = stdout;  // results; standard output itself carries the library's log lines
bool gAllGood = true;

void check(bool ok, const std::string& what) {
    std::fprintf(gOut, "  %-58s %s\n", what.c_str(), ok ? "ok" : "FAILED");
    if (!ok) gAllGood = false;
}

long rssKiB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Samples the resident set size while it lives; reports the largest value seen.
class RssSampler {
  public:
    RssSampler()
        : _max(rssKiB()), _thread([this] {
              while (!_stop) {
                  long now = rssKiB();
                  if (now > _max) _max = now;
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
              }
          }) {}
    ~RssSampler() { stop(); }
    long stop() {
        if (!_stop.exchange(true)) _thread.join();
        return _max;
    }

  private:
    std::atomic<bool> _stop{false};
    std::atomic<long> _max;
    std::thread _thread;
};

class DropConsumer : public cim::CIMIndicationConsumer {
  public:
    void consumeIndication(const cim::OperationContext&, const cim::String&,
                           const cim::CIMInstance&) override {
        ++count;
    }
    std::atomic<std::uint64_t> count{0};
};

// What the delivery loop saw: one counter per sequence number of the current burst.
struct Deliveries {
    std::vector<std::uint32_t> seen;
    std::atomic<std::uint64_t> total{0};
    std::atomic<std::uint64_t> outOfRange{0};
    std::atomic<std::uint64_t> badContent{0};

    void reset(std::uint32_t count) {
        seen.assign(static_cast<std::size_t>(count) + 1, 0);
        total = 0;
        outOfRange = 0;
        badContent = 0;
    }
    void deliver(const unsigned char* record) {
        U32 seq, code;
        std::memcpy(&seq, record + 68, sizeof seq);
        std::memcpy(&code, record + 76, sizeof code);
        if (seq < seen.size()) {
            ++seen[seq];
        } else {
            ++outOfRange;
        }
        if (code != 113 || std::strcmp(reinterpret_cast<const char*>(record), "127.0.0.1_127.0.0.1") != 0) {
            ++badContent;
        }
        total.fetch_add(1, std::memory_order_release);
    }
    // Sequence numbers 1..count each seen exactly once.
    bool exactlyOnce(std::uint32_t count, std::uint64_t& missing, std::uint64_t& duplicated) const {
        missing = duplicated = 0;
        for (std::uint32_t seq = 1; seq <= count; ++seq) {
            if (seen[seq] == 0) ++missing;
            if (seen[seq] > 1) duplicated += seen[seq] - 1;
        }
        return missing == 0 && duplicated == 0 && seen[0] == 0 && outOfRange == 0;
    }
};

struct Measured {
    exporttest::BurstResult burst;
    long rssBefore = 0, rssMax = 0, rssAfter = 0;
    double rate() const { return burst.seconds > 0 ? burst.ok / burst.seconds : 0; }
};

Measured measure(const std::vector<std::string>& requests, unsigned connections) {
    Measured m;
    m.rssBefore = rssKiB();
    RssSampler sampler;
    m.burst = exporttest::runBurst(PORT, requests, connections);
    m.rssMax = sampler.stop();
    m.rssAfter = rssKiB();
    return m;
}

void print(const char* name, const Measured& m) {
    std::fprintf(gOut, "%-34s %8llu ok %6llu failed %8.3f s %9.0f /s   RSS KiB %ld -> max %ld -> %ld\n", name,
                 static_cast<unsigned long long>(m.burst.ok), static_cast<unsigned long long>(m.burst.failed),
                 m.burst.seconds, m.rate(), m.rssBefore, m.rssMax, m.rssAfter);
}

void checkDelivery(const Deliveries& d, std::uint32_t count, const Measured& m) {
    std::uint64_t missing, duplicated;
    bool once = d.exactlyOnce(count, missing, duplicated);
    check(m.burst.ok == count && m.burst.failed == 0, "every request answered 200 without a CIM error");
    check(d.total.load(std::memory_order_acquire) == count,
          "delivered " + std::to_string(d.total.load()) + " of " + std::to_string(count));
    check(once, "each sequence number once (missing " + std::to_string(missing) + ", duplicated " +
                    std::to_string(duplicated) + ")");
    check(d.badContent == 0, "record fields as sent (" + std::to_string(d.badContent.load()) + " differ)");
}

Measured dropOnly(const std::vector<std::string>& warm, const std::vector<std::string>& requests,
                  unsigned connections, const char* name) {
    DropConsumer consumer;
    cim::CIMListener listener(PORT, nullptr);
    listener.addConsumer(&consumer);
    listener.start();
    exporttest::runBurst(PORT, warm, connections);
    consumer.count = 0;
    Measured m = measure(requests, connections);
    listener.stop();
    print(name, m);
    check(consumer.count == requests.size() - 1,
          "drop consumer saw " + std::to_string(consumer.count.load()));
    return m;
}

struct Noise {
    unsigned idleOpened = 0, idleClosed = 0;
    std::uint64_t malformedSent = 0, malformedAnswered = 0;
};

// The burst with noise: once 1000 answers have come back, a stream of malformed requests, each on
// a connection of its own; from half-way through the burst, `idle` idle connections as well. Both
// last until the burst ends.
Measured noisyBurst(const std::vector<std::string>& requests, unsigned connections, unsigned idle,
                    Noise& noise) {
    Measured m;
    m.rssBefore = rssKiB();
    RssSampler sampler;
    std::atomic<std::uint64_t> answered{0};
    const std::uint64_t count = requests.size() - 1;
    auto waitFor = [&](std::uint64_t n) {
        while (answered.load() < std::min(n, count))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    std::thread burst([&] { m.burst = exporttest::runBurst(PORT, requests, connections, &answered); });
    waitFor(1000);
    {
        exporttest::MalformedStream malformed(PORT);
        waitFor(count / 2);
        exporttest::IdleConnections idlers(PORT, idle);
        burst.join();
        noise.idleOpened = idlers.opened();
        noise.idleClosed = idlers.closedByPeer();
        noise.malformedSent = malformed.sent();
        noise.malformedAnswered = malformed.answered();
    }
    m.rssMax = sampler.stop();
    m.rssAfter = rssKiB();
    return m;
}

void printNoise(const Noise& noise) {
    std::fprintf(gOut, "  idle connections: %u opened, %u closed by the listener (evicted at the connection cap)\n",
                 noise.idleOpened, noise.idleClosed);
    std::fprintf(gOut, "  malformed requests: %llu sent, %llu answered with an HTTP status\n",
                 static_cast<unsigned long long>(noise.malformedSent),
                 static_cast<unsigned long long>(noise.malformedAnswered));
}

// One line that run.sh and the JVM driver read: "rate NAME OK FAILED SECONDS PER_SECOND".
// KivoIndicationConsumer without its sender check: the peer that shows what the check costs.
class UncheckedConsumer : public cim::CIMIndicationConsumer {
  public:
    void consumeIndication(const cim::OperationContext&, const cim::String&,
                           const cim::CIMInstance& indication) override {
        if (cim::String::equalNoCase(indication.getClassName().getString(), "QORVEX_AlertIndication")) {
            processIndication(indication);
        }
    }
};

// The sender check's cost: bursts through KivoListener (which checks every sender against the
// managed hosts) and through the same listener and hand-off with UncheckedConsumer, rounds
// alternating; prints each round's ratio, the median rate of each and the ratio of the medians.
// KivoListener runs on entry and exit.
void senderCheckCost(const std::vector<std::string>& warm, const std::vector<std::string>& requests,
                     unsigned connections, Deliveries& deliveries) {
    const auto count = static_cast<std::uint32_t>(requests.size() - 1);
    constexpr int ROUNDS = 5;
    std::vector<double> checked, unchecked;
    std::string ratios;
    for (int round = 0; round < ROUNDS; ++round) {
        deliveries.reset(count);
        Measured with = measure(requests, connections);
        checkDelivery(deliveries, count, with);
        checked.push_back(with.rate());
        KivoListener::stop();
        {
            UncheckedConsumer consumer;
            cim::CIMListener listener(PORT, nullptr);
            listener.addConsumer(&consumer);
            listener.start();
            deliveries.reset(2000);
            exporttest::runBurst(PORT, warm, connections);
            deliveries.reset(count);
            Measured without = measure(requests, connections);
            checkDelivery(deliveries, count, without);
            unchecked.push_back(without.rate());
            listener.stop();
        }
        KivoListener::start();
        deliveries.reset(2000);
        exporttest::runBurst(PORT, warm, connections);
        char text[16];
        std::snprintf(text, sizeof text, " %.3f", checked.back() / unchecked.back());
        ratios += text;
    }
    std::sort(checked.begin(), checked.end());
    std::sort(unchecked.begin(), unchecked.end());
    std::fprintf(gOut, "sender check: ratio with/without by round%s\n", ratios.c_str());
    // The check alone, as an accepted alert makes it (the listener's files in this directory).
    ManagedSenders senders(cim::http::KNOWN_SERVERS_FILE, ALERT_SENDERS_FILE);
    senders.load();
    constexpr int CALLS = 1000000;
    int accepted = 0;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < CALLS; ++i) accepted += senders.check("127.0.0.1") == ManagedSenders::Verdict::accepted ? 1 : 0;
    double ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / CALLS;
    check(accepted == CALLS, "the benchmark's sender is accepted");
    std::fprintf(gOut,
                 "sender check alone: %.0f ns a call, %.2f%% of an alert's time on this path (%.1f us)\n", ns,
                 100 * ns / (1e9 / unchecked[ROUNDS / 2]), 1e6 / unchecked[ROUNDS / 2]);
    std::fprintf(gOut, "sender check: %.0f /s with it, %.0f /s without (medians of %d rounds), ratio %.3f\n",
                 checked[ROUNDS / 2], unchecked[ROUNDS / 2], ROUNDS,
                 checked[ROUNDS / 2] / unchecked[ROUNDS / 2]);
}

void printRate(const char* name, const Measured& m) {
    std::fprintf(gOut, "rate %s %llu %llu %.6f %.1f\n", name, static_cast<unsigned long long>(m.burst.ok),
                 static_cast<unsigned long long>(m.burst.failed), m.burst.seconds, m.rate());
}

}  // namespace

int main(int argc, char** argv) {
    std::uint32_t count = 100000;
    unsigned connections = 8;
    unsigned idle = 200;
    std::string mode = "all";
    bool noise = false;
    const char* log = "/dev/null";
    for (int k = 1; k < argc; ++k) {
        std::string option = argv[k];
        bool hasValue = k + 1 < argc;
        if (option == "--noise")
            noise = true;
        else if (option == "--count" && hasValue)
            count = static_cast<std::uint32_t>(std::strtoul(argv[++k], nullptr, 10));
        else if (option == "--connections" && hasValue)
            connections = static_cast<unsigned>(std::atoi(argv[++k]));
        else if (option == "--idle" && hasValue)
            idle = static_cast<unsigned>(std::atoi(argv[++k]));
        else if (option == "--log" && hasValue)
            log = argv[++k];
        else if (option == "--mode" && hasValue)
            mode = argv[++k];
        else {
            std::fprintf(
                stderr,
                "usage: %s [--mode all|drop|send] [--noise] [--count N] [--connections K] [--idle N] "
                "[--log FILE]\n",
                argv[0]);
            return 2;
        }
    }
    if (count == 0 || connections == 0 || (mode != "all" && mode != "drop" && mode != "send")) {
        std::fprintf(stderr, "--count and --connections must be positive; --mode all, drop or send\n");
        return 2;
    }
    // The library writes two lines per indication to standard output, as it does in the console;
    // they go to the log file and the results to what standard output was.
    gOut = fdopen(dup(STDOUT_FILENO), "w");
    int logFd = open(log, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (gOut == nullptr || logFd < 0 || dup2(logFd, STDOUT_FILENO) < 0) {
        std::perror("log");
        return 2;
    }
    close(logFd);
    setvbuf(gOut, nullptr, _IOLBF, 0);

    const std::vector<std::string> warm = exporttest::alertRequests(2000);
    const std::vector<std::string> requests = exporttest::alertRequests(count);

    if (mode == "drop") {
        printRate("drop", dropOnly(warm, requests, connections, "drop-only"));
        return gAllGood ? 0 : 1;
    }
    if (mode == "send") {
        // No warm-up here: the listener's owner warms it with a burst of its own, so that it can
        // tell the measured burst's sequence numbers apart.
        Noise n;
        Measured m = noise ? noisyBurst(requests, connections, idle, n) : measure(requests, connections);
        print(noise ? "sent with idle + malformed" : "sent", m);
        if (noise) printNoise(n);
        check(m.burst.ok == count && m.burst.failed == 0, "every request answered 200 without a CIM error");
        printRate(noise ? "send-noisy" : "send", m);
        return gAllGood ? 0 : 1;
    }

    std::fprintf(gOut, "listener bench: %u indications over %u connections, library log to %s\n", count,
                 connections, log);
    Measured drop1 = dropOnly(warm, requests, connections, "drop-only (before)");

    Deliveries deliveries;
    deliveries.reset(2000);
    if (!initHandoff()) {
        std::fprintf(gOut, "the hand-off's semaphores could not be initialised\n");
        return 1;
    }
    std::thread loop([&] { runDeliveryLoop([&](const unsigned char* r) { deliveries.deliver(r); }); });
    KivoListener::start();
    exporttest::runBurst(PORT, warm, connections);

    deliveries.reset(count);
    Measured full = measure(requests, connections);
    print("end to end (C++ delivery loop)", full);
    checkDelivery(deliveries, count, full);

    deliveries.reset(count);
    Noise n;
    Measured noisy = noisyBurst(requests, connections, idle, n);
    print("end to end with idle + malformed", noisy);
    printNoise(n);
    checkDelivery(deliveries, count, noisy);

    // Idle connections that come first: do senders that connect afterwards still get through?
    {
        const std::uint32_t probeCount = std::min<std::uint32_t>(1000, count);
        deliveries.reset(probeCount);
        exporttest::IdleConnections idlers(PORT, idle);
        std::vector<std::string> probe(requests.begin(), requests.begin() + probeCount + 1);
        exporttest::BurstResult r = exporttest::runBurst(PORT, probe, connections);
        std::fprintf(
            gOut, "idle connections first (%u held): %llu of %llu delivered afterwards by new senders\n",
            idlers.opened() - idlers.closedByPeer(), static_cast<unsigned long long>(deliveries.total.load()),
            static_cast<unsigned long long>(r.sent));
    }

    senderCheckCost(warm, requests, connections, deliveries);

    KivoListener::stop();
    Measured drop2 = dropOnly(warm, requests, connections, "drop-only (after)");
    stopHandoff();
    loop.join();

    double dropRate = (drop1.rate() + drop2.rate()) / 2;
    std::fprintf(gOut, "ratio end to end / drop-only: %.2f (with noise: %.2f)\n", full.rate() / dropRate,
                 noisy.rate() / dropRate);
    check(full.rate() >= 10000, "end to end at least 10,000 indications per second");
    check(full.rate() >= dropRate / 2, "end to end at least half the drop-only rate");
    // Flat memory: the second full burst ends where the first did, within 8 MiB, and no burst grows
    // the process by more than 32 MiB while it runs.
    check(noisy.rssAfter - full.rssAfter < 8 * 1024 && full.rssMax - full.rssBefore < 32 * 1024 &&
              noisy.rssMax - noisy.rssBefore < 32 * 1024,
          "memory flat across the bursts");
    std::fprintf(gOut, "%s\n", gAllGood ? "all checks held" : "SOME CHECKS FAILED");
    return gAllGood ? 0 : 1;
}
