// SPDX-License-Identifier: Apache-2.0
// The HTTP server's request reading on arbitrary bytes, with the listener's caps: requests one
// after another as a kept-alive connection carries them, read whole and in pieces.
#include <cstddef>
#include <cstdint>

#include "cim/http/MessageReader.h"
#include "cim/limits.h"
#include "httpMessageFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const cim::http::ReadLimits limits{cim::MAX_HTTP_HEADER_BYTES, cim::MAX_EXPORT_BODY};
    httpfuzz::checkReadings<cim::http::RequestReader>(
        data, size, limits, [](cim::http::RequestReader& reader) {
            std::string outcome = "status " + std::to_string(reader.errorStatus()) +
                                  (reader.expectsContinue() ? " continue" : "");
            cim::http::ServerRequest request = reader.take();
            outcome += " " + request.method + " " + request.target + " " + std::to_string(request.version) +
                       " " + std::to_string(request.headers.size()) + " " +
                       std::to_string(request.body.size());
            return outcome;
        });
    return 0;
}
