// SPDX-License-Identifier: Apache-2.0
// A good alert's latency at the listener (port 5990) while other senders load it with the largest
// requests it takes: 16 connections each sending, one after another, 1 MiB export requests of an
// indication with 26,000 properties. The peer measured in the same run is the same latency with no
// such load. The latency is from sending a whole alert request to reading its whole answer, which
// the listener sends after the consumer has taken the indication.
// Needs port 5990: run it through bench/listener/latency.sh (a network namespace).
// Then good alerts on new connections while more slow senders than the listener has slots (80
// connections that send a request head and then a body byte a second) hold every slot, against
// the same alerts with no slow sender.
// Usage: bench_listener_latency [--samples N] [--connections K] [--properties P] [--slow S]
// Exit status 0 when every alert and every load request was answered 200, 1 otherwise.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cim/CIMListener.h"
#include "cim/limits.h"
#include "exportTraffic.h"

namespace {

constexpr unsigned short PORT = 5990;
using Clock = std::chrono::steady_clock;

class CountingConsumer : public cim::CIMIndicationConsumer {
  public:
    void consumeIndication(const cim::OperationContext&, const cim::String&,
                           const cim::CIMInstance&) override {
        ++count;
    }
    std::atomic<std::uint64_t> count{0};
};

// An export request of one indication with `properties` null uint8 properties besides the
// alert's own, within the listener's body cap.
std::string loadRequest(unsigned properties) {
    std::string body = exporttest::alertBody(0, "QORVEX_LoadIndication");
    std::string extra;
    extra.reserve(static_cast<std::size_t>(properties) * 40);
    for (unsigned i = 0; i < properties; ++i) {
        extra += "<PROPERTY NAME=\"p" + std::to_string(i) + "\" TYPE=\"uint8\"/>";
    }
    body.insert(body.find("</INSTANCE>"), extra);
    return exporttest::exportRequest(body);
}

struct Latencies {
    std::vector<double> ms;
    unsigned failed = 0;
    double at(double q) const {
        if (ms.empty()) return 0;
        std::size_t i = static_cast<std::size_t>(q * static_cast<double>(ms.size() - 1) + 0.5);
        return ms[std::min(i, ms.size() - 1)];
    }
};

// `samples` good alerts, one after another on one kept-alive connection.
Latencies measureAlerts(unsigned samples, std::uint32_t firstSeq) {
    Latencies l;
    exporttest::ExportConnection connection(PORT);
    for (unsigned i = 0; i < samples; ++i) {
        std::string request = exporttest::exportRequest(exporttest::alertBody(firstSeq + i));
        auto start = Clock::now();
        exporttest::Answer answer = connection.send(request);
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (answer.status == 200 && answer.body.find("<ERROR") == std::string::npos) {
            l.ms.push_back(ms);
        } else {
            ++l.failed;
        }
        // Alerts come one at a time, not back to back.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::sort(l.ms.begin(), l.ms.end());
    return l;
}

void print(const char* name, const Latencies& l) {
    std::printf("%-40s %4zu ok %3u failed   median %9.3f ms   p90 %9.3f ms   p99 %9.3f ms   max %9.3f ms\n",
                name, l.ms.size(), l.failed, l.at(0.5), l.at(0.9), l.at(0.99),
                l.ms.empty() ? 0 : l.ms.back());
}

// Connections that each send an export request's head and then one byte of its body a second,
// opening a new connection whenever the listener closes theirs, while this object lives.
class SlowSenders {
  public:
    explicit SlowSenders(unsigned count) : _fds(count, -1) {
        for (int& fd : _fds) fd = open();
        _thread = std::thread([this] { run(); });
    }
    ~SlowSenders() {
        _stop = true;
        _thread.join();
        for (int fd : _fds) {
            if (fd >= 0) ::close(fd);
        }
    }
    std::uint64_t reopened() const { return _reopened; }

  private:
    static int open() {
        int fd = exporttest::connectLoopback(PORT);
        if (fd < 0) return -1;
        const std::string head =
            "POST /cimom HTTP/1.1\r\nHost: 127.0.0.1:5990\r\nContent-Type: application/xml; "
            "charset=\"utf-8\"\r\n"
            "CIMExport: MethodRequest\r\nCIMExportMethod: ExportIndication\r\nContent-Length: 100000\r\n\r\n";
        if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    void run() {
        while (!_stop) {
            for (int& fd : _fds) {
                char c;
                // Closed by the listener (or never opened): a new one takes its place.
                if (fd < 0 || ::recv(fd, &c, 1, MSG_DONTWAIT) == 0 || ::send(fd, "x", 1, MSG_NOSIGNAL) != 1) {
                    if (fd >= 0) ::close(fd);
                    fd = open();
                    ++_reopened;
                }
            }
            for (int i = 0; i < 10 && !_stop; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    std::vector<int> _fds;
    std::atomic<bool> _stop{false};
    std::atomic<std::uint64_t> _reopened{0};
    std::thread _thread;
};

// `count` good alerts, 100 ms apart, each on a new connection as a sender that was refused would.
Latencies alertsOnNewConnections(unsigned count, std::uint32_t firstSeq) {
    Latencies l;
    for (unsigned i = 0; i < count; ++i) {
        exporttest::ExportConnection connection(PORT);
        auto start = Clock::now();
        exporttest::Answer answer =
            connection.send(exporttest::exportRequest(exporttest::alertBody(firstSeq + i)));
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (answer.status == 200 && answer.body.find("<ERROR") == std::string::npos) {
            l.ms.push_back(ms);
        } else {
            ++l.failed;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::sort(l.ms.begin(), l.ms.end());
    return l;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned samples = 200, connections = 16, properties = 26000, slow = 80;
    for (int i = 1; i + 1 < argc; i += 2) {
        unsigned value = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
        if (std::strcmp(argv[i], "--samples") == 0) samples = value;
        if (std::strcmp(argv[i], "--connections") == 0) connections = value;
        if (std::strcmp(argv[i], "--properties") == 0) properties = value;
        if (std::strcmp(argv[i], "--slow") == 0) slow = value;
    }
    const std::string load = loadRequest(properties);
    const std::size_t loadBody = load.size() - (load.find("\r\n\r\n") + 4);
    std::printf("load: %u connections, requests of %u properties, body %zu bytes (cap %zu)\n", connections,
                properties, loadBody, cim::MAX_EXPORT_BODY);

    CountingConsumer consumer;
    cim::CIMListener listener(PORT, nullptr);
    listener.addConsumer(&consumer);
    listener.start();
    bool good = true;

    // Warm-up, then the peer: no load.
    measureAlerts(50, 1);
    Latencies quiet = measureAlerts(samples, 1000);
    print("good alert, no load", quiet);

    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> loadOk{0}, loadFailed{0};
    std::atomic<unsigned> loading{0};
    std::vector<std::thread> senders;
    auto loadStart = Clock::now();
    for (unsigned c = 0; c < connections; ++c) {
        senders.emplace_back([&] {
            exporttest::ExportConnection connection(PORT);
            bool first = true;
            while (!stop) {
                exporttest::Answer answer = connection.send(load);
                (answer.status == 200 && answer.body.find("<ERROR") == std::string::npos ? loadOk
                                                                                         : loadFailed)++;
                if (first) {
                    first = false;
                    ++loading;
                }
            }
        });
    }
    // Measured once every load connection has had a request answered, so that all of them load it.
    while (loading < connections && Clock::now() - loadStart < std::chrono::seconds(120)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto measureStart = Clock::now();
    const std::uint64_t loadBefore = loadOk;
    Latencies loaded = measureAlerts(samples, 10000);
    const double measureSeconds = std::chrono::duration<double>(Clock::now() - measureStart).count();
    const std::uint64_t loadDuring = loadOk - loadBefore;
    stop = true;
    for (auto& t : senders) t.join();
    print("good alert, under load", loaded);

    // Slow senders in every slot (more of them than slots): good alerts on new connections, against
    // the same alerts with no slow sender.
    Latencies alone = alertsOnNewConnections(50, 20000);
    print("alert on a new connection, alone", alone);
    Latencies crowded;
    std::uint64_t reopened = 0;
    {
        SlowSenders senders(slow);
        // Every slot taken before the first alert.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        crowded = alertsOnNewConnections(50, 30000);
        reopened = senders.reopened();
    }
    listener.stop();
    char name[64];
    std::snprintf(name, sizeof name, "the same, %u slow senders", slow);
    print(name, crowded);
    std::printf("slow senders' connections closed by the listener and opened again: %llu\n",
                static_cast<unsigned long long>(reopened));
    std::printf("load requests answered during the measurement: %llu (%.1f /s), load failures: %llu\n",
                static_cast<unsigned long long>(loadDuring), loadDuring / measureSeconds,
                static_cast<unsigned long long>(loadFailed.load()));
    if (quiet.at(0.5) > 0) {
        std::printf("ratio under load / no load: median %.1fx, p90 %.1fx, p99 %.1fx\n",
                    loaded.at(0.5) / quiet.at(0.5), loaded.at(0.9) / quiet.at(0.9),
                    loaded.at(0.99) / quiet.at(0.99));
    }
    good = quiet.failed == 0 && loaded.failed == 0 && loadFailed == 0 && loadOk > 0 && alone.failed == 0 &&
           crowded.failed == 0;
    std::printf("%s\n", good ? "all answered 200" : "FAILED: some requests were not answered 200");
    return good ? 0 : 1;
}
