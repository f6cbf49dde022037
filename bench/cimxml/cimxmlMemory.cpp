// SPDX-License-Identifier: Apache-2.0
// How far one decode grows the process, and how long it takes: the answer is built (in place,
// reserved once), the peak resident size is reset, the answer decoded as the client decodes it
// (a method answer in place), and the peak above the resident size before is printed with the
// time. Usage: cimxml_memory CASE IMPL, CASE one of
//   unclosed, empty, attributes, values  hostile answers of 90 MiB: "<a>", "<a/>" repeated, one
//                                        start tag of short attributes, "<VALUE>1</VALUE>" repeated
//                                        (the shape of a long uint8 array, here where the method's
//                                        output goes);
//   u8_4M                                a 4 MiB data area as a uint8 array (some 68 MiB of text);
//   enum1000, u8_64K, b64_1M             the decoding benchmark's answers;
// IMPL as in decodeCases.h. Prints "CASE IMPL: text T KiB, peak +P KiB, M ms, result R".
// cimxml_memory --tail CASE FILE writes the answer's text after its MESSAGE ID to FILE instead, for
// the relay benchmark's stub to send (jvm.sh).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "answers.h"
#include "decodeCases.h"

using namespace cimxmlbench;

namespace {

long statusKiB(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(field);
    while (std::getline(in, line)) {
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') return std::atol(line.c_str() + n + 1);
    }
    return -1;
}

constexpr std::size_t HOSTILE = 90u << 20;

}  // namespace

// The answer of a case, or "" for an unknown one; kind is set for the enumeration.
std::string answerOf(const std::string& which, Kind& kind) {
    kind = Kind::METHOD;
    if (which == "unclosed") return hostileAnswer("<a>", HOSTILE);
    if (which == "empty") return hostileAnswer("<a/>", HOSTILE);
    if (which == "attributes") return manyAttributesAnswer(HOSTILE);
    if (which == "values") return hostileAnswer("<VALUE>1</VALUE>", HOSTILE);
    if (which == "u8_4M") return uint8ArrayAnswer(4u << 20);
    if (which == "u8_64K") return uint8ArrayAnswer(64u << 10);
    if (which == "b64_1M") return base64Answer(1u << 20);
    if (which == "enum1000") {
        kind = Kind::ENUMERATION;
        return enumerateAnswer(1000);
    }
    return {};
}

int main(int argc, char** argv) {
    Kind kind;
    if (argc == 4 && std::string(argv[1]) == "--tail") {
        const std::string body = answerOf(argv[2], kind);
        const std::size_t id = body.find("<MESSAGE ID=\"7");
        if (id == std::string::npos) return 2;
        std::ofstream(argv[3], std::ios::binary).write(body.data() + id + 14, static_cast<std::streamsize>(body.size() - id - 14));
        return 0;
    }
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s CASE IMPL | --tail CASE FILE\n", argv[0]);
        return 2;
    }
    const std::string which = argv[1], impl = argv[2];
    std::string body = answerOf(which, kind);
    if (body.empty()) {
        std::fprintf(stderr, "unknown case %s\n", which.c_str());
        return 2;
    }
    const std::size_t textKiB = body.size() >> 10;
    const std::string decode = impl == "decode" ? "decodeInPlace" : impl == "peerDecode" ? "peerDecodeInPlace" : impl;
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = statusKiB("VmRSS");
    const auto start = std::chrono::steady_clock::now();
    const long result = runOnce(decode, kind, body);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const long peak = statusKiB("VmHWM");
    std::printf("%s %s: text %zu KiB, peak +%ld KiB, %.1f ms, result %ld\n", which.c_str(), impl.c_str(),
                textKiB, peak - before, ms, result);
    return 0;
}
