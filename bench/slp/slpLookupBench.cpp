// SPDX-License-Identifier: Apache-2.0
// One SLP lookup of a fleet of simulated servers (the host simulator, already answering SLP in
// this network namespace): every server found once, the lookup's wall time against the
// configured maximum wait, and the CPU time that decoding the fleet's replies costs against the
// CPU time of the whole lookup, both measured in this run.
// Usage: bench_slp EXPECTED_SERVERS [LOOKUPS]
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "cim/slp/SlpUserAgent.h"
#include "cim/slp/slpMessage.h"

namespace {

double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

using Bytes = std::vector<std::uint8_t>;

void put16(Bytes& b, std::size_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}
void putString(Bytes& b, const std::string& s) {
    put16(b, s.size());
    b.insert(b.end(), s.begin(), s.end());
}
Bytes reply(std::uint8_t function, std::uint16_t xid, const std::vector<std::string>& strings,
            bool urlEntries) {
    Bytes b{2, function, 0, 0, 0, 0, 0, 0, 0, 0};
    put16(b, xid);
    putString(b, "en");
    put16(b, 0);
    if (urlEntries) {
        put16(b, strings.size());
        for (const std::string& u : strings) {
            b.insert(b.end(), {0, 0xff, 0xff});
            putString(b, u);
            b.push_back(0);
        }
    } else {
        putString(b, strings[0]);
        b.push_back(0);
    }
    b[2] = static_cast<std::uint8_t>(b.size() >> 16);
    b[3] = static_cast<std::uint8_t>(b.size() >> 8);
    b[4] = static_cast<std::uint8_t>(b.size());
    return b;
}

// The replies a lookup of `n` servers reads, shaped as the simulator sends them: one SrvRply
// per server (some read twice, as retransmissions bring them again) and one AttrRply each.
std::vector<std::pair<Bytes, bool>> fleetReplies(std::size_t n) {
    std::vector<std::pair<Bytes, bool>> out;
    for (std::size_t i = 0; i < n; ++i) {
        std::string address = "127.0." + std::to_string((i + 2) / 256) + "." + std::to_string((i + 2) % 256);
        std::string url = "service:wbem:http://" + address + ":5989";
        std::string attrs = "(template-type=wbem),(template-version=1.0),(template-url-syntax=http://" +
                            address + ":5989),(service-hi-name=gen" + std::to_string(i) +
                            "),(service-id=hostsim:gen" + std::to_string(i) +
                            "),(CommunicationMechanism=CIM-XML),(InteropSchemaNamespace=root/interop),"
                            "(ProtocolVersion=1.0),(Namespace=root/cimv2,qor/qorov13),"
                            "(RegisteredProfilesSupported=DMTF:Profile Registration,QOR Support,SNIA:Server)";
        out.emplace_back(reply(2, 7, {url}, true), true);
        out.emplace_back(reply(7, 7, {attrs}, false), false);
    }
    return out;
}

// CPU seconds to decode one lookup's replies, averaged over many rounds.
double decodeCpuPerLookup(std::size_t n) {
    const auto replies = fleetReplies(n);
    const int rounds = 200;
    std::size_t sink = 0;
    double start = cpuSeconds();
    for (int r = 0; r < rounds; ++r) {
        for (const auto& [bytes, isSrv] : replies) {
            std::string why;
            if (isSrv) {
                cim::slp::SrvRplyMessage m;
                cim::slp::decodeSrvRply(bytes, 7, m, why);
                sink += m.urls.size();
            } else {
                cim::slp::AttrRplyMessage m;
                cim::slp::decodeAttrRply(bytes, 7, m, why);
                std::vector<std::string> tags;
                cim::slp::parseAttributeList(m.attrList, tags, why);
                sink += tags.size();
            }
        }
    }
    double cpu = (cpuSeconds() - start) / rounds;
    if (sink == 0) std::printf("nothing decoded\n");
    return cpu;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_slp EXPECTED_SERVERS [LOOKUPS]\n");
        return 2;
    }
    const std::size_t expected = std::strtoul(argv[1], nullptr, 10);
    const int lookups = argc > 2 ? std::atoi(argv[2]) : 3;
    const cim::SLPClientOptions options;  // the defaults a lookup without a configuration uses
    unsigned scheduleMs = 0;
    for (unsigned t : options.multicastTimeouts) scheduleMs += t;
    bool ok = true;
    double lookupCpuTotal = 0;
    double wallTotal = 0;
    std::printf("%-7s %6s %9s %9s %8s %10s %12s\n", "lookup", "found", "distinct", "w/ attrs", "wall ms",
                "wall/max", "cpu ms");
    for (int i = 0; i < lookups; ++i) {
        double cpu0 = cpuSeconds();
        auto t0 = std::chrono::steady_clock::now();
        cim::Array<cim::CIMServerDescription> found = cim::SlpUserAgent(options).lookup();
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        double cpu = cpuSeconds() - cpu0;
        std::set<std::string> distinct;
        std::size_t withAttributes = 0;
        for (const auto& d : found) {
            distinct.insert(d.getUrl().str());
            if (d.getAttributes().size() > 0) ++withAttributes;
        }
        ok = ok && found.size() == expected && distinct.size() == expected && withAttributes == expected;
        lookupCpuTotal += cpu;
        wallTotal += wall;
        std::printf("%-7d %6u %9zu %9zu %8.0f %10.3f %12.2f\n", i + 1, found.size(), distinct.size(),
                    withAttributes, wall * 1e3, wall * 1e3 / options.multicastMaximumWait, cpu * 1e3);
    }
    const double decode = decodeCpuPerLookup(expected);
    const double lookupCpu = lookupCpuTotal / lookups;
    const double wall = wallTotal / lookups;
    std::printf(
        "\nconfigured maximum wait (net.slp.multicastMaximumWait) %u ms; retransmission schedule %u ms\n",
        options.multicastMaximumWait, scheduleMs);
    std::printf("mean lookup wall time %.0f ms = %.3f x the maximum wait, %.3f x the schedule\n", wall * 1e3,
                wall * 1e3 / options.multicastMaximumWait, wall * 1e3 / scheduleMs);
    std::printf(
        "decoding %zu servers' replies: %.3f ms CPU = %.3f x the lookup's CPU (%.2f ms), %.5f x its wall "
        "time\n",
        expected, decode * 1e3, decode / lookupCpu, lookupCpu * 1e3, decode / wall);
    std::printf("%s\n", ok ? "every server found exactly once, with its attributes"
                           : "FAILED: servers missing or twice");
    return ok ? 0 : 1;
}
