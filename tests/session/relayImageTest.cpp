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

TEST(RelayRequestImage, PlainCommandCarriesHeaderAndDataSizeBytes) {
    Command empty(1, 5, 0);
    auto image = imageOf(empty);
    EXPECT_EQ(image.size(), 32u);
    EXPECT_EQ(base64Length(image), 44u);
    EXPECT_EQ(image, empty.header());

    Command plain(2, 1, 20);
    plain.rec.dataSize = 12;
    image = imageOf(plain);
    ASSERT_EQ(image.size(), 44u);
    EXPECT_EQ(slice(image, 0, 32), plain.header());
    EXPECT_EQ(slice(image, 32, 12), plain.bytes(0, 12));
}

TEST(RelayRequestImage, PassThroughRecordsTravelWhole) {
    Command scsi(6, 0, 64 + 10);
    scsi.put(60, 10);
    auto image = imageOf(scsi);
    ASSERT_EQ(image.size(), 96u + 10);
    EXPECT_EQ(slice(image, 32, 74), scsi.bytes(0, 74));

    Command scsiEmpty(6, 0, 64);
    scsiEmpty.put(60, 0);
    EXPECT_EQ(imageOf(scsiEmpty).size(), 96u);

    Command smp(6, 1, 24 + 24);
    smp.put(16, 16);
    smp.put(20, 8);
    image = imageOf(smp);
    ASSERT_EQ(image.size(), 80u);
    EXPECT_EQ(base64Length(image), 108u);
    EXPECT_EQ(slice(image, 32, 48), smp.bytes(0, 48));

    Command smpEmpty(6, 1, 24);
    smpEmpty.put(16, 0);
    smpEmpty.put(20, 0);
    EXPECT_EQ(imageOf(smpEmpty).size(), 56u);

    Command stp(6, 2, 40 + 10 + 3);
    stp.put(32, 4);
    stp.put(36, 6);
    image = imageOf(stp);
    ASSERT_EQ(image.size(), 82u);
    EXPECT_EQ(slice(image, 32, 50), stp.bytes(0, 50));
}

TEST(RelayRequestImage, DcmdLeavesItsAddressSlotBehind) {
    // Data moved behind the 36-byte block, as the entry point does for the opcodes it moves.
    Command moved(6, 3, 36 + 8);
    moved.dcmd(8, 36);
    auto image = imageOf(moved);
    ASSERT_EQ(image.size(), 68u);
    EXPECT_EQ(slice(image, 0, 32), moved.header());
    EXPECT_EQ(slice(image, 32, 28), moved.bytes(0, 28));
    EXPECT_EQ(slice(image, 60, 8), moved.bytes(36, 8));

    // Data left at offset 32, where the slot's upper half lies over its first four bytes.
    Command inPlace(6, 3, 32 + 8);
    inPlace.dcmd(8, 32);
    image = imageOf(inPlace);
    ASSERT_EQ(image.size(), 68u);
    EXPECT_EQ(slice(image, 60, 8), inPlace.bytes(32, 8));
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

TEST(RelayRequestImage, DcmdTransferBufferMustLieInsideTheArea) {
    Command outside(6, 3, 40);
    outside.put(0, 4);
    putAddress(outside.area.data() + 28, outside.area.data() + 64);
    U32 size;
    EXPECT_EQ(sizeOf(outside, size), RequestImageStatus::DoesNotFit);

    Command before(6, 3, 40);
    before.put(0, 4);
    putAddress(before.area.data() + 28, before.area.data() - 4);
    EXPECT_EQ(sizeOf(before, size), RequestImageStatus::DoesNotFit);

    Command garbage(6, 3, 40);
    garbage.put(0, 1);
    putAddress(garbage.area.data() + 28, reinterpret_cast<void*>(0x10));
    EXPECT_EQ(sizeOf(garbage, size), RequestImageStatus::DoesNotFit);

    Command tooLong(6, 3, 40);
    tooLong.dcmd(5, 36);
    EXPECT_EQ(sizeOf(tooLong, size), RequestImageStatus::DoesNotFit);

    Command wraps(6, 3, 40);
    wraps.dcmd(0xFFFFFFF0u, 36);
    EXPECT_EQ(requestImageSize(wraps.rec, SIZE_MAX, size), RequestImageStatus::DoesNotFit);

    Command atEnd(6, 3, 36);
    atEnd.dcmd(0, 36);
    ASSERT_EQ(sizeOf(atEnd, size), RequestImageStatus::Ok);
    EXPECT_EQ(size, 60u);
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

TEST(RelayWriteBack, PassThroughAnswersWriteTheWholeRecord) {
    Command scsi(6, 0, 64 + 16);
    Answer scsiAnswer(6, 0, 0, 64 + 16);
    scsiAnswer.put(60, 16);
    ASSERT_EQ(scsiAnswer.writeInto(scsi), WriteBackStatus::Written);
    EXPECT_EQ(scsi.area, scsiAnswer.body(0, 80));

    Command smp(6, 1, 24 + 24);
    Answer smpAnswer(6, 1, 0, 24 + 24);
    smpAnswer.put(16, 16).put(20, 8);
    ASSERT_EQ(smpAnswer.writeInto(smp), WriteBackStatus::Written);
    EXPECT_EQ(smp.area, smpAnswer.body(0, 48));

    Command stp(6, 2, 40 + 10 + 2);
    const auto stpBefore = stp.area;
    Answer stpAnswer(6, 2, 0, 40 + 10);
    stpAnswer.put(32, 3).put(36, 7);
    ASSERT_EQ(stpAnswer.writeInto(stp), WriteBackStatus::Written);
    EXPECT_EQ(stp.bytes(0, 50), stpAnswer.body(0, 50));
    EXPECT_EQ(stp.bytes(50, 2), slice(stpBefore, 50, 2));

    Command headerOnly(1, 0, 4);
    const auto headerOnlyBefore = headerOnly.area;
    Answer noData(1, 0, 0, 0);
    ASSERT_EQ(noData.writeInto(headerOnly), WriteBackStatus::Written);
    EXPECT_EQ(headerOnly.area, headerOnlyBefore);
}

TEST(RelayWriteBack, DcmdAnswerKeepsTheAddressSlotAndFillsTheTransferBuffer) {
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
