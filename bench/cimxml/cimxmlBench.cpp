// SPDX-License-Identifier: Apache-2.0
// Decoding of the answer shapes the session receives, wall-clock, each next to a bare parse of the
// same text by the parser the reader stands on (the pull reader read to its end), and, in a build
// with the peer (run.sh), next to today's reader and its own bare parse (a pugixml document):
//   enum1000  an EnumerateInstances answer with 1,000 command-service-like instances;
//   b64_1M    an InvokeMethod answer whose "cmd" out-parameter is 1 MiB of base64 text;
//   u8_64K    an InvokeMethod answer whose "PData" out-parameter is a 64 KiB uint8 array;
//   props/N   a GetInstance answer of one instance with N properties (1,000 to 64,000), to show
//             that decoding time grows in proportion to the member count;
// and the encoding of an InvokeMethod request carrying 1 MiB of base64 text in its "cmd" parameter
// (str1M), next to appending the same bytes to an empty std::string (the floor of any writer).
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "answers.h"
#include "decodeCases.h"

namespace {

using namespace cimxmlbench;

const std::string& propertiesDocument(int count) {
    static std::map<int, std::string> docs;
    auto [at, added] = docs.try_emplace(count);
    if (added) at->second = propertiesAnswer(count);
    return at->second;
}

const std::string& document(int which) {
    static const std::string docs[] = {enumerateAnswer(1000), base64Answer(1 << 20), uint8ArrayAnswer(64 << 10)};
    return docs[which];
}

// One implementation (decodeCases.h) on one answer; the answer is copied outside the timing, for
// the decodes that take it over.
void run(benchmark::State& state, const std::string& body, Kind kind, const char* impl) {
    std::string copy;
    for (auto _ : state) {
        state.PauseTiming();
        copy = body;
        state.ResumeTiming();
        long result = runOnce(impl, kind, copy);
        if (result < 0) state.SkipWithError("the answer was refused");
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}

void answer(benchmark::State& state, int which, const char* impl) {
    run(state, document(which), which == 0 ? Kind::ENUMERATION : Kind::METHOD, impl);
}

void properties(benchmark::State& state, const char* impl) {
    run(state, propertiesDocument(static_cast<int>(state.range(0))), Kind::INSTANCE, impl);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void propertyCounts(benchmark::internal::Benchmark* b) {
    for (int count = 1000; count <= 64000; count *= 2) b->Arg(count);
}

const cim::String& requestText(std::size_t bytes) {
    static const cim::String text(base64Text(bytes));
    return text;
}

void stringAppend(benchmark::State& state, std::size_t bytes) {
    const std::string& text = requestText(bytes).str();
    for (auto _ : state) {
        std::string out;
        out.append(text);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void encode(benchmark::State& state, std::size_t bytes) {
    const cim::String& text = requestText(bytes);
    cim::Array<cim::CIMKeyBinding> keys{
        cim::CIMKeyBinding("CreationClassName", "QORVEX_PravixCommandService", cim::CIMKeyBinding::STRING),
        cim::CIMKeyBinding("Name", "svc0", cim::CIMKeyBinding::STRING)};
    cim::CIMObjectPath path(cim::String(), cim::CIMNamespaceName(), "QORVEX_PravixCommandService", keys);
    cim::Array<cim::CIMParamValue> params{cim::CIMParamValue("cmd", cim::CIMValue(text)),
                                          cim::CIMParamValue("LibType", cim::CIMValue(cim::Uint32(1)))};
    for (auto _ : state) {
        auto request = cim::xml::encodeInvokeMethod(7, "qor/qorov13", path, "InvokeCommandEx", params);
        benchmark::DoNotOptimize(request.body.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}


}  // namespace

BENCHMARK_CAPTURE(answer, parse/enum1000, 0, "parse")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(answer, decode/enum1000, 0, "decode")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(answer, parse/b64_1M, 1, "parse")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(answer, decode/b64_1M, 1, "decode")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(answer, parse/u8_64K, 2, "parse")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(answer, decode/u8_64K, 2, "decode")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(properties, parse, "parse")->Apply(propertyCounts)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(properties, decode, "decode")->Apply(propertyCounts)->Unit(benchmark::kMicrosecond);
#ifdef CIMXML_PEER
BENCHMARK_CAPTURE(answer, peerParse/enum1000, 0, "peerParse")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(answer, peerDecode/enum1000, 0, "peerDecode")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(answer, peerParse/b64_1M, 1, "peerParse")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(answer, peerDecode/b64_1M, 1, "peerDecode")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(answer, peerParse/u8_64K, 2, "peerParse")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(answer, peerDecode/u8_64K, 2, "peerDecode")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(properties, peerDecode, "peerDecode")->Apply(propertyCounts)->Unit(benchmark::kMicrosecond);
#endif

BENCHMARK_CAPTURE(stringAppend, str1M, std::size_t{1} << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(encode, str1M, std::size_t{1} << 20)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
