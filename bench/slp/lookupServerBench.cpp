// SPDX-License-Identifier: Apache-2.0
// The lookup for one server (the login's namespace probe) against a bare program doing only the
// unavoidable work: one SrvRqst/SrvRply and one AttrRqst/AttrRply exchange by unicast UDP with
// the host's agent. Both run against the same simulated hosts (server.sh starts them in a network
// namespace of its own), interleaved, and the medians are compared.
// Usage: bench_slp_server ROUNDS, or bench_slp_server --loss LOOKUPS (loss.sh)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "cim/CIMServerDiscovery.h"
#include "cim/slp/SlpUserAgent.h"
#include "cim/slp/slpMessage.h"

namespace {

using Clock = std::chrono::steady_clock;

// The hosts of bench/slp/hosts.json.
struct Case {
    const char* label;
    const char* address;
    const char* hostPort;
    const char* namePort;
    bool expectFound;
    bool slow;  // ends by the multicast's wait: fewer rounds
};
const Case CASES[] = {
    {"listed by address", "127.0.0.2", "127.0.0.2:5989", "esx-2:5989", true, false},
    {"listed by name only", "127.0.0.3", "127.0.0.3:5989", "esx-3:5989", true, false},
    {"multicast does not reach it", "127.0.0.4", "127.0.0.4:5989", "esx-4:5989", true, false},
    {"no SLP agent", "127.0.0.5", "127.0.0.5:5989", "esx-5:5989", false, true},
};

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void settle() {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Sends `request` and reads one datagram, within two seconds.
bool exchange(int fd, const std::vector<std::uint8_t>& request, std::array<std::uint8_t, 65536>& buffer,
              std::size_t& got) {
    if (::send(fd, request.data(), request.size(), 0) < 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) return false;
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) return false;
    got = static_cast<std::size_t>(n);
    return true;
}

// The bare exchange: false when the host has no agent (port unreachable) or does not answer.
bool bare(const char* address, std::uint16_t xid) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(cim::slp::SLP_PORT);
    ::inet_pton(AF_INET, address, &to.sin_addr);
    bool ok = false;
    static std::array<std::uint8_t, 65536> buffer;
    std::size_t got = 0;
    std::string why;
    cim::slp::SrvRplyMessage services;
    cim::slp::AttrRplyMessage attributes;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
        exchange(fd, cim::slp::encodeSrvRqst(xid, false, "", "service:wbem", "DEFAULT", "", ""), buffer,
                 got) &&
        cim::slp::decodeSrvRply(std::span<const std::uint8_t>(buffer.data(), got), xid, services, why) ==
            cim::slp::DecodeStatus::Ok &&
        !services.urls.empty()) {
        const auto next = static_cast<std::uint16_t>(xid + 1);
        ok = exchange(fd, cim::slp::encodeAttrRqst(next, false, "", services.urls[0], "DEFAULT", "", ""),
                      buffer, got) &&
             cim::slp::decodeAttrRply(std::span<const std::uint8_t>(buffer.data(), got), next, attributes,
                                      why) == cim::slp::DecodeStatus::Ok &&
             !attributes.attrList.empty();
    }
    ::close(fd);
    return ok;
}

// Whether a lookup's result holds the server that case `c` looks for, with its attributes.
bool holds(const cim::Array<cim::CIMServerDescription>& found, const Case& c) {
    for (const auto& d : found) {
        for (const auto& a : d.getAttributes()) {
            if (cim::urlTemplateNames(a.getTag(), cim::String(c.hostPort)) ||
                cim::urlTemplateNames(a.getTag(), cim::String(c.namePort))) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

// Under loss (loss.sh drops SLP datagrams at random): how many lookups find the server at
// 127.0.0.2:5989 with its attributes, the lookup for one server and the lookup of every server,
// and how long they take.
int underLoss(int lookups) {
    const cim::SLPClientOptions options;
    for (bool one : {true, false}) {
        int found = 0;
        std::vector<double> wall;
        for (int i = 0; i < lookups; ++i) {
            auto t0 = Clock::now();
            cim::Array<cim::CIMServerDescription> result =
                one ? cim::SlpUserAgent(options).lookupServer(cim::SLPServerTarget{"127.0.0.2:5989", ""})
                    : cim::SlpUserAgent(options).lookup();
            wall.push_back(seconds(Clock::now() - t0));
            if (holds(result, CASES[0])) ++found;
        }
        std::sort(wall.begin(), wall.end());
        std::printf("%-32s found %d of %d; wall median %.2f s, worst %.2f s\n",
                    one ? "lookup for the one server" : "lookup of every server", found, lookups,
                    wall[wall.size() / 2], wall.back());
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc > 2 && std::string(argv[1]) == "--loss") return underLoss(std::max(1, std::atoi(argv[2])));
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 50;
    const cim::SLPClientOptions options;  // the defaults a login without a configuration uses
    bool ok = true;
    std::printf("%-28s %6s %10s %10s %7s %13s %13s %7s\n", "host", "rounds", "lookup ms", "bare ms", "ratio",
                "lookup cpu ms", "bare cpu ms", "ratio");
    std::uint16_t xid = 1000;
    for (const Case& c : CASES) {
        const int n = c.slow ? std::max(1, rounds / 10) : rounds;
        std::vector<double> ours;
        std::vector<double> peer;
        std::vector<double> oursCpu;
        std::vector<double> peerCpu;
        std::vector<double> multicastWait;
        for (int i = 0; i < n; ++i) {
            // Each starts with the simulator idle: what the other left it to answer (a late
            // multicast reply, another host's attributes) is not counted against the next.
            settle();
            double cpu = cpuSeconds();
            auto t0 = Clock::now();
            bool bareOk = bare(c.address, xid);
            peer.push_back(seconds(Clock::now() - t0));
            peerCpu.push_back(cpuSeconds() - cpu);
            xid = static_cast<std::uint16_t>(xid + 2);
            settle();
            cpu = cpuSeconds();
            t0 = Clock::now();
            cim::Array<cim::CIMServerDescription> found =
                cim::SlpUserAgent(options).lookupServer(cim::SLPServerTarget{c.hostPort, c.namePort});
            ours.push_back(seconds(Clock::now() - t0));
            oursCpu.push_back(cpuSeconds() - cpu);
            if (holds(found, c) != c.expectFound || bareOk != c.expectFound) {
                std::printf("FAILED: %s: lookup %s, bare exchange %s\n", c.label,
                            holds(found, c) ? "found" : "missed", bareOk ? "answered" : "not answered");
                ok = false;
            }
            if (c.slow) {
                // One multicast wait on this network: a lookup of every server, which ends
                // when two rounds bring nothing new.
                t0 = Clock::now();
                cim::SlpUserAgent(options).lookup();
                multicastWait.push_back(seconds(Clock::now() - t0));
            }
        }
        const double a = median(ours) * 1e3;
        const double b = median(peer) * 1e3;
        const double ac = median(oursCpu) * 1e3;
        const double bc = median(peerCpu) * 1e3;
        std::printf("%-28s %6d %10.3f %10.3f %7.2f %13.3f %13.3f %7.2f\n", c.label, n, a, b, a / b, ac, bc,
                    ac / bc);
        if (c.slow) {
            const double w = median(multicastWait) * 1e3;
            std::printf(
                "%-28s %6s %10.1f = %.3f x one multicast wait on this network (%.1f ms, a lookup of "
                "every server)\n",
                "", "", a, a / w, w);
        }
    }
    std::printf("%s\n", ok ? "every lookup found what the bare exchange found" : "FAILED");
    return ok ? 0 : 1;
}
