// SPDX-License-Identifier: Apache-2.0
// PravixCmd: flags, low-bit storage, and the two PData forms in both directions.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "session/PravixCmd.h"

namespace {

TEST(PravixCmd, ConstructorKeepsLowSixteenBitsOfControllerIdAndNothingElse) {
    PravixCmd cmd((1u << 24) + 3);
    U16 ctrl = 0;
    ASSERT_TRUE(cmd.getCtrlId(ctrl));
    EXPECT_EQ(ctrl, 3);

    U8 u8 = 0xAA;
    U16 u16 = 0xAAAA;
    U32 u32 = 0xAAAAAAAA;
    U64 u64 = 0xAAAAAAAAAAAAAAAAull;
    EXPECT_FALSE(cmd.getCmdType(u8));
    EXPECT_FALSE(cmd.getCmd(u8));
    EXPECT_FALSE(cmd.getDeviceDescriminant(u8));
    EXPECT_FALSE(cmd.getPdDeviceId(u16));
    EXPECT_FALSE(cmd.getPdSeqNum(u16));
    EXPECT_FALSE(cmd.getEnclDeviceId(u16));
    EXPECT_FALSE(cmd.getEnclElementIndex(u16));
    EXPECT_FALSE(cmd.getArraySeqNum(u16));
    EXPECT_FALSE(cmd.getArrayRef(u16));
    EXPECT_FALSE(cmd.getLdSeqNum(u16));
    EXPECT_FALSE(cmd.getLdTargetId(u8));
    EXPECT_FALSE(cmd.getEventSeqNum(u32));
    EXPECT_FALSE(cmd.getConfigGuidIndex(u8));
    EXPECT_FALSE(cmd.getGenericRef(u64));
    EXPECT_FALSE(cmd.getCmdParam(u64));
    EXPECT_FALSE(cmd.getDataSize(u32));
    EXPECT_FALSE(cmd.getReturnCode(u32));
    // An unset getter leaves its argument alone.
    EXPECT_EQ(u8, 0xAA);
    EXPECT_EQ(u16, 0xAAAA);
    EXPECT_EQ(u32, 0xAAAAAAAAu);
    EXPECT_EQ(u64, 0xAAAAAAAAAAAAAAAAull);

    std::vector<U8> out{1, 2, 3};
    EXPECT_FALSE(cmd.getPData(out));
    EXPECT_TRUE(out.empty());
}

TEST(PravixCmd, SettersStoreTheArgumentsLowBits) {
    PravixCmd cmd(0);
    cmd.setCmdType(0xFE);
    cmd.setCmd(0x81);
    cmd.setDeviceDescriminant(6);
    cmd.setPdDeviceId((1u << 16) + 5);
    cmd.setPdSeqNum(0x12345678);
    cmd.setEnclDeviceId(0xFFFF0001);
    cmd.setEnclElementIndex(0x10002);
    cmd.setArraySeqNum(0x30003);
    cmd.setArrayRef(0x40004);
    cmd.setLdSeqNum(0x50005);
    cmd.setLdTargetId(0x7F);
    cmd.setEventSeqNum(0x1'0000'0009ull);
    cmd.setConfigGuidIndex((1u << 8) + 7);
    cmd.setGenericRef(0x0102030405060708ull);
    cmd.setCmdParam(0xFFFFFFFFFFFFFFFFull);
    cmd.setDataSize(0x2'0000'0010ull);
    cmd.setReturnCode(0xDEADBEEF);

    U8 u8;
    U16 u16;
    U32 u32;
    U64 u64;
    ASSERT_TRUE(cmd.getCmdType(u8));
    EXPECT_EQ(u8, 0xFE);
    ASSERT_TRUE(cmd.getCmd(u8));
    EXPECT_EQ(u8, 0x81);
    ASSERT_TRUE(cmd.getDeviceDescriminant(u8));
    EXPECT_EQ(u8, 6);
    ASSERT_TRUE(cmd.getPdDeviceId(u16));
    EXPECT_EQ(u16, 5);
    ASSERT_TRUE(cmd.getPdSeqNum(u16));
    EXPECT_EQ(u16, 0x5678);
    ASSERT_TRUE(cmd.getEnclDeviceId(u16));
    EXPECT_EQ(u16, 1);
    ASSERT_TRUE(cmd.getEnclElementIndex(u16));
    EXPECT_EQ(u16, 2);
    ASSERT_TRUE(cmd.getArraySeqNum(u16));
    EXPECT_EQ(u16, 3);
    ASSERT_TRUE(cmd.getArrayRef(u16));
    EXPECT_EQ(u16, 4);
    ASSERT_TRUE(cmd.getLdSeqNum(u16));
    EXPECT_EQ(u16, 5);
    ASSERT_TRUE(cmd.getLdTargetId(u8));
    EXPECT_EQ(u8, 0x7F);
    ASSERT_TRUE(cmd.getEventSeqNum(u32));
    EXPECT_EQ(u32, 9u);
    ASSERT_TRUE(cmd.getConfigGuidIndex(u8));
    EXPECT_EQ(u8, 7);
    ASSERT_TRUE(cmd.getGenericRef(u64));
    EXPECT_EQ(u64, 0x0102030405060708ull);
    ASSERT_TRUE(cmd.getCmdParam(u64));
    EXPECT_EQ(u64, 0xFFFFFFFFFFFFFFFFull);
    ASSERT_TRUE(cmd.getDataSize(u32));
    EXPECT_EQ(u32, 0x10u);
    ASSERT_TRUE(cmd.getReturnCode(u32));
    EXPECT_EQ(u32, 0xDEADBEEFu);
}

TEST(PravixCmd, SetPDataFromBytesAppendsDataSizeBytes) {
    const U8 bytes[] = {1, 2, 3, 4};
    PravixCmd cmd(1);
    std::vector<U8> out;

    cmd.setDataSize(0);
    cmd.setPData(bytes);
    EXPECT_TRUE(cmd.getPData(out));
    EXPECT_TRUE(out.empty());

    cmd.setDataSize(3);
    cmd.setPData(bytes);
    cmd.setPData(bytes);
    EXPECT_TRUE(cmd.getPData(out));
    EXPECT_EQ(out, (std::vector<U8>{1, 2, 3, 1, 2, 3}));

    // A null source contributes nothing instead of being read.
    cmd.setPData(static_cast<const U8*>(nullptr));
    EXPECT_TRUE(cmd.getPData(out));
    EXPECT_EQ(out.size(), 6u);
}

TEST(PravixCmd, SetPDataFromArrayReplacesTheBytes) {
    const U8 bytes[] = {9, 9};
    PravixCmd cmd(1);
    cmd.setDataSize(2);
    cmd.setPData(bytes);
    cmd.setPData(std::vector<U8>{7});
    std::vector<U8> out;
    EXPECT_TRUE(cmd.getPData(out));
    EXPECT_EQ(out, std::vector<U8>{7});
    cmd.setPData(std::vector<U8>{});
    EXPECT_TRUE(cmd.getPData(out));
    EXPECT_TRUE(out.empty());
}

TEST(PravixCmd, GetPDataIntoBufferNeedsDataSizeAndStopsAtTheCallersSize) {
    char area[8];
    std::memset(area, 'x', sizeof area);

    PravixCmd unsized(1);
    unsized.setPData(std::vector<U8>{1, 2, 3});
    EXPECT_TRUE(unsized.getPData(area, sizeof area));
    EXPECT_EQ(area[0], 'x');  // DataSize unset: nothing copied

    PravixCmd none(1);
    none.setDataSize(4);
    EXPECT_FALSE(none.getPData(area, sizeof area));
    EXPECT_EQ(area[0], 'x');

    // All of PData is copied (its length, not DataSize) ...
    PravixCmd cmd(1);
    cmd.setDataSize(2);
    cmd.setPData(std::vector<U8>{'a', 'b', 'c', 'd'});
    EXPECT_TRUE(cmd.getPData(area, sizeof area));
    EXPECT_EQ(std::string(area, 8), "abcdxxxx");
    EXPECT_TRUE(cmd.getPData(nullptr, 8));

    // ... but never more than the caller's area holds.
    cmd.setPData(std::vector<U8>(20, 'z'));
    EXPECT_TRUE(cmd.getPData(area, 5));
    EXPECT_EQ(std::string(area, 8), "zzzzzxxx");
}

TEST(PravixCmd, CopiesAreIndependent) {
    PravixCmd a(4);
    a.setCmdType(2);
    a.setPData(std::vector<U8>{1, 2});
    PravixCmd b = a;
    a.setPData(std::vector<U8>{3});
    a.setCmdType(9);
    std::vector<U8> out;
    U8 type;
    EXPECT_TRUE(b.getPData(out));
    EXPECT_EQ(out, (std::vector<U8>{1, 2}));
    ASSERT_TRUE(b.getCmdType(type));
    EXPECT_EQ(type, 2);
}

}  // namespace
