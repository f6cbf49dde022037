// SPDX-License-Identifier: Apache-2.0
// The login's namespace probe as the session runs it, timed: one discoverer, the address try,
// then the host-name try when the first fails, for the four hosts of bench/slp/hosts.json.
// probe.sh builds this file against this tree and against an older commit's libraries, where
// CIMPLUGIN_PROBE_LOOK_FOR is not defined when that commit has no lookFor (each try then makes
// its own lookup).
// Usage: bench_slp_probe ROUNDS
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "discovery/CIMOMDiscoverer.h"

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    struct Case {
        const char* label;
        const char* address;
        const char* name;
    };
    const Case cases[] = {{"listed by address", "127.0.0.2", "esx-2"},
                          {"listed by name only", "127.0.0.3", "esx-3"},
                          {"multicast does not reach it", "127.0.0.4", "esx-4"},
                          {"no SLP agent", "127.0.0.5", "esx-5"}};
    for (const Case& c : cases) {
        std::vector<double> wall;
        int found = 0;
        for (int i = 0; i < rounds; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            CIMOMDiscoverer discoverer;
#ifdef CIMPLUGIN_PROBE_LOOK_FOR
            discoverer.lookFor(c.address, c.name, 5989);
#endif
            std::string qor;
            std::string interop;
            bool ssl = false;
            std::string url = std::string(c.address) + ":5989";
            short r = discoverer.getSLPAttributes(url, qor, interop, ssl);
            if (r != 0) {
                url = std::string(c.name) + ":5989";
                r = discoverer.getSLPAttributes(url, qor, interop, ssl);
            }
            wall.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
            if (r == 0 && qor == "qor/qorov13") ++found;
        }
        std::sort(wall.begin(), wall.end());
        std::printf("%-30s namespaces from SLP %d of %d, median %.6f s\n", c.label, found, rounds,
                    wall[wall.size() / 2]);
    }
    return 0;
}
