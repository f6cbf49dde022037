// SPDX-License-Identifier: Apache-2.0
#include "SimFixture.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace simhost {

SimHost& sharedSim() {
    static std::unique_ptr<SimHost> sim = [] {
        std::string dir = enterScratchDirectory();
        // The only agent is the simulator on this machine, but a loaded machine may be slow to run
        // it: each round waits long enough that a late answer still counts.
        std::ofstream(dir + "/slp.conf") << "net.slp.multicastTimeouts = 1000,1000\n"
                                            "net.slp.multicastMaximumWait = 6000\n"
                                            "net.slp.unicastTimeouts = 1000,2000,4000\n";
        ::setenv("CIMPLUGIN_SLP_CONF", (dir + "/slp.conf").c_str(), 1);
        return std::make_unique<SimHost>(SUITE_SCENARIO, true);
    }();
    return *sim;
}

void SimTest::SetUp() {
    const char* inNetns = std::getenv("CIMPLUGIN_IN_NETNS");
    if (!inNetns || std::string(inNetns) != "1") {
        GTEST_SKIP() << "needs the network namespace of tests/netns/run.sh (SLP multicast, port 427)";
    }
    sim().reset();
}

std::vector<std::string> lines(const std::string& out) {
    std::vector<std::string> all;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        // The transport's note on trusting a certificate on first use comes with whichever test
        // connects first; it is not the session's.
        if (line.rfind("Trusting the certificate of ", 0) == 0) continue;
        all.push_back(line);
    }
    return all;
}

int countLines(const std::vector<std::string>& all, const std::string& line) {
    int n = 0;
    for (const std::string& l : all) n += l == line;
    return n;
}

int countPrefix(const std::vector<std::string>& all, const std::string& prefix) {
    int n = 0;
    for (const std::string& l : all) n += l.rfind(prefix, 0) == 0;
    return n;
}

int indexOf(const std::vector<std::string>& all, const std::string& line, int from) {
    for (int i = from; i < static_cast<int>(all.size()); ++i) {
        if (all[static_cast<std::size_t>(i)] == line) return i;
    }
    return -1;
}

std::vector<minijson::Value> requestsOf(const std::vector<minijson::Value>& all,
                                        const std::string& operation) {
    std::vector<minijson::Value> out;
    for (const minijson::Value& r : all) {
        if (r.text("operation") == operation) out.push_back(r);
    }
    return out;
}

std::vector<std::string> classesOf(const std::vector<minijson::Value>& requests) {
    std::vector<std::string> out;
    for (const minijson::Value& r : requests) {
        std::string c = r.text("class");
        if (c.empty()) c = r["instance_path"].text("class");
        out.push_back(c);
    }
    return out;
}

}  // namespace simhost
