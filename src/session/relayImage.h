// SPDX-License-Identifier: Apache-2.0
// The extended relay's binary images, without any server: the request image built from a command
// record and its data area, and the write-back of an answer image into them. An image is the
// record's 32-byte header followed by a body whose shape the header's cmdType and cmd name (a
// pass-through record with its variable part, or plain data). Pure functions; any thread.
//
// Bounds: the caller's data area is dataAreaSize bytes at rec.pData (none when pData is null).
// Nothing is read or written outside it, outside the image, or outside the answer. For a DCMD the
// record's own pData slot holds the offset of the transfer bytes from the start of the data area
// (never an address), and the transfer buffer runs from there to the area's end; an offset past
// the area gives no transfer buffer.
#pragma once

#include <cstddef>

#include "session/dataArea.h"
#include "session/pravix.h"

enum class RequestImageStatus {
    Ok,
    // cmdType 6 with a cmd above 3: no pass-through record of that kind, no image.
    UnknownPassthru,
    // The image size wraps in 32 bits, or the body reaches past the data area.
    DoesNotFit,
};

// Size of the request image of rec, checked against the data area. imageSize is set only with Ok.
RequestImageStatus requestImageSize(const PX_LIB_CMD_PARAM_T& rec, std::size_t dataAreaSize, U32& imageSize);
// The same for a data area reached by range (rec.pData is not used).
RequestImageStatus requestImageSize(const PX_LIB_CMD_PARAM_T& rec, const DataArea& area, U32& imageSize);

// The bytes at the start of the data area that the request of rec occupies: dataSize for a plain
// command, the whole pass-through record, or a DCMD's 36-byte record up to the end of its transfer
// bytes. The answer is written back inside these, not over the caller's bytes beyond them. For a
// record that requestImageSize accepted with the same area; never more than the area.
std::size_t requestExtent(const PX_LIB_CMD_PARAM_T& rec, std::size_t dataAreaSize);
std::size_t requestExtent(const PX_LIB_CMD_PARAM_T& rec, const DataArea& area);

// The body of the request image of rec as ranges of the data area, in the order they travel
// after the record's header: one range, or a DCMD's record and its transfer bytes. Empty ranges
// are left out. imageSize must come from requestImageSize for the same record and area.
struct AreaRange {
    std::size_t offset;
    std::size_t size;
};
struct RequestImageBody {
    AreaRange range[2];
    std::size_t count;
};
RequestImageBody requestImageBody(const PX_LIB_CMD_PARAM_T& rec, const DataArea& area, U32 imageSize);

// The request image of rec as the pieces it is made of, where they lie: the record's header, then
// the body's bytes in the data area (a DCMD's record and its transfer bytes are two pieces). Read
// one after the other they are the image; empty pieces are left out. imageSize must come from
// requestImageSize for the same record and area; the pieces are valid while rec and its area are.
struct ImagePiece {
    const U8* data;
    std::size_t size;
};
struct RequestImagePieces {
    ImagePiece piece[3];
    std::size_t count;
};
RequestImagePieces requestImagePieces(const PX_LIB_CMD_PARAM_T& rec, U32 imageSize);

// Fills image with the header and body of rec: the pieces above, copied one after the other.
// imageSize must come from requestImageSize for the same record and area.
void fillRequestImage(const PX_LIB_CMD_PARAM_T& rec, U8* image, U32 imageSize);

enum class WriteBackStatus {
    // Header and body written.
    Written,
    // The answer names cmdType 6 with a cmd above 3: its header was written, no body.
    UnknownPassthru,
    // Shorter than 32 bytes or than its own lengths: nothing written.
    Truncated,
    // The body does not fit in the caller's data area (or DCMD transfer buffer): nothing written.
    TooLong,
};

// Writes the answer's header over rec's first 32 bytes (pData stays) and its body, by the kind the
// answer's header names, into the first dataAreaSize bytes of the data area (the relay passes the
// request's extent). Checks everything before writing anything.
WriteBackStatus writeBackAnswer(const U8* answer, std::size_t answerSize, PX_LIB_CMD_PARAM_T& rec,
                                std::size_t dataAreaSize);
// The same into the first room bytes of an area reached by range (rec.pData is not used).
WriteBackStatus writeBackAnswer(const U8* answer, std::size_t answerSize, PX_LIB_CMD_PARAM_T& rec,
                                DataArea& area, std::size_t room);
