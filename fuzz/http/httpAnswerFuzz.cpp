// SPDX-License-Identifier: Apache-2.0
// The HTTPS client's answer reading on arbitrary bytes, with the client's caps: as the client
// reads them off the connection, whole and in pieces.
#include <cstddef>
#include <cstdint>

#include "cim/http/MessageReader.h"
#include "cim/limits.h"
#include "httpMessageFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const cim::http::ReadLimits limits{cim::MAX_HTTP_HEADER_BYTES, cim::MAX_RESPONSE_BODY};
    httpfuzz::checkReadings<cim::http::ResponseReader>(
        data, size, limits, [](cim::http::ResponseReader& reader) {
            cim::http::Response response = reader.take();
            return std::to_string(response.status) + " " + response.reason + " " +
                   std::to_string(response.headers.size()) + " " + std::to_string(response.body.size());
        });
    return 0;
}
