// SPDX-License-Identifier: Apache-2.0
// Feeds one input to every answer decoder. The message ID is read from the input's first bytes
// when they hold one, so that the fuzzer can reach past the envelope check. A decoder may only
// return or throw ParseException or CIMException. The method answer is also decoded in place, which
// must give the same outcome as the decode of a copy.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cim/Exception.h"
#include "cim/xml/CimXml.h"

namespace {

cim::Uint32 messageIdOf(std::string_view body) {
    std::size_t at = body.find("ID=\"");
    cim::Uint32 id = 0;
    if (at == std::string_view::npos) return 1001;
    for (std::size_t i = at + 4; i < body.size() && i < at + 14 && body[i] >= '0' && body[i] <= '9'; ++i) {
        id = id * 10 + static_cast<cim::Uint32>(body[i] - '0');
    }
    return id;
}

template <class F>
void attempt(F&& f) {
    try {
        f();
    } catch (const cim::ParseException&) {
    } catch (const cim::CIMException&) {
    }
}

// A method answer's outcome as text: the values read, or the exception's kind and message.
template <class Decode>
std::string methodOutcome(Decode decode) {
    std::string text;
    try {
        cim::Array<cim::CIMParamValue> out;
        text = decode(out).toString().str();
        for (const cim::CIMParamValue& p : out) {
            text += "|" + p.getParameterName().str() + "=" + p.getValue().toString().str();
            if (const cim::CIMInstance* inst = p.getInstance()) text += "+" + inst->getPath().toString().str();
            if (const cim::CIMClass* cls = p.getClass()) text += "+class " + cls->getClassName().getString().str();
        }
    } catch (const cim::ParseException& e) {
        text = "parse: " + e.getMessage().str();
    } catch (const cim::CIMException& e) {
        text = "cim: " + std::to_string(e.getCode()) + " " + e.getMessage().str();
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    cim::Uint32 id = messageIdOf(body);
    using namespace cim::xml;
    attempt([&] { decodeGetClassResponse(body, id); });
    attempt([&] { decodeGetInstanceResponse(body, id); });
    attempt([&] {
        cim::Array<cim::CIMInstance> list = decodeEnumerateInstancesResponse(body, id, "root/cimv2");
        for (const cim::CIMInstance& inst : list) inst.getPath().toString();
    });
    attempt([&] { decodeCreateInstanceResponse(body, id).toString(); });
    attempt([&] { decodeDeleteInstanceResponse(body, id); });
    const std::string copied =
        methodOutcome([&](cim::Array<cim::CIMParamValue>& out) { return decodeInvokeMethodResponse(body, id, out); });
    std::string text(body);
    const std::string inPlace = methodOutcome(
        [&](cim::Array<cim::CIMParamValue>& out) { return decodeInvokeMethodResponseInPlace(text, id, out); });
    if (copied != inPlace) std::abort();
    return 0;
}
