// SPDX-License-Identifier: Apache-2.0
// Feeds one input to the export request decoder, and writes the answer a listener would send. The
// decoder may only return or throw ParseException; the answer writers never throw.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cim/Exception.h"
#include "cim/xml/CimXml.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    try {
        cim::xml::ExportIndication e = cim::xml::decodeExportIndicationRequest(body);
        for (cim::Uint32 i = 0; i < e.indication.getPropertyCount(); ++i)
            e.indication.getProperty(i).getValue().toString();
        cim::xml::encodeExportIndicationResponse(e.messageId);
    } catch (const cim::ParseException& failure) {
        cim::xml::encodeExportIndicationError("1", 1, failure.getMessage());
    }
    return 0;
}
