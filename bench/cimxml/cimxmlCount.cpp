// SPDX-License-Identifier: Apache-2.0
// One decode (or bare parse) of one answer, for an instruction count under callgrind: run.sh runs
// it with --toggle-collect=measured, so that only the decode is counted, not the building of the
// answer. Usage: cimxml_count CASE IMPL, CASE one of enum1000, b64_1M, u8_64K; IMPL as in
// decodeCases.h. Prints what the decode returned (objects read, or -1 when refused).
#include <cstdio>
#include <string>

#include "answers.h"
#include "decodeCases.h"

using namespace cimxmlbench;

__attribute__((noinline)) long measured(const std::string& impl, Kind kind, std::string& body) {
    return runOnce(impl, kind, body);
}

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s enum1000|b64_1M|u8_64K IMPL\n", argv[0]);
        return 2;
    }
    const std::string which = argv[1];
    std::string body = which == "enum1000" ? enumerateAnswer(1000)
                       : which == "b64_1M" ? base64Answer(1 << 20)
                                           : uint8ArrayAnswer(64 << 10);
    const Kind kind = which == "enum1000" ? Kind::ENUMERATION : Kind::METHOD;
    std::printf("%ld\n", measured(argv[2], kind, body));
    return 0;
}
