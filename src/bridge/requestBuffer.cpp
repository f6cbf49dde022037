// SPDX-License-Identifier: Apache-2.0
#include "bridge/requestBuffer.h"

#include <algorithm>
#include <cstring>

#include "bridge/cimJni.h"

std::string readText(std::span<const unsigned char> buffer, std::size_t offset, std::size_t width) {
    if (offset >= buffer.size()) return {};
    std::span<const unsigned char> field = buffer.subspan(offset, std::min(width, buffer.size() - offset));
    auto end = std::find(field.begin(), field.end(), 0);
    return std::string(field.begin(), end);
}

std::uint16_t readU16(std::span<const unsigned char> buffer, std::size_t offset) {
    const unsigned char* p = buffer.subspan(offset, 2).data();
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t readU32(std::span<const unsigned char> buffer, std::size_t offset) {
    const unsigned char* p = buffer.subspan(offset, 4).data();
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

CimomTexts readCimomInfo(std::span<const unsigned char> buffer) {
    return CimomTexts{
        readText(buffer, OFF_IP_ADDRESS, sizeof(CimomInfo::IpAddress)),
        readText(buffer, OFF_PORT, sizeof(CimomInfo::port)),
        readText(buffer, OFF_USER_NAME, sizeof(CimomInfo::userName)),
        readText(buffer, OFF_PASSWORD, sizeof(CimomInfo::password)),
    };
}
