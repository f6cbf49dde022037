// SPDX-License-Identifier: Apache-2.0
// Two faults of the network against the SLP lookup, with the fake agents of the tests and the
// default settings (hostile.sh runs it in a network namespace of its own, built against this
// tree and against an older commit):
//  - the login's lookup for a host that answers at once, while another agent answers the
//    multicast with a reply cut short (OVERFLOW) and lets nothing through on TCP port 427;
//  - one answer to the multicast listing 1200 URLs from an address that answers nothing else
//    (a forged source): the bytes of the attribute requests sent there, against the answer's.
// Usage: bench_slp_hostile ROUNDS
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "FakeSlpAgent.h"
#include "cim/CIMServerDiscovery.h"
#include "cim/slp/SlpUserAgent.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string attrs(const std::string& address) {
    return "(template-url-syntax=https://" + address +
           ":5989),(InteropSchemaNamespace=root/interop),(Namespace=root/cimv2,qor/qorov13)";
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    {
        fakeslp::AgentSpec host{"127.0.0.2", {"service:wbem:https://127.0.0.2:5989"}, attrs("127.0.0.2")};
        host.joinsMulticast = false;  // answers the direct request only, 1 ms later than the other
        host.unicastReplyDelayMs = 1;
        fakeslp::AgentSpec cut{"127.0.0.3",
                               {"service:wbem:https://127.0.0.3:5989"},
                               attrs("127.0.0.3"),
                               fakeslp::Behaviour::OverflowSrvRply};
        cut.holdTcp = true;
        std::vector<double> wall;
        int found = 0;
        for (int i = 0; i < rounds; ++i) {
            fakeslp::Agents agents({host, cut});
            const auto t0 = Clock::now();
            cim::Array<cim::CIMServerDescription> servers =
                cim::SlpUserAgent(cim::SLPClientOptions{})
                    .lookupServer(cim::SLPServerTarget{"127.0.0.2:5989", ""});
            wall.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
            if (servers.size() == 1 && servers[0].getAttributes().size() == 3) ++found;
        }
        std::printf("lookup for one server, another agent's TCP silent: found %d of %d, median %.4f s\n",
                    found, rounds, median(wall));
    }
    {
        std::vector<std::string> listed;
        for (int i = 0; i < 1200; ++i)
            listed.push_back("service:wbem:https://10.0." + std::to_string(i / 256) + "." +
                             std::to_string(i % 256) + ":5989");
        fakeslp::AgentSpec flood{"127.0.0.2", listed, attrs("10.0.0.0")};
        flood.dropAttrRqsts = 1000000;
        fakeslp::Agents agents({flood});
        const auto t0 = Clock::now();
        cim::Array<cim::CIMServerDescription> servers = cim::SlpUserAgent(cim::SLPClientOptions{}).lookup();
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        agents.stop();
        const fakeslp::Counters& c = agents.counters(0);
        std::printf(
            "one answer listing 1200 URLs, nothing else answered: %u servers kept, %u attribute requests, "
            "%zu bytes against the answer's %zu (%.2f x), lookup %.2f s\n",
            servers.size(), c.attrRqst, c.attrRqstBytes, c.srvRplyBytes,
            c.srvRplyBytes ? static_cast<double>(c.attrRqstBytes) / static_cast<double>(c.srvRplyBytes) : 0.0,
            seconds);
    }
    return 0;
}
