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

// The first n bytes of the area, where the lengths and offsets of a record of n bytes lie (n at
// most the largest fixed part of a pass-through record). Read only once the area is known to hold
// them: nothing of the area is read before the sizes are checked.
struct AreaHead {
    U8 bytes[PX_SCSI_FIXED_SIZE] = {};
    AreaHead(const DataArea& area, std::size_t n) { area.read(0, bytes, n); }
};
static_assert(PX_SCSI_FIXED_SIZE >= PX_SMP_FIXED_SIZE && PX_SCSI_FIXED_SIZE >= PX_STP_FIXED_SIZE &&
              PX_SCSI_FIXED_SIZE >= sizeof(PX_DCMD_INPUT_T));

// The DCMD transfer buffer: from the offset in the DCMD record's pData slot to the area's end.
// The area must hold the whole 36-byte DCMD record, and the offset must lie inside the area.
bool dcmdTransferBuffer(const DataArea& area, const U8* head, std::size_t& transfer, std::size_t& room) {
    if (area.size() < sizeof(PX_DCMD_INPUT_T)) return false;
    const U64 at = readU64(head + OFF_DCMD_PDATA);
    if (at > area.size()) return false;
    transfer = static_cast<std::size_t>(at);
    room = area.size() - transfer;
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

RequestImageStatus requestImageSize(const PX_LIB_CMD_PARAM_T& rec, const DataArea& area, U32& imageSize) {
    std::uint64_t body;
    if (rec.cmdType != CMDTYPE_PASSTHRU) {
        body = rec.dataSize;
        if (body > area.size()) return RequestImageStatus::DoesNotFit;
    } else if (rec.cmd == PASSTHRU_DCMD) {
        if (area.size() < sizeof(PX_DCMD_INPUT_T)) return RequestImageStatus::DoesNotFit;
        const AreaHead head(area, sizeof(PX_DCMD_INPUT_T));
        U32 transferLength = readU32(head.bytes);
        if (transferLength != 0) {
            std::size_t transfer;
            std::size_t room;
            if (!dcmdTransferBuffer(area, head.bytes, transfer, room) || transferLength > room)
                return RequestImageStatus::DoesNotFit;
        }
        body = PX_DCMD_WIRE_SIZE + std::uint64_t{transferLength};
    } else {
        PassthruShape shape;
        if (!passthruShape(rec.cmd, shape)) return RequestImageStatus::UnknownPassthru;
        if (area.size() < shape.fixed) return RequestImageStatus::DoesNotFit;
        body = passthruLength(shape, AreaHead(area, shape.fixed).bytes);
        if (body > area.size()) return RequestImageStatus::DoesNotFit;
    }
    // The console's sizes are 32-bit: an image that needs more cannot be described.
    if (body > UINT32_MAX - OFF_BODY) return RequestImageStatus::DoesNotFit;
    imageSize = static_cast<U32>(OFF_BODY + body);
    return RequestImageStatus::Ok;
}

RequestImageStatus requestImageSize(const PX_LIB_CMD_PARAM_T& rec, std::size_t dataAreaSize, U32& imageSize) {
    return requestImageSize(rec, MemoryDataArea(static_cast<U8*>(rec.pData), dataAreaSize), imageSize);
}

std::size_t requestExtent(const PX_LIB_CMD_PARAM_T& rec, const DataArea& area) {
    std::uint64_t extent;
    if (rec.cmdType != CMDTYPE_PASSTHRU) {
        extent = rec.dataSize;
    } else if (rec.cmd == PASSTHRU_DCMD) {
        extent = sizeof(PX_DCMD_INPUT_T);
        std::size_t transfer;
        std::size_t room;
        const bool whole = area.size() >= sizeof(PX_DCMD_INPUT_T);
        const AreaHead head(area, whole ? sizeof(PX_DCMD_INPUT_T) : 0);
        const U32 transferLength = whole ? readU32(head.bytes) : 0;
        if (transferLength != 0 && dcmdTransferBuffer(area, head.bytes, transfer, room))
            extent = std::max<std::uint64_t>(extent, transfer + std::uint64_t{transferLength});
    } else {
        PassthruShape shape;
        if (!passthruShape(rec.cmd, shape) || area.size() < shape.fixed) return 0;
        extent = passthruLength(shape, AreaHead(area, shape.fixed).bytes);
    }
    return static_cast<std::size_t>(std::min<std::uint64_t>(extent, area.size()));
}

std::size_t requestExtent(const PX_LIB_CMD_PARAM_T& rec, std::size_t dataAreaSize) {
    return requestExtent(rec, MemoryDataArea(static_cast<U8*>(rec.pData), dataAreaSize));
}

RequestImageBody requestImageBody(const PX_LIB_CMD_PARAM_T& rec, const DataArea& area, U32 imageSize) {
    RequestImageBody ranges{};
    auto add = [&ranges](std::size_t offset, std::size_t size) {
        if (size != 0) ranges.range[ranges.count++] = {offset, size};
    };
    const std::size_t body = imageSize - OFF_BODY;
    if (rec.cmdType == CMDTYPE_PASSTHRU && rec.cmd == PASSTHRU_DCMD) {
        // The DCMD record's own address slot stays behind; its transfer bytes follow the 28 that travel.
        // The slot's offset was checked only when there are transfer bytes; without them it may
        // hold anything, and is not read.
        add(0, PX_DCMD_WIRE_SIZE);
        const std::size_t transferBytes = body - PX_DCMD_WIRE_SIZE;
        if (transferBytes != 0) {
            U8 slot[8];
            area.read(OFF_DCMD_PDATA, slot, sizeof slot);
            add(static_cast<std::size_t>(readU64(slot)), transferBytes);
        }
    } else {
        add(0, body);
    }
    return ranges;
}

RequestImagePieces requestImagePieces(const PX_LIB_CMD_PARAM_T& rec, U32 imageSize) {
    U8* area = static_cast<U8*>(rec.pData);
    RequestImagePieces pieces{};
    pieces.piece[pieces.count++] = {reinterpret_cast<const U8*>(&rec), PX_LIB_CMD_HEADER_SIZE};
    // The body's ranges lie inside the area, whose size the caller checked with requestImageSize.
    const RequestImageBody body = requestImageBody(rec, MemoryDataArea(area, SIZE_MAX), imageSize);
    for (std::size_t i = 0; i < body.count; ++i)
        pieces.piece[pieces.count++] = {area + body.range[i].offset, body.range[i].size};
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
                                DataArea& area, std::size_t room) {
    if (answerSize < OFF_BODY) return WriteBackStatus::Truncated;
    room = std::min(room, area.size());
    const U8 cmdType = answer[0];
    const U8 cmd = answer[1];
    const U8* body = answer + OFF_BODY;
    const std::size_t bodySize = answerSize - OFF_BODY;

    // Every length comes from the answer itself; all are checked before the first byte is written.
    std::uint64_t length = 0;
    std::size_t transfer = 0;
    std::uint64_t transferLength = 0;
    bool unknown = false;
    if (cmdType != CMDTYPE_PASSTHRU) {
        length = readU32(answer + OFF_DATASIZE);
        if (length > bodySize) return WriteBackStatus::Truncated;
        if (length > room) return WriteBackStatus::TooLong;
    } else if (cmd == PASSTHRU_DCMD) {
        if (bodySize < PX_DCMD_WIRE_SIZE) return WriteBackStatus::Truncated;
        length = PX_DCMD_WIRE_SIZE;
        transferLength = readU32(body);
        if (transferLength > bodySize - PX_DCMD_WIRE_SIZE) return WriteBackStatus::Truncated;
        if (room < sizeof(PX_DCMD_INPUT_T)) return WriteBackStatus::TooLong;
        if (transferLength != 0) {
            // The transfer buffer as the first room bytes of the area hold it.
            U8 slot[8];
            area.read(OFF_DCMD_PDATA, slot, sizeof slot);
            const U64 at = readU64(slot);
            if (at > room || transferLength > room - at) return WriteBackStatus::TooLong;
            transfer = static_cast<std::size_t>(at);
        }
    } else {
        PassthruShape shape;
        if (passthruShape(cmd, shape)) {
            if (bodySize < shape.fixed) return WriteBackStatus::Truncated;
            length = passthruLength(shape, body);
            if (length > bodySize) return WriteBackStatus::Truncated;
            if (length > room) return WriteBackStatus::TooLong;
        } else {
            unknown = true;
        }
    }

    std::memcpy(&rec, answer, PX_LIB_CMD_HEADER_SIZE);
    if (unknown) return WriteBackStatus::UnknownPassthru;
    area.write(0, body, static_cast<std::size_t>(length));
    area.write(transfer, body + PX_DCMD_WIRE_SIZE, static_cast<std::size_t>(transferLength));
    return WriteBackStatus::Written;
}

WriteBackStatus writeBackAnswer(const U8* answer, std::size_t answerSize, PX_LIB_CMD_PARAM_T& rec,
                                std::size_t dataAreaSize) {
    MemoryDataArea area(static_cast<U8*>(rec.pData), dataAreaSize);
    return writeBackAnswer(answer, answerSize, rec, area, area.size());
}
