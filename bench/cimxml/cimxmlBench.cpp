// SPDX-License-Identifier: Apache-2.0
// Decoding of three answer shapes the session receives, each next to a bare pugixml parse of the
// same text (the floor any DOM-based decoder stands on):
//   enum1000  an EnumerateInstances answer with 1,000 command-service-like instances;
//   b64_1M    an InvokeMethod answer whose "cmd" out-parameter is 1 MiB of base64 text;
//   u8_64K    an InvokeMethod answer whose "PData" out-parameter is a 64 KiB uint8 array;
//   props/N   a GetInstance answer of one instance with N properties (1,000 to 64,000), to show
//             that decoding time grows in proportion to the member count;
// and the encoding of an InvokeMethod request carrying 1 MiB of base64 text in its "cmd" parameter
// (str1M), next to appending the same bytes to an empty std::string (the floor of any writer).
#include <benchmark/benchmark.h>

#include <map>
#include <pugixml.hpp>
#include <string>

#include "cim/xml/CimXml.h"

namespace {

const char* HEAD =
    "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\">"
    "<MESSAGE ID=\"7\" PROTOCOLVERSION=\"1.0\"><SIMPLERSP>";
const char* TAIL = "</SIMPLERSP></MESSAGE></CIM>";

std::string enumerateAnswer(int count) {
    std::string s = HEAD;
    s += "<IMETHODRESPONSE NAME=\"EnumerateInstances\"><IRETURNVALUE>";
    for (int i = 0; i < count; ++i) {
        std::string name = "svc" + std::to_string(i);
        s += "<VALUE.NAMEDINSTANCE><INSTANCENAME CLASSNAME=\"QORVEX_PravixCommandService\">"
             "<KEYBINDING NAME=\"CreationClassName\"><KEYVALUE "
             "VALUETYPE=\"string\">QORVEX_PravixCommandService"
             "</KEYVALUE></KEYBINDING><KEYBINDING NAME=\"Name\"><KEYVALUE VALUETYPE=\"string\">" +
             name +
             "</KEYVALUE></KEYBINDING></INSTANCENAME><INSTANCE CLASSNAME=\"QORVEX_PravixCommandService\">"
             "<PROPERTY NAME=\"CreationClassName\" TYPE=\"string\"><VALUE>QORVEX_PravixCommandService</VALUE>"
             "</PROPERTY><PROPERTY NAME=\"Name\" TYPE=\"string\"><VALUE>" +
             name + "</VALUE></PROPERTY><PROPERTY NAME=\"LibType\" TYPE=\"uint32\"><VALUE>" +
             std::to_string(i % 5) +
             "</VALUE></PROPERTY><PROPERTY NAME=\"ElementName\" TYPE=\"string\"><VALUE>Command service " +
             name +
             "</VALUE></PROPERTY><PROPERTY NAME=\"Started\" TYPE=\"boolean\"><VALUE>TRUE</VALUE></PROPERTY>"
             "<PROPERTY NAME=\"EnabledState\" TYPE=\"uint16\"><VALUE>2</VALUE></PROPERTY>"
             "<PROPERTY NAME=\"InstallDate\" "
             "TYPE=\"datetime\"><VALUE>20240102030405.000000+000</VALUE></PROPERTY>"
             "<PROPERTY.ARRAY NAME=\"OperationalStatus\" TYPE=\"uint16\"><VALUE.ARRAY><VALUE>2</VALUE>"
             "</VALUE.ARRAY></PROPERTY.ARRAY></INSTANCE></VALUE.NAMEDINSTANCE>";
    }
    s += "</IRETURNVALUE></IMETHODRESPONSE>";
    s += TAIL;
    return s;
}

std::string base64Text(std::size_t bytes) {
    static const char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    text.reserve(bytes);
    for (std::size_t i = 0; i < bytes; ++i) text += ALPHABET[(i * 7 + i / 64) % 64];
    return text;
}

std::string base64Answer(std::size_t bytes) {
    std::string text = base64Text(bytes);
    std::string s = HEAD;
    s += "<METHODRESPONSE NAME=\"InvokeCommandEx\"><RETURNVALUE "
         "PARAMTYPE=\"uint32\"><VALUE>0</VALUE></RETURNVALUE>"
         "<PARAMVALUE NAME=\"ReturnCode\" PARAMTYPE=\"uint32\"><VALUE>0</VALUE></PARAMVALUE>"
         "<PARAMVALUE NAME=\"cmd\" PARAMTYPE=\"string\"><VALUE>";
    s += text;
    s += "</VALUE></PARAMVALUE></METHODRESPONSE>";
    s += TAIL;
    return s;
}

std::string uint8ArrayAnswer(std::size_t bytes) {
    std::string s = HEAD;
    s += "<METHODRESPONSE NAME=\"InvokeCommand\"><RETURNVALUE "
         "PARAMTYPE=\"uint32\"><VALUE>0</VALUE></RETURNVALUE>"
         "<PARAMVALUE NAME=\"PData\" PARAMTYPE=\"uint8\"><VALUE.ARRAY>";
    for (std::size_t i = 0; i < bytes; ++i) s += "<VALUE>" + std::to_string((i * 31) & 0xFF) + "</VALUE>";
    s += "</VALUE.ARRAY></PARAMVALUE></METHODRESPONSE>";
    s += TAIL;
    return s;
}

std::string propertiesAnswer(int count) {
    std::string s = HEAD;
    s += "<IMETHODRESPONSE NAME=\"GetInstance\"><IRETURNVALUE><INSTANCE CLASSNAME=\"QORVEX_Alert\">";
    for (int i = 0; i < count; ++i) {
        s += "<PROPERTY NAME=\"Property" + std::to_string(i) + "\" TYPE=\"uint32\"><VALUE>" +
             std::to_string(i) + "</VALUE></PROPERTY>";
    }
    s += "</INSTANCE></IRETURNVALUE></IMETHODRESPONSE>";
    s += TAIL;
    return s;
}

const std::string& propertiesDocument(int count) {
    static std::map<int, std::string> docs;
    auto [at, added] = docs.try_emplace(count);
    if (added) at->second = propertiesAnswer(count);
    return at->second;
}

void pugixmlParseProperties(benchmark::State& state) {
    const std::string& body = propertiesDocument(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        pugi::xml_document doc;
        auto result =
            doc.load_buffer(body.data(), body.size(),
                            pugi::parse_default | pugi::parse_ws_pcdata_single | pugi::parse_embed_pcdata,
                            pugi::encoding_utf8);
        benchmark::DoNotOptimize(result);
        benchmark::DoNotOptimize(doc.first_child());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void decodeProperties(benchmark::State& state) {
    const std::string& body = propertiesDocument(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto instance = cim::xml::decodeGetInstanceResponse(body, 7);
        benchmark::DoNotOptimize(instance);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void propertyCounts(benchmark::internal::Benchmark* b) {
    for (int count = 1000; count <= 64000; count *= 2) b->Arg(count);
}

const std::string& document(int which) {
    static const std::string docs[] = {enumerateAnswer(1000), base64Answer(1 << 20),
                                       uint8ArrayAnswer(64 << 10)};
    return docs[which];
}

void pugixmlParse(benchmark::State& state, int which) {
    const std::string& body = document(which);
    for (auto _ : state) {
        pugi::xml_document doc;
        auto result =
            doc.load_buffer(body.data(), body.size(),
                            pugi::parse_default | pugi::parse_ws_pcdata_single | pugi::parse_embed_pcdata,
                            pugi::encoding_utf8);
        benchmark::DoNotOptimize(result);
        benchmark::DoNotOptimize(doc.first_child());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}

void decode(benchmark::State& state, int which) {
    const std::string& body = document(which);
    for (auto _ : state) {
        if (which == 0) {
            auto list = cim::xml::decodeEnumerateInstancesResponse(body, 7, "qor/qorov13");
            benchmark::DoNotOptimize(list);
        } else {
            cim::Array<cim::CIMParamValue> out;
            auto rv = cim::xml::decodeInvokeMethodResponse(body, 7, out);
            benchmark::DoNotOptimize(rv);
            benchmark::DoNotOptimize(out);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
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

BENCHMARK_CAPTURE(pugixmlParse, enum1000, 0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(decode, enum1000, 0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(pugixmlParse, b64_1M, 1)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(decode, b64_1M, 1)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(pugixmlParse, u8_64K, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(decode, u8_64K, 2)->Unit(benchmark::kMicrosecond);

BENCHMARK(pugixmlParseProperties)->Apply(propertyCounts)->Unit(benchmark::kMicrosecond);
BENCHMARK(decodeProperties)->Apply(propertyCounts)->Unit(benchmark::kMicrosecond);

BENCHMARK_CAPTURE(stringAppend, str1M, std::size_t{1} << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(encode, str1M, std::size_t{1} << 20)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
