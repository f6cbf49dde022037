// SPDX-License-Identifier: Apache-2.0
// libFuzzer target for the extended relay's answer write-back: arbitrary decoded answer bytes
// against a fixed request of each kind and a data area of varying size. AddressSanitizer checks
// that nothing outside the record, the area or the answer is touched; the checks below add what
// it cannot see: pData is never overwritten, and a refused answer leaves everything as it was.
// The same bytes, taken as the contents of a data area, also go through the request-image builder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "session/relayImage.h"

namespace {

// Each fixed request: its cmdType and cmd, as the console would send them.
constexpr std::uint8_t KINDS[][2] = {{1, 0}, {6, 0}, {6, 1}, {6, 2}, {6, 3}};
constexpr std::size_t DCMD_TRANSFER_OFFSET = 36;  // the pData slot holds an offset

void check(bool ok) {
    if (!ok) std::abort();
}

// Whether the area still holds what it held before (an empty area trivially does).
bool unchanged(const U8* area, const std::vector<U8>& before) {
    return before.empty() || std::memcmp(area, before.data(), before.size()) == 0;
}

void writeBack(const std::uint8_t* answer, std::size_t answerSize, std::size_t kind, std::size_t areaSize) {
    auto area = std::make_unique<U8[]>(areaSize);
    for (std::size_t i = 0; i < areaSize; ++i) area[i] = static_cast<U8>(i);
    auto rec = std::make_unique<PX_LIB_CMD_PARAM_T>();
    std::memset(rec.get(), 0x11, sizeof *rec);
    rec->cmdType = KINDS[kind][0];
    rec->cmd = KINDS[kind][1];
    rec->dataSize = static_cast<U32>(areaSize);
    rec->pData = areaSize != 0 ? area.get() : nullptr;
    if (rec->cmdType == 6 && rec->cmd == 3 && areaSize >= sizeof(PX_DCMD_INPUT_T)) {
        const U64 transferOffset = DCMD_TRANSFER_OFFSET;
        std::memcpy(area.get() + 28, &transferOffset, sizeof transferOffset);
    }
    const std::vector<U8> areaBefore(area.get(), area.get() + areaSize);
    PX_LIB_CMD_PARAM_T recBefore;
    std::memcpy(&recBefore, rec.get(), sizeof recBefore);

    // The answer in a buffer of its exact size.
    auto copy = std::make_unique<U8[]>(answerSize);
    if (answerSize != 0) std::memcpy(copy.get(), answer, answerSize);
    const WriteBackStatus status = writeBackAnswer(copy.get(), answerSize, *rec, areaSize);

    check(rec->pData == recBefore.pData);
    if (status == WriteBackStatus::Truncated || status == WriteBackStatus::TooLong) {
        check(std::memcmp(rec.get(), &recBefore, sizeof recBefore) == 0);
        check(unchanged(area.get(), areaBefore));
    }
    if (status == WriteBackStatus::UnknownPassthru) check(unchanged(area.get(), areaBefore));
}

void buildRequest(const std::uint8_t* bytes, std::size_t size, std::size_t kind, U32 dataSize) {
    auto area = std::make_unique<U8[]>(size);
    if (size != 0) std::memcpy(area.get(), bytes, size);
    PX_LIB_CMD_PARAM_T rec{};
    rec.cmdType = KINDS[kind][0];
    rec.cmd = KINDS[kind][1];
    rec.dataSize = dataSize;
    rec.pData = size != 0 ? area.get() : nullptr;
    U32 imageSize = 0;
    if (requestImageSize(rec, size, imageSize) != RequestImageStatus::Ok) return;
    check(imageSize >= PX_LIB_CMD_HEADER_SIZE);
    // The answer's room lies inside the area.
    check(requestExtent(rec, size) <= size);
    auto image = std::make_unique<U8[]>(imageSize);
    fillRequestImage(rec, image.get(), imageSize);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t kind = data[0] % (sizeof KINDS / sizeof KINDS[0]);
    const std::size_t areaSize = static_cast<std::size_t>(data[1]) * 2;
    writeBack(data + 2, size - 2, kind, areaSize);
    buildRequest(data + 2, size - 2, kind, static_cast<U32>(data[1]) * 3);
    return 0;
}
