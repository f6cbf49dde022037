// SPDX-License-Identifier: Apache-2.0
// The extended relay's images without a server: what the request image holds for each kind of
// command, and how an answer image is written back, hostile answers included. Buffers are sized
// exactly, so AddressSanitizer catches any access outside them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "codec/b64.h"
#include "relayTestSupport.h"
#include "session/relayImage.h"

namespace {

using namespace relaytest;

RequestImageStatus sizeOf(const Command& c, U32& size) {
    return requestImageSize(c.rec, c.areaSize(), size);
}

std::vector<U8> imageOf(const Command& c) {
    U32 size = 0;
    EXPECT_EQ(sizeOf(c, size), RequestImageStatus::Ok);
    std::vector<U8> out(size);
    if (size != 0) fillRequestImage(c.rec, out.data(), size);
    return out;
}

std::size_t base64Length(const std::vector<U8>& image) {
    return b64_encode(image.data(), image.size(), nullptr, 0);
}

// A piece of the data area that travels: its offset in the area and its length. Pieces follow one
// another in the image body, right after the 32-byte header.
struct Piece {
    std::size_t at;
    std::size_t length;
};

struct ImageCase {
    const char* description;
    U8 cmdType;
    U8 cmd;
    std::size_t areaSize;
    U32 dataSize;
    std::vector<std::pair<std::size_t, U32>> fields;  // 4-byte fields put into the area
    U64 dcmdTransferOffset;                           // DCMD only: the pData slot's offset
    std::size_t imageSize;
    std::size_t base64Size;  // 0: not checked
    std::vector<Piece> pieces;
};

TEST(RelayRequestImage, EachKindCarriesTheHeaderAndTheBytesItsRecordNames) {
    constexpr U64 NOT_DCMD = 0;
    const ImageCase cases[] = {
        {"plain, no data", 1, 5, 0, 0, {}, NOT_DCMD, 32, 44, {}},
        {"plain, 12 of 20 bytes", 2, 1, 20, 12, {}, NOT_DCMD, 44, 0, {{0, 12}}},
        {"SCSI with 10 data bytes", 6, 0, 64 + 10, 0, {{60, 10}}, NOT_DCMD, 106, 0, {{0, 74}}},
        {"SCSI without data", 6, 0, 64, 0, {{60, 0}}, NOT_DCMD, 96, 0, {{0, 64}}},
        {"SMP with 16 + 8", 6, 1, 24 + 24, 0, {{16, 16}, {20, 8}}, NOT_DCMD, 80, 108, {{0, 48}}},
        {"SMP without buffers", 6, 1, 24, 0, {{16, 0}, {20, 0}}, NOT_DCMD, 56, 0, {{0, 24}}},
        {"STP with 4 + 6, 3 bytes spare",
         6,
         2,
         40 + 10 + 3,
         0,
         {{32, 4}, {36, 6}},
         NOT_DCMD,
         82,
         0,
         {{0, 50}}},
        // The DCMD record's slot stays behind; its transfer bytes follow the 28 that travel.
        {"DCMD, data moved behind the block", 6, 3, 36 + 8, 0, {{0, 8}}, 36, 68, 0, {{0, 28}, {36, 8}}},
        {"DCMD, data left at 32", 6, 3, 32 + 8, 0, {{0, 8}}, 32, 68, 0, {{0, 28}, {32, 8}}},
        // No transfer bytes: whatever the slot holds is never used, not even to form an address.
        {"DCMD without data, the slot holding a stray offset",
         6,
         3,
         36,
         0,
         {{0, 0}},
         UINT64_MAX,
         60,
         0,
         {{0, 28}}},
    };
    for (const ImageCase& c : cases) {
        SCOPED_TRACE(c.description);
        Command command(c.cmdType, c.cmd, c.areaSize);
        command.rec.dataSize = c.dataSize;
        for (auto [off, v] : c.fields) command.put(off, v);
        if (c.cmdType == 6 && c.cmd == 3) putU64(command.area.data() + 28, c.dcmdTransferOffset);

        std::vector<U8> expected = command.header();
        for (const Piece& p : c.pieces) {
            const auto bytes = command.bytes(p.at, p.length);
            expected.insert(expected.end(), bytes.begin(), bytes.end());
        }
        const auto image = imageOf(command);
        EXPECT_EQ(image.size(), c.imageSize);
        EXPECT_EQ(image, expected);
        if (c.base64Size != 0) {
            EXPECT_EQ(base64Length(image), c.base64Size);
        }
    }
}

struct RefusedRequest {
    const char* description;
    U8 cmdType;
    U8 cmd;
    std::size_t areaSize;
    std::size_t claimedAreaSize;  // what the caller says; larger than areaSize only where nothing is read
    U32 dataSize;
    std::vector<std::pair<std::size_t, U32>> fields;
    RequestImageStatus expected;
};

TEST(RelayRequestImage, RefusesWhatDoesNotFitBeforeReadingIt) {
    const std::size_t huge = SIZE_MAX;
    const RefusedRequest cases[] = {
        {"plain data longer than the area", 1, 0, 8, 8, 9, {}, RequestImageStatus::DoesNotFit},
        {"plain size sum wraps in 32 bits", 1, 0, 1, huge, 0xFFFFFFF0u, {}, RequestImageStatus::DoesNotFit},
        {"plain size just below 4 GiB that does not wrap",
         1,
         0,
         1,
         huge,
         0xFFFFFFDFu,
         {},
         RequestImageStatus::Ok},
        {"SCSI data past the area", 6, 0, 64 + 7, 64 + 7, 0, {{60, 8}}, RequestImageStatus::DoesNotFit},
        {"SCSI area shorter than the fixed part", 6, 0, 63, 63, 0, {}, RequestImageStatus::DoesNotFit},
        {"SCSI size sum wraps", 6, 0, 64, huge, 0, {{60, 0xFFFFFFA0u}}, RequestImageStatus::DoesNotFit},
        {"SMP lengths past the area", 6, 1, 30, 30, 0, {{16, 4}, {20, 3}}, RequestImageStatus::DoesNotFit},
        {"SMP lengths near 4 GiB each",
         6,
         1,
         24,
         huge,
         0,
         {{16, 0xFFFFFFFFu}, {20, 0xFFFFFFFFu}},
         RequestImageStatus::DoesNotFit},
        {"STP area shorter than the fixed part", 6, 2, 39, 39, 0, {}, RequestImageStatus::DoesNotFit},
        {"STP lengths sum wraps",
         6,
         2,
         40,
         huge,
         0,
         {{32, 0x80000000u}, {36, 0x7FFFFFF0u}},
         RequestImageStatus::DoesNotFit},
        {"DCMD area shorter than its block", 6, 3, 35, 35, 0, {}, RequestImageStatus::DoesNotFit},
        {"pass-through code 4", 6, 4, 64, 64, 0, {}, RequestImageStatus::UnknownPassthru},
        {"pass-through code 7", 6, 7, 0, 0, 0, {}, RequestImageStatus::UnknownPassthru},
        {"null data pointer, plain data", 1, 0, 0, 100, 4, {}, RequestImageStatus::DoesNotFit},
        {"null data pointer, no data", 1, 0, 0, 100, 0, {}, RequestImageStatus::Ok},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        Command command(c.cmdType, c.cmd, c.areaSize);
        command.rec.dataSize = c.dataSize;
        for (auto [off, v] : c.fields) command.put(off, v);
        U32 size = 12345;
        EXPECT_EQ(requestImageSize(command.rec, c.claimedAreaSize, size), c.expected);
        if (c.expected != RequestImageStatus::Ok) {
            EXPECT_EQ(size, 12345u);
        }
    }
}

TEST(RelayRequestImage, DcmdTransferBytesMustLieInsideTheArea) {
    struct Case {
        const char* description;
        std::size_t areaSize;
        std::size_t claimedAreaSize;
        U32 transferLength;
        U64 transferOffset;
        RequestImageStatus expected;
        U32 imageSize;
    };
    const Case cases[] = {
        {"offset past the area", 40, 40, 4, 64, RequestImageStatus::DoesNotFit, 0},
        {"offset that wraps an address", 40, 40, 4, ~U64{0} - 8, RequestImageStatus::DoesNotFit, 0},
        {"transfer bytes past the area", 40, 40, 5, 36, RequestImageStatus::DoesNotFit, 0},
        {"size sum wraps in 32 bits", 40, SIZE_MAX, 0xFFFFFFF0u, 36, RequestImageStatus::DoesNotFit, 0},
        {"no transfer bytes at the area's end", 36, 36, 0, 36, RequestImageStatus::Ok, 60},
        {"no transfer bytes, slot not looked at", 36, 36, 0, ~U64{0}, RequestImageStatus::Ok, 60},
        {"transfer bytes ending at the area's end", 40, 40, 4, 36, RequestImageStatus::Ok, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        Command command(6, 3, c.areaSize);
        command.dcmd(c.transferLength, c.transferOffset);
        U32 size = 0;
        EXPECT_EQ(requestImageSize(command.rec, c.claimedAreaSize, size), c.expected);
        if (c.expected == RequestImageStatus::Ok) {
            EXPECT_EQ(size, c.imageSize);
        }
    }
}

TEST(RelayRequestImage, ExtentIsWhatTheRequestOccupiesInTheArea) {
    struct Case {
        const char* description;
        U8 cmdType;
        U8 cmd;
        std::size_t areaSize;
        U32 dataSize;
        std::vector<std::pair<std::size_t, U32>> fields;
        U64 dcmdTransferOffset;
        std::size_t extent;
    };
    const Case cases[] = {
        {"plain: dataSize, not the area", 1, 0, 64, 16, {}, 0, 16},
        {"plain without data", 1, 0, 64, 0, {}, 0, 0},
        {"SCSI: the record, not dataSize", 6, 0, 96, 4, {{60, 8}}, 0, 72},
        {"SMP", 6, 1, 64, 0, {{16, 4}, {20, 2}}, 0, 30},
        {"STP", 6, 2, 64, 0, {{32, 1}, {36, 2}}, 0, 43},
        {"DCMD with data moved", 6, 3, 64, 0, {{0, 8}}, 36, 44},
        {"DCMD with data at 32", 6, 3, 64, 0, {{0, 8}}, 32, 40},
        {"DCMD without data", 6, 3, 64, 0, {{0, 0}}, 50, 36},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        Command command(c.cmdType, c.cmd, c.areaSize);
        command.rec.dataSize = c.dataSize;
        for (auto [off, v] : c.fields) command.put(off, v);
        if (c.cmdType == 6 && c.cmd == 3) putU64(command.area.data() + 28, c.dcmdTransferOffset);
        EXPECT_EQ(requestExtent(command.rec, command.areaSize()), c.extent);
    }
}

// An answer image: a header naming its kind, then a body.
struct Answer {
    std::vector<U8> bytes;

    Answer(U8 cmdType, U8 cmd, U32 dataSize, std::size_t bodySize) : bytes(32 + bodySize) {
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<U8>(0xA0 + i * 3);
        bytes[0] = cmdType;
        bytes[1] = cmd;
        putU32(bytes.data() + 28, dataSize);
    }
    Answer& put(std::size_t bodyOff, U32 v) {
        putU32(bytes.data() + 32 + bodyOff, v);
        return *this;
    }
    Answer& truncate(std::size_t n) {
        bytes.resize(n);
        bytes.shrink_to_fit();
        return *this;
    }
    std::vector<U8> body(std::size_t off, std::size_t n) const { return slice(bytes, 32 + off, n); }
    WriteBackStatus writeInto(Command& c) const {
        return writeBackAnswer(bytes.data(), bytes.size(), c.rec, c.areaSize());
    }
};

TEST(RelayWriteBack, PlainAnswerOfAnotherKindWritesItsOwnDataSize) {
    Command scsi(6, 0, 96);
    scsi.put(60, 32);
    void* pData = scsi.rec.pData;
    const auto before = scsi.area;
    Answer answer(0, 0, 12, 12);
    ASSERT_EQ(answer.writeInto(scsi), WriteBackStatus::Written);
    EXPECT_EQ(scsi.header(), slice(answer.bytes, 0, 32));
    EXPECT_EQ(scsi.rec.cmdType, 0);
    EXPECT_EQ(scsi.rec.pData, pData);
    EXPECT_EQ(scsi.bytes(0, 12), answer.body(0, 12));
    EXPECT_EQ(scsi.bytes(12, 84), slice(before, 12, 84));
}

TEST(RelayWriteBack, EachKindOfAnswerWritesItsWholeRecord) {
    struct Case {
        const char* description;
        U8 cmdType;
        U8 cmd;
        std::size_t areaSize;
        std::size_t bodySize;
        std::vector<std::pair<std::size_t, U32>> fields;  // 4-byte fields of the answer's body
        std::size_t written;                              // bytes of the area the body fills
    };
    const Case cases[] = {
        {"SCSI with 16 data bytes", 6, 0, 64 + 16, 64 + 16, {{60, 16}}, 80},
        {"SMP with 16 + 8", 6, 1, 24 + 24, 24 + 24, {{16, 16}, {20, 8}}, 48},
        {"STP with 3 + 7, 2 bytes spare", 6, 2, 40 + 10 + 2, 40 + 10, {{32, 3}, {36, 7}}, 50},
        {"plain without data", 1, 0, 4, 0, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        Command command(c.cmdType, c.cmd, c.areaSize);
        const auto before = command.area;
        Answer answer(c.cmdType, c.cmd, 0, c.bodySize);
        for (auto [off, v] : c.fields) answer.put(off, v);
        ASSERT_EQ(answer.writeInto(command), WriteBackStatus::Written);
        EXPECT_EQ(command.header(), slice(answer.bytes, 0, 32));
        EXPECT_EQ(command.bytes(0, c.written), answer.body(0, c.written));
        EXPECT_EQ(command.bytes(c.written, c.areaSize - c.written),
                  slice(before, c.written, c.areaSize - c.written));
    }
}

TEST(RelayWriteBack, DcmdAnswerKeepsTheSlotAndFillsTheTransferBuffer) {
    Command dcmd(6, 3, 36 + 8);
    dcmd.dcmd(8, 36);
    const auto slot = dcmd.bytes(28, 8);
    Answer answer(6, 3, 36, 28 + 8);
    answer.put(0, 8);
    ASSERT_EQ(answer.writeInto(dcmd), WriteBackStatus::Written);
    EXPECT_EQ(dcmd.bytes(0, 28), answer.body(0, 28));
    EXPECT_EQ(dcmd.bytes(28, 8), slot);
    EXPECT_EQ(dcmd.bytes(36, 8), answer.body(28, 8));
}

TEST(RelayWriteBack, UnknownPassThroughAnswerWritesOnlyItsHeader) {
    Command c(6, 0, 64);
    const auto before = c.area;
    Answer answer(6, 9, 0, 64);
    ASSERT_EQ(answer.writeInto(c), WriteBackStatus::UnknownPassthru);
    EXPECT_EQ(c.rec.cmd, 9);
    EXPECT_EQ(c.area, before);
}

struct HostileAnswer {
    const char* description;
    Command command;
    Answer answer;
    WriteBackStatus expected;
};

Command dcmdCommand(std::size_t areaSize, U32 transferLength, std::size_t transferOffset) {
    Command c(6, 3, areaSize);
    c.dcmd(transferLength, transferOffset);
    return c;
}

TEST(RelayWriteBack, RefusesHostileAnswersWithoutWritingAnything) {
    HostileAnswer cases[] = {
        {"empty answer", Command(1, 0, 16), Answer(1, 0, 0, 0).truncate(0), WriteBackStatus::Truncated},
        {"shorter than a header", Command(1, 0, 16), Answer(1, 0, 0, 0).truncate(31),
         WriteBackStatus::Truncated},
        {"plain dataSize past the answer", Command(1, 0, 64), Answer(1, 0, 13, 12),
         WriteBackStatus::Truncated},
        {"plain dataSize near 4 GiB", Command(1, 0, 64), Answer(1, 0, 0xFFFFFFFFu, 12),
         WriteBackStatus::Truncated},
        {"plain data longer than the area", Command(1, 0, 11), Answer(1, 0, 12, 12),
         WriteBackStatus::TooLong},
        {"plain data with no area", Command(1, 0, 0), Answer(1, 0, 1, 1), WriteBackStatus::TooLong},
        {"SCSI answer without its fixed part", Command(6, 0, 128), Answer(6, 0, 0, 63),
         WriteBackStatus::Truncated},
        {"SCSI dataSize past the answer", Command(6, 0, 128), Answer(6, 0, 0, 64 + 3).put(60, 4),
         WriteBackStatus::Truncated},
        {"SCSI dataSize near 4 GiB", Command(6, 0, 128), Answer(6, 0, 0, 64).put(60, 0xFFFFFFC0u),
         WriteBackStatus::Truncated},
        {"SCSI record longer than the area", Command(6, 0, 64 + 3), Answer(6, 0, 0, 64 + 4).put(60, 4),
         WriteBackStatus::TooLong},
        {"SMP lengths that wrap in 32 bits", Command(6, 1, 128),
         Answer(6, 1, 0, 24 + 8).put(16, 0xFFFFFFFCu).put(20, 4), WriteBackStatus::Truncated},
        {"SMP record longer than the area", Command(6, 1, 24), Answer(6, 1, 0, 24 + 1).put(16, 0).put(20, 1),
         WriteBackStatus::TooLong},
        {"STP answer without its fixed part", Command(6, 2, 128), Answer(6, 2, 0, 39),
         WriteBackStatus::Truncated},
        {"STP lengths near 4 GiB", Command(6, 2, 128),
         Answer(6, 2, 0, 40).put(32, 0xFFFFFFFFu).put(36, 0xFFFFFFFFu), WriteBackStatus::Truncated},
        {"DCMD answer without its block", dcmdCommand(64, 0, 36), Answer(6, 3, 36, 27),
         WriteBackStatus::Truncated},
        {"DCMD transfer past the answer", dcmdCommand(64, 0, 36), Answer(6, 3, 36, 28 + 3).put(0, 4),
         WriteBackStatus::Truncated},
        {"DCMD transfer longer than the buffer", dcmdCommand(40, 4, 36), Answer(6, 3, 36, 28 + 5).put(0, 5),
         WriteBackStatus::TooLong},
        {"DCMD answer for an area without a block", Command(1, 0, 30), Answer(6, 3, 36, 28).put(0, 0),
         WriteBackStatus::TooLong},
        {"DCMD slot pointing outside the area", dcmdCommand(64, 4, 36 + 64),
         Answer(6, 3, 36, 28 + 4).put(0, 4), WriteBackStatus::TooLong},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.description);
        const auto header = c.command.header();
        const auto area = c.command.area;
        void* pData = c.command.rec.pData;
        EXPECT_EQ(c.answer.writeInto(c.command), c.expected);
        EXPECT_EQ(c.command.header(), header);
        EXPECT_EQ(c.command.area, area);
        EXPECT_EQ(c.command.rec.pData, pData);
    }
}

}  // namespace
