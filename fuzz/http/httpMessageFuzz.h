// SPDX-License-Identifier: Apache-2.0
// Shared by the HTTP fuzz targets: reads one input as the bytes of a connection, twice (all at
// once, and in pieces whose size the input's last byte chooses), message after message as a
// kept-alive connection carries them, and traps when the two readings differ (in the messages
// read, or in whether one failed) or the reader holds more than one piece and one capped part
// unconsumed. The reader may only complete or fail.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace httpfuzz {

// What one reading saw: for each message, its outcome and a digest of what it carried.
template <class Reader, class Take>
std::vector<std::string> readConnection(std::string_view bytes, std::size_t piece,
                                        const cim::http::ReadLimits& limits, Take take) {
    std::vector<std::string> outcomes;
    // Bytes received and not yet consumed: pending from offset `start` on (dropping consumed bytes
    // from the front of a large buffer one message at a time would make the harness quadratic).
    std::string pending;
    std::size_t start = 0;
    std::size_t at = 0;
    for (;;) {
        Reader reader(limits);
        for (;;) {
            start += reader.feed(std::string_view(pending).substr(start));
            if (reader.complete() || reader.failed()) break;
            if (pending.size() - start > limits.maxHeaderBytes + piece) __builtin_trap();
            if (at >= bytes.size()) {
                reader.finish();
                break;
            }
            pending.erase(0, start);
            start = 0;
            std::size_t n = std::min(piece, bytes.size() - at);
            pending.append(bytes.substr(at, n));
            at += n;
        }
        if (reader.failed()) {
            // Which failure may differ: bytes that end inside a part read as "broken" in pieces
            // and as "not HTTP" whole. That a message failed may not.
            outcomes.push_back("failed");
            return outcomes;
        }
        outcomes.push_back(take(reader));
        if (!reader.keepAlive() || (start == pending.size() && at >= bytes.size())) return outcomes;
    }
}

template <class Reader, class Take>
void checkReadings(const std::uint8_t* data, std::size_t size, const cim::http::ReadLimits& limits,
                   Take take) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::size_t piece = size == 0 ? 1 : 1 + data[size - 1] % 64;
    auto whole = readConnection<Reader>(bytes, std::max<std::size_t>(size, 1), limits, take);
    auto pieces = readConnection<Reader>(bytes, piece, limits, take);
    if (whole != pieces) __builtin_trap();
}

}  // namespace httpfuzz
