// SPDX-License-Identifier: Apache-2.0
#include "session/relayImage.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

// Offsets inside an image: the body starts right after the record's header.
constexpr std::size_t OFF_BODY = PX_LIB_CMD_HEADER_SIZE;
constexpr std::size_t OFF_DATASIZE = 28;
constexpr std::size_t OFF_SCSI_DATASIZE = 60;
constexpr std::size_t OFF_SMP_RESPONSELEN = 16;
constexpr std::size_t OFF_SMP_REQUESTLEN = 20;
constexpr std::size_t OFF_STP_FISRESPONSELEN = 32;
constexpr std::size_t OFF_STP_DATALEN = 36;
constexpr std::size_t OFF_DCMD_PDATA = 28;
constexpr U8 CMDTYPE_PASSTHRU = 6;
constexpr U8 PASSTHRU_SCSI = 0;
constexpr U8 PASSTHRU_SMP = 1;
constexpr U8 PASSTHRU_STP = 2;
constexpr U8 PASSTHRU_DCMD = 3;

U32 readU32(const U8* p) {
    U32 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

U64 readU64(const U8* p) {
    U64 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void copyBytes(U8* to, const U8* from, std::size_t n) {
    if (n != 0) std::memcpy(to, from, n);
}

// The caller's data area; empty when the record has no data pointer.
struct Area {
    U8* begin;
    std::size_t size;
};

Area dataArea(const PX_LIB_CMD_PARAM_T& rec, std::size_t dataAreaSize) {
    U8* begin = static_cast<U8*>(rec.pData);
    return {begin, begin != nullptr ? dataAreaSize : 0};
}

// The DCMD transfer buffer: from the offset in the DCMD record's pData slot to the area's end.
// The area must hold the whole 36-byte DCMD record, and the offset must lie inside the area.
bool dcmdTransferBuffer(const Area& area, U8*& transfer, std::size_t& room) {
    if (area.size < sizeof(PX_DCMD_INPUT_T)) return false;
    const U64 at = readU64(area.begin + OFF_DCMD_PDATA);
    if (at > area.size) return false;
    transfer = area.begin + at;
    room = area.size - at;
    return true;
}

// A pass-through record with a fixed part and one or two lengths inside it, at the given offsets,
// whose bytes follow the fixed part.
struct PassthruShape {
    std::size_t fixed;
    std::size_t firstLenAt;
    bool hasSecondLen;
    std::size_t secondLenAt;
};

bool passthruShape(U8 cmd, PassthruShape& shape) {
    switch (cmd) {
        case PASSTHRU_SCSI:
            shape = {PX_SCSI_FIXED_SIZE, OFF_SCSI_DATASIZE, false, 0};
            return true;
        case PASSTHRU_SMP:
            shape = {PX_SMP_FIXED_SIZE, OFF_SMP_RESPONSELEN, true, OFF_SMP_REQUESTLEN};
            return true;
        case PASSTHRU_STP:
            shape = {PX_STP_FIXED_SIZE, OFF_STP_FISRESPONSELEN, true, OFF_STP_DATALEN};
            return true;
        default:
            return false;
    }
}

// Whole length of a pass-through record whose fixed part starts at rec; 64-bit, so it cannot wrap.
std::uint64_t passthruLength(const PassthruShape& shape, const U8* rec) {
    std::uint64_t n = shape.fixed + std::uint64_t{readU32(rec + shape.firstLenAt)};
    if (shape.hasSecondLen) n += readU32(rec + shape.secondLenAt);
    return n;
}

}  // namespace

RequestImageStatus requestImageSize(const PX_LIB_CMD_PARAM_T& rec, std::size_t dataAreaSize, U32& imageSize) {
    const Area area = dataArea(rec, dataAreaSize);
    std::uint64_t body;
    if (rec.cmdType != CMDTYPE_PASSTHRU) {
        body = rec.dataSize;
        if (body > area.size) return RequestImageStatus::DoesNotFit;
    } else if (rec.cmd == PASSTHRU_DCMD) {
        if (area.size < sizeof(PX_DCMD_INPUT_T)) return RequestImageStatus::DoesNotFit;
        U32 transferLength = readU32(area.begin);
        if (transferLength != 0) {
            U8* transfer;
            std::size_t room;
            if (!dcmdTransferBuffer(area, transfer, room) || transferLength > room)
                return RequestImageStatus::DoesNotFit;
        }
        body = PX_DCMD_WIRE_SIZE + std::uint64_t{transferLength};
    } else {
        PassthruShape shape;
        if (!passthruShape(rec.cmd, shape)) return RequestImageStatus::UnknownPassthru;
        if (area.size < shape.fixed) return RequestImageStatus::DoesNotFit;
        body = passthruLength(shape, area.begin);
        if (body > area.size) return RequestImageStatus::DoesNotFit;
    }
    // The console's sizes are 32-bit: an image that needs more cannot be described.
    if (body > UINT32_MAX - OFF_BODY) return RequestImageStatus::DoesNotFit;
    imageSize = static_cast<U32>(OFF_BODY + body);
    return RequestImageStatus::Ok;
}

std::size_t requestExtent(const PX_LIB_CMD_PARAM_T& rec, std::size_t dataAreaSize) {
    const Area area = dataArea(rec, dataAreaSize);
    std::uint64_t extent;
    if (rec.cmdType != CMDTYPE_PASSTHRU) {
        extent = rec.dataSize;
    } else if (rec.cmd == PASSTHRU_DCMD) {
        extent = sizeof(PX_DCMD_INPUT_T);
        U8* transfer;
        std::size_t room;
        const U32 transferLength = area.size >= sizeof(PX_DCMD_INPUT_T) ? readU32(area.begin) : 0;
        if (transferLength != 0 && dcmdTransferBuffer(area, transfer, room))
            extent = std::max<std::uint64_t>(extent, (transfer - area.begin) + std::uint64_t{transferLength});
    } else {
        PassthruShape shape;
        if (!passthruShape(rec.cmd, shape) || area.size < shape.fixed) return 0;
        extent = passthruLength(shape, area.begin);
    }
    return static_cast<std::size_t>(std::min<std::uint64_t>(extent, area.size));
}

RequestImagePieces requestImagePieces(const PX_LIB_CMD_PARAM_T& rec, U32 imageSize) {
    const U8* area = static_cast<const U8*>(rec.pData);
    RequestImagePieces pieces{};
    auto add = [&pieces](const U8* data, std::size_t size) {
        if (size != 0) pieces.piece[pieces.count++] = {data, size};
    };
    add(reinterpret_cast<const U8*>(&rec), PX_LIB_CMD_HEADER_SIZE);
    const std::size_t body = imageSize - OFF_BODY;
    if (rec.cmdType == CMDTYPE_PASSTHRU && rec.cmd == PASSTHRU_DCMD) {
        // The DCMD record's own address slot stays behind; its transfer bytes follow the 28 that travel.
        // The slot's offset was checked only when there are transfer bytes; without them it may
        // hold anything, and is not even added to the area's address.
        add(area, PX_DCMD_WIRE_SIZE);
        const std::size_t transferBytes = body - PX_DCMD_WIRE_SIZE;
        if (transferBytes != 0) add(area + readU64(area + OFF_DCMD_PDATA), transferBytes);
    } else {
        add(area, body);
    }
    return pieces;
}

void fillRequestImage(const PX_LIB_CMD_PARAM_T& rec, U8* image, U32 imageSize) {
    const RequestImagePieces pieces = requestImagePieces(rec, imageSize);
    for (std::size_t i = 0; i < pieces.count; ++i) {
        std::memcpy(image, pieces.piece[i].data, pieces.piece[i].size);
        image += pieces.piece[i].size;
    }
}

WriteBackStatus writeBackAnswer(const U8* answer, std::size_t answerSize, PX_LIB_CMD_PARAM_T& rec,
                                std::size_t dataAreaSize) {
    if (answerSize < OFF_BODY) return WriteBackStatus::Truncated;
    const Area area = dataArea(rec, dataAreaSize);
    const U8 cmdType = answer[0];
    const U8 cmd = answer[1];
    const U8* body = answer + OFF_BODY;
    const std::size_t bodySize = answerSize - OFF_BODY;

    // Every length comes from the answer itself; all are checked before the first byte is written.
    std::uint64_t length = 0;
    U8* transfer = nullptr;
    std::uint64_t transferLength = 0;
    bool unknown = false;
    if (cmdType != CMDTYPE_PASSTHRU) {
        length = readU32(answer + OFF_DATASIZE);
        if (length > bodySize) return WriteBackStatus::Truncated;
        if (length > area.size) return WriteBackStatus::TooLong;
    } else if (cmd == PASSTHRU_DCMD) {
        if (bodySize < PX_DCMD_WIRE_SIZE) return WriteBackStatus::Truncated;
        length = PX_DCMD_WIRE_SIZE;
        transferLength = readU32(body);
        if (transferLength > bodySize - PX_DCMD_WIRE_SIZE) return WriteBackStatus::Truncated;
        if (area.size < sizeof(PX_DCMD_INPUT_T)) return WriteBackStatus::TooLong;
        if (transferLength != 0) {
            std::size_t room;
            if (!dcmdTransferBuffer(area, transfer, room) || transferLength > room)
                return WriteBackStatus::TooLong;
        }
    } else {
        PassthruShape shape;
        if (passthruShape(cmd, shape)) {
            if (bodySize < shape.fixed) return WriteBackStatus::Truncated;
            length = passthruLength(shape, body);
            if (length > bodySize) return WriteBackStatus::Truncated;
            if (length > area.size) return WriteBackStatus::TooLong;
        } else {
            unknown = true;
        }
    }

    std::memcpy(&rec, answer, PX_LIB_CMD_HEADER_SIZE);
    if (unknown) return WriteBackStatus::UnknownPassthru;
    copyBytes(area.begin, body, length);
    copyBytes(transfer, body + PX_DCMD_WIRE_SIZE, transferLength);
    return WriteBackStatus::Written;
}
