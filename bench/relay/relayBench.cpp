// SPDX-License-Identifier: Apache-2.0
// The extended relay against the simulator, measured two ways:
//   time:   a command with 1 KiB and 1 MiB of data through processCmdEx (new TLS connection, one
//           call, disconnect), against curl -k posting the same CIM-XML request body over a new TLS
//           connection, in the same run and interleaved; medians and their ratio.
//   memory: the peak resident size added by one 16 MiB command, as a multiple of the payload, in a
//           process of its own (so earlier work does not raise the high-water mark).
// Usage: relay_bench time [REPETITIONS] | relay_bench memory
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "CIMOMOperationTestAccess.h"
#include "SimHost.h"
#include "cim/xml/CimXml.h"
#include "codec/b64.h"
#include "session/CIMOMOperation.h"

namespace {

constexpr const char* SCENARIO =
    R"({"command_service": {"invoke_command_ex": true, "lib_types": [0, 1, 2, 4]}})";
constexpr const char* VENDOR_NS = "qor/qorov13";

struct Command {
    PX_LIB_CMD_PARAM_T rec{};
    std::vector<U8> area;
    explicit Command(std::size_t dataSize) : area(dataSize) {
        for (std::size_t i = 0; i < dataSize; ++i) area[i] = static_cast<U8>(i * 31 + 7);
        rec.cmdType = 1;
        rec.cmd = 2;
        rec.ctrlId = 0x01000000;
        rec.dataSize = static_cast<U32>(dataSize);
        rec.pData = area.data();
    }
};

void login(simhost::SimHost& sim, CIMOMOperation& session) {
    session.reinitClient("127.0.0.1", sim.portText(), "admin", "secret");
    CIMOMOperationTestAccess::setNameSpaces(session, VENDOR_NS, "root/interop");
    if (session.authenticate() != 0 || !session.getMethodEx()) throw std::runtime_error("login failed");
}

// Runs processCmdEx with its output kept out of the measurements' way; returns the status word.
unsigned relay(CIMOMOperation& session, Command& c) {
    unsigned retVal = 0xFFFFFFFF;
    std::streambuf* saved = std::cout.rdbuf();
    std::ostringstream sink;
    std::cout.rdbuf(sink.rdbuf());
    session.processCmdEx(&retVal, &c.rec, c.area.size());
    std::cout.rdbuf(saved);
    return retVal;
}

// The request body processCmdEx sends for c, with its headers, for curl to send the same.
cim::xml::Request sameRequest(const CIMOMOperation& session, const Command& c) {
    std::vector<U8> image(32 + c.area.size());
    std::memcpy(image.data(), &c.rec, 32);
    std::memcpy(image.data() + 32, c.area.data(), c.area.size());
    std::string text(b64_encode(image.data(), image.size(), nullptr, 0), '\0');
    b64_encode(image.data(), image.size(), text.data(), text.size());
    cim::Array<cim::CIMParamValue> in;
    in.append(cim::CIMParamValue("cmd", cim::CIMValue(cim::String(text)), true));
    return cim::xml::encodeInvokeMethod(1, VENDOR_NS, CIMOMOperationTestAccess::serviceRef(session, 1),
                                        "InvokeCommandEx", in);
}

std::string shellQuote(const std::string& s) {
    std::string out = "'";
    for (char ch : s) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return out + "'";
}

// One curl run: a new process, a new TLS connection, the same body; curl's own time_total.
double curlSeconds(const simhost::SimHost& sim, const cim::xml::Request& request,
                   const std::string& bodyPath) {
    const std::string cmd =
        "curl -k -s -o /dev/null -w '%{time_total}' -u admin:secret"
        " -H 'Content-Type: application/xml; charset=\"utf-8\"' -H 'CIMOperation: MethodCall'"
        " -H " +
        shellQuote("CIMMethod: " + request.cimMethod) + " -H " +
        shellQuote("CIMObject: " + request.cimObject) + " -H 'CIMProtocolVersion: 1.0' --data-binary @" +
        bodyPath + " https://127.0.0.1:" + sim.portText() + "/cimom";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) throw std::runtime_error("cannot run curl");
    char buf[64] = {};
    std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
    if (::pclose(p) != 0 || n == 0) throw std::runtime_error("curl failed");
    return std::atof(buf);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int timeMode(int repetitions) {
    simhost::enterScratchDirectory();
    simhost::SimHost sim(SCENARIO, false);
    CIMOMOperation session;
    login(sim, session);
    std::printf("%-8s %12s %12s %8s\n", "data", "relay ms", "curl -k ms", "ratio");
    for (std::size_t size : {std::size_t{1024}, std::size_t{1024 * 1024}}) {
        const cim::xml::Request request = sameRequest(session, Command(size));
        const std::string bodyPath = "body-" + std::to_string(size) + ".xml";
        std::ofstream(bodyPath, std::ios::binary) << request.body;
        std::vector<double> ours, curls;
        for (int i = 0; i < repetitions + 1; ++i) {
            Command c(size);
            auto start = std::chrono::steady_clock::now();
            unsigned status = relay(session, c);
            double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (status != 0) throw std::runtime_error("relay failed");
            double curl = curlSeconds(sim, request, bodyPath);
            // The first round warms both up (the simulator's certificate, page cache).
            if (i == 0) continue;
            ours.push_back(seconds);
            curls.push_back(curl);
        }
        std::printf("%-8s %12.2f %12.2f %8.2f\n", size == 1024 ? "1 KiB" : "1 MiB", median(ours) * 1e3,
                    median(curls) * 1e3, median(ours) / median(curls));
    }
    return 0;
}

long highWaterKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

int memoryMode() {
    simhost::enterScratchDirectory();
    simhost::SimHost sim(SCENARIO, false);
    CIMOMOperation session;
    login(sim, session);
    const std::size_t payload = 16 * 1024 * 1024;
    // The caller's own buffer is part of the baseline: the console holds it either way.
    Command c(payload);
    const long baseline = highWaterKiB();
    if (relay(session, c) != 0) throw std::runtime_error("relay failed");
    const long peak = highWaterKiB();
    const double added = static_cast<double>(peak - baseline) * 1024.0;
    std::printf(
        "16 MiB command: baseline %ld KiB, peak %ld KiB, added %.1f MiB = %.2f x payload (goal <= 8)\n",
        baseline, peak, added / (1024.0 * 1024.0), added / static_cast<double>(payload));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::string mode = argc > 1 ? argv[1] : "time";
        if (mode == "memory") return memoryMode();
        if (mode == "time") return timeMode(argc > 2 ? std::atoi(argv[2]) : 15);
        std::fprintf(stderr, "usage: relay_bench time [REPETITIONS] | relay_bench memory\n");
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "relay_bench: %s\n", e.what());
        return 1;
    }
}
