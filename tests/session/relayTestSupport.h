// SPDX-License-Identifier: Apache-2.0
// A command record with a data area of its own, for the relay tests: the area is sized exactly
// (so AddressSanitizer sees any access outside it) and filled with a recognisable pattern.
#pragma once

#include <cstddef>
#include <cstring>
#include <vector>

#include "session/pravix.h"

namespace relaytest {

inline void putU32(U8* at, U32 v) {
    std::memcpy(at, &v, sizeof v);
}
inline void putU64(U8* at, U64 v) {
    std::memcpy(at, &v, sizeof v);
}

struct Command {
    PX_LIB_CMD_PARAM_T rec{};
    std::vector<U8> area;

    Command(U8 cmdType, U8 cmd, std::size_t areaSize) : area(areaSize) {
        for (std::size_t i = 0; i < areaSize; ++i) area[i] = static_cast<U8>(i * 7 + 1);
        rec.cmdType = cmdType;
        rec.cmd = cmd;
        rec.ctrlId = 0x01000002;
        rec.pdRef.deviceId = 0x0102;
        rec.cmdParam_8b = 0x1122334455667788ull;
        rec.pData = area.empty() ? nullptr : area.data();
    }
    // Moving keeps the area's storage, and with it rec.pData; a copy would leave pData behind.
    Command(Command&&) = default;
    Command(const Command&) = delete;

    void put(std::size_t off, U32 v) { putU32(area.data() + off, v); }
    // A DCMD block as the entry point leaves it: transfer length, an opcode, and in the pData slot
    // the offset of the transfer bytes in the area.
    void dcmd(U32 transferLength, U64 transferOffset) {
        put(0, transferLength);
        put(4, 0x01150302);
        putU64(area.data() + 28, transferOffset);
    }
    std::size_t areaSize() const { return area.size(); }
    std::vector<U8> header() const {
        const U8* p = reinterpret_cast<const U8*>(&rec);
        return {p, p + PX_LIB_CMD_HEADER_SIZE};
    }
    std::vector<U8> bytes(std::size_t off, std::size_t n) const {
        return {area.begin() + off, area.begin() + off + n};
    }
};

inline std::vector<U8> slice(const std::vector<U8>& v, std::size_t off, std::size_t n) {
    return {v.begin() + off, v.begin() + off + n};
}

}  // namespace relaytest
