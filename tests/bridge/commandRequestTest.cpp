// SPDX-License-Identifier: Apache-2.0
// The command entry's logic over the bytes of a request, with a stand-in for the session: path
// choice, subscription names, the command object, the DCMD fix-up, the relay choice and the
// bounds. Requests are exact-size heap blocks, so AddressSanitizer sees any access past the end.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "FakeJniEnv.h"
#include "bridge/JavaArrayRange.h"
#include "bridge/commandRequest.h"

namespace {

constexpr U32 MOVED_OPCODE = 0x01150302;
constexpr U32 UNMOVED_OPCODE = 0x01150303;

// A CIMJNICmdParam with its data area, and small verbs to fill and read it.
struct Request {
    std::vector<unsigned char> bytes;

    explicit Request(std::size_t dataAreaSize) : bytes(OFF_DATA_AREA + dataAreaSize, 0) {
        text(OFF_IP_ADDRESS, "10.0.0.5").text(OFF_PORT, "5989").text(OFF_USER_NAME, "root");
        text(OFF_PASSWORD, "secret");
        put32(OFF_RET_VAL, 0xAAAAAAAA);
    }
    Request& text(std::size_t offset, const std::string& value) {
        std::memcpy(bytes.data() + offset, value.data(), value.size());
        return *this;
    }
    Request& put8(std::size_t offset, U8 v) {
        bytes[offset] = v;
        return *this;
    }
    Request& put16(std::size_t offset, U16 v) {
        std::memcpy(bytes.data() + offset, &v, sizeof v);
        return *this;
    }
    Request& put32(std::size_t offset, U32 v) {
        std::memcpy(bytes.data() + offset, &v, sizeof v);
        return *this;
    }
    Request& put64(std::size_t offset, U64 v) {
        std::memcpy(bytes.data() + offset, &v, sizeof v);
        return *this;
    }
    // cmdType, cmd, ctrlId and dataSize of the command record.
    Request& command(U8 cmdType, U8 cmd, U32 ctrlId = 0, U32 dataSize = 0) {
        put8(OFF_CMD_PARAM, cmdType).put8(OFF_CMD_PARAM + 1, cmd).put32(OFF_CMD_PARAM + 4, ctrlId);
        return put32(OFF_CMD_PARAM + 28, dataSize);
    }
    U32 get32(std::size_t offset) const {
        U32 v;
        std::memcpy(&v, bytes.data() + offset, sizeof v);
        return v;
    }
    U64 get64(std::size_t offset) const {
        U64 v;
        std::memcpy(&v, bytes.data() + offset, sizeof v);
        return v;
    }
    unsigned char* data() { return bytes.data() + OFF_DATA_AREA; }
    std::size_t dataAreaSize() const { return bytes.size() - OFF_DATA_AREA; }
    U32 recordDataSize() const { return get32(OFF_CMD_PARAM + 28); }
    U64 recordPData() const { return get64(OFF_CMD_PARAM + 32); }
    U32 retVal() const { return get32(OFF_RET_VAL); }
};

// Stands in for gCIMOMOpObj: records the calls, and answers as a test scripts it.
struct FakeSession {
    std::vector<std::string> calls;
    std::vector<std::string> reinitArgs;
    std::string filterName, handlerName;
    bool methodEx = false;
    AENResult aenOutcome = AEN_OK;
    std::function<void(PravixCmd&)> onProcessCmd;
    std::function<void(unsigned int*, PX_LIB_CMD_PARAM_T*, DataArea&)> onProcessCmdEx;

    void reinitClient(std::string hostIP, std::string port, std::string userName, std::string password) {
        calls.push_back("reinitClient");
        reinitArgs = {hostIP, port, userName, password};
    }
    AENResult subscribeToAEN(std::string filter, std::string handler) {
        calls.push_back("subscribeToAEN");
        filterName = filter;
        handlerName = handler;
        return aenOutcome;
    }
    AENResult unsubscribeFromAEN(std::string filter, std::string handler) {
        calls.push_back("unsubscribeFromAEN");
        filterName = filter;
        handlerName = handler;
        return aenOutcome;
    }
    bool getMethodEx() { return methodEx; }
    void processCmd(PravixCmd& cmd) {
        calls.push_back("processCmd");
        if (onProcessCmd) onProcessCmd(cmd);
    }
    void processCmdEx(unsigned int* retCode, PX_LIB_CMD_PARAM_T* plcpt, DataArea& area) {
        calls.push_back("processCmdEx");
        if (onProcessCmdEx) onProcessCmdEx(retCode, plcpt, area);
    }
};

std::string localAddress = "10.0.0.9";

void run(Request& request, FakeSession& session) {
    processCommandRequest(std::span<unsigned char>(request.bytes), session, [] { return localAddress; });
}

std::vector<std::string> calls(std::initializer_list<const char*> names) {
    return std::vector<std::string>(names.begin(), names.end());
}

TEST(CommandRequest, SelectsThePathFromTheFirstTwoBytes) {
    struct Case {
        const char* description;
        U8 cmdType, cmd;
        CommandPath path;
    };
    const Case cases[] = {
        {"subscribe", 0, 1, CommandPath::Subscribe}, {"unsubscribe", 0, 2, CommandPath::Unsubscribe},
        {"DCMD", 6, 3, CommandPath::Relay},          {"type 0 code 3", 0, 3, CommandPath::Relay},
        {"type 1 code 0", 1, 0, CommandPath::Relay}, {"bytes swapped", 1, 0, CommandPath::Relay},
        {"type 2 code 1", 2, 1, CommandPath::Relay}, {"type 0 code 0", 0, 0, CommandPath::Relay},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        EXPECT_EQ(selectPath(c.cmdType, c.cmd), c.path);
    }
}

TEST(CommandRequest, SubscribeAndUnsubscribeUseTheServerAndLocalAddressesAndWriteTheirOutcome) {
    for (U8 cmd : {U8{1}, U8{2}}) {
        for (AENResult outcome : {AEN_OK, AEN_HANDLER_FAILED, AEN_NOT_FOUND}) {
            SCOPED_TRACE(std::to_string(cmd) + " outcome " + std::to_string(outcome));
            Request request(64);
            request.command(0, cmd).put64(OFF_CMD_PARAM + 32, 0x1122334455667788);
            request.put32(OFF_RET_VAL, 0xdeadbeef);
            std::vector<unsigned char> expected = request.bytes;
            std::memcpy(expected.data() + OFF_RET_VAL, &outcome, 4);
            FakeSession session;
            session.methodEx = true;
            session.aenOutcome = outcome;
            run(request, session);
            EXPECT_EQ(session.calls,
                      calls({"reinitClient", cmd == 1 ? "subscribeToAEN" : "unsubscribeFromAEN"}));
            EXPECT_EQ(session.filterName, "10.0.0.5_10.0.0.9");
            EXPECT_EQ(session.handlerName, "10.0.0.5_10.0.0.9");
            // Only retVal is written, pData included stays as it was.
            EXPECT_EQ(request.bytes, expected);
        }
    }
}

TEST(CommandRequest, ReappliesTheConnectionBlockOnEveryCall) {
    Request request(0);
    request.text(OFF_PORT, "5989").text(OFF_USER_NAME, "1234user");
    FakeSession session;
    session.methodEx = true;
    run(request, session);
    EXPECT_EQ(session.reinitArgs, (std::vector<std::string>{"10.0.0.5", "5989", "1234user", "secret"}));
}

TEST(CommandRequest, RefusesSubscriptionNamesLongerThanTheirBuffers) {
    struct Case {
        const char* description;
        std::string ip, local;
        bool accepted;
    };
    const Case cases[] = {
        {"39 characters fit", std::string(19, '1'), std::string(19, '2'), true},
        {"40 characters do not", std::string(20, '1'), std::string(19, '2'), false},
        {"IPv6 server and local addresses", "fd00::1234:5678:9abc:def0", "fd00::aaaa:bbbb:cccc:dddd", false},
        {"no local address", "10.0.0.5", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        Request request(0);
        request.text(OFF_IP_ADDRESS, std::string(32, '\0')).text(OFF_IP_ADDRESS, c.ip).command(0, 1);
        localAddress = c.local;
        FakeSession session;
        testing::internal::CaptureStdout();
        run(request, session);
        std::string out = testing::internal::GetCapturedStdout();
        localAddress = "10.0.0.9";
        if (c.accepted) {
            EXPECT_EQ(session.calls, calls({"reinitClient", "subscribeToAEN"}));
            EXPECT_EQ(session.filterName, c.ip + "_" + c.local);
            EXPECT_EQ(out, "");
        } else {
            EXPECT_EQ(session.calls, calls({"reinitClient"}));
            EXPECT_EQ(out, "Subscription name " + c.ip + "_" + c.local + " is longer than 39 characters\n");
            EXPECT_EQ(request.retVal(), AEN_NAME_TOO_LONG);
        }
    }
}

// The reference fields a command object has set, by name, with their values.
std::map<std::string, U64> referenceFields(const PravixCmd& cmd) {
    std::map<std::string, U64> fields;
    U8 u8 = 0;
    U16 u16 = 0;
    U32 u32 = 0;
    if (cmd.getPdDeviceId(u16)) fields["PdDeviceId"] = u16;
    if (cmd.getPdSeqNum(u16)) fields["PdSeqNum"] = u16;
    if (cmd.getLdSeqNum(u16)) fields["LdSeqNum"] = u16;
    if (cmd.getLdTargetId(u8)) fields["LdTargetId"] = u8;
    if (cmd.getArrayRef(u16)) fields["ArrayRef"] = u16;
    if (cmd.getArraySeqNum(u16)) fields["ArraySeqNum"] = u16;
    if (cmd.getConfigGuidIndex(u8)) fields["ConfigGuidIndex"] = u8;
    if (cmd.getEventSeqNum(u32)) fields["EventSeqNum"] = u32;
    if (cmd.getEnclDeviceId(u16)) fields["EnclDeviceId"] = u16;
    if (cmd.getEnclElementIndex(u16)) fields["EnclElementIndex"] = u16;
    return fields;
}

TEST(CommandRequest, FillsDiscriminantAndReferenceFieldsByCommandType) {
    // Reference bytes at record offset 8 are 01 02 03 04.
    struct Case {
        const char* description;
        U8 cmdType, cmd;
        U8 discriminant;
        std::map<std::string, U64> fields;
    };
    const Case cases[] = {
        {"physical drive", 2, 5, 1, {{"PdDeviceId", 0x0201}, {"PdSeqNum", 0x0403}}},
        {"logical drive", 3, 5, 4, {{"LdSeqNum", 0x0201}, {"LdTargetId", 0x03}}},
        {"array", 4, 8, 3, {{"ArrayRef", 0x0403}, {"ArraySeqNum", 0x0201}}},
        {"configuration", 4, 7, 6, {{"ConfigGuidIndex", 0x01}}},
        {"event", 7, 1, 5, {{"EventSeqNum", 0x04030201}}},
        {"enclosure", 8, 2, 2, {{"EnclDeviceId", 0x0201}, {"EnclElementIndex", 0x03}}},
        {"type 0 code 3", 0, 3, 0, {}},
        {"type 1", 1, 9, 0, {}},
        {"type 5", 5, 9, 0, {}},
        {"type 6", 6, 3, 0, {}},
        {"type 9", 9, 1, 0, {}},
        {"type 255", 255, 1, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        Request request(0);
        request.command(c.cmdType, c.cmd, 0x00000007, 12).put32(OFF_CMD_PARAM + 8, 0x04030201);
        request.put64(OFF_CMD_PARAM + 16, 0x8877665544332211);
        PX_LIB_CMD_PARAM_T record;
        std::memcpy(&record, request.bytes.data() + OFF_CMD_PARAM, sizeof record);
        PravixCmd cmd(record.ctrlId);
        fillCommand(cmd, record);

        U8 u8 = 0;
        EXPECT_TRUE(cmd.getCmdType(u8) && u8 == c.cmdType);
        EXPECT_TRUE(cmd.getCmd(u8) && u8 == c.cmd);
        EXPECT_TRUE(cmd.getDeviceDescriminant(u8));
        EXPECT_EQ(u8, c.discriminant);
        U64 u64 = 0;
        EXPECT_TRUE(cmd.getCmdParam(u64) && u64 == 0x8877665544332211);
        U32 u32 = 0;
        EXPECT_TRUE(cmd.getDataSize(u32) && u32 == 12);
        EXPECT_EQ(referenceFields(cmd), c.fields);
    }
}

TEST(CommandRequest, ClassicRelayWritesTheReturnCodeAndAtMostDataSizeAnswerBytes) {
    struct Case {
        const char* description;
        std::size_t dataAreaSize;
        U32 dataSize;
        std::size_t answerSize;
        std::size_t written;
    };
    const Case cases[] = {
        {"longer answer: cut at dataSize, not at the array's end", 8, 4, 10, 4},
        {"shorter answer: only its bytes", 8, 6, 3, 3},
        {"dataSize filling the area", 8, 8, 10, 8},
        {"no data", 8, 0, 10, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        Request request(c.dataAreaSize);
        request.command(0, 3, 0x00000005, c.dataSize);
        for (std::size_t i = 0; i < c.dataAreaSize; ++i)
            request.put8(OFF_DATA_AREA + i, static_cast<U8>(0xC0 + i));
        const std::vector<unsigned char> before(request.data(), request.data() + c.dataAreaSize);
        FakeSession session;
        std::vector<U8> payload;
        session.onProcessCmd = [&](PravixCmd& cmd) {
            U16 ctrlId = 0;
            EXPECT_TRUE(cmd.getCtrlId(ctrlId) && ctrlId == 5);
            cmd.getPData(payload);
            cmd.setReturnCode(0x77);
            std::vector<U8> answer(c.answerSize);
            for (std::size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<U8>(i + 1);
            cmd.setPData(answer);
        };
        run(request, session);
        EXPECT_EQ(session.calls, calls({"reinitClient", "processCmd"}));
        EXPECT_EQ(payload, std::vector<U8>(before.begin(), before.begin() + c.dataSize));
        EXPECT_EQ(request.retVal(), 0x77u);
        std::vector<unsigned char> expected = before;
        for (std::size_t i = 0; i < c.written; ++i) expected[i] = static_cast<unsigned char>(i + 1);
        EXPECT_EQ(std::vector<unsigned char>(request.data(), request.data() + c.dataAreaSize), expected);
    }
}

TEST(CommandRequest, ClassicRelayIsGatedOnTheControllerIdsTopByte) {
    for (U32 ctrlId : {0x01000000u, 0x02000005u, 0xFF000000u}) {
        SCOPED_TRACE(ctrlId);
        Request request(4);
        request.command(2, 1, ctrlId, 4).put32(OFF_DATA_AREA, 0x01020304);
        const std::vector<unsigned char> before = request.bytes;
        FakeSession session;
        run(request, session);
        EXPECT_EQ(session.calls, calls({"reinitClient"}));
        EXPECT_EQ(request.bytes, before);
    }
}

TEST(CommandRequest, ExtendedRelayGetsTheDataAreaAndItsAnswerHeaderReachesTheArray) {
    Request request(16);
    request.command(2, 1, 0x02000001, 16).put64(OFF_CMD_PARAM + 32, 0x1122334455667788);
    FakeSession session;
    session.methodEx = true;
    session.onProcessCmdEx = [&](unsigned int* retCode, PX_LIB_CMD_PARAM_T* plcpt, DataArea& area) {
        EXPECT_EQ(*retCode, 0xAAAAAAAAu);
        EXPECT_EQ(plcpt->ctrlId, 0x02000001u);
        EXPECT_EQ(plcpt->pData, static_cast<void*>(request.data()));
        EXPECT_EQ(area.memory(), request.data());
        EXPECT_EQ(area.size(), 16u);
        *retCode = 3;
        plcpt->cmdType = 9;
        plcpt->dataSize = 5;
        std::memset(plcpt->pData, 0x5A, area.size());
    };
    run(request, session);
    EXPECT_EQ(session.calls, calls({"reinitClient", "processCmdEx"}));
    EXPECT_EQ(request.retVal(), 3u);
    EXPECT_EQ(request.bytes[OFF_CMD_PARAM], 9);
    EXPECT_EQ(request.recordDataSize(), 5u);
    EXPECT_EQ(request.data()[15], 0x5A);
    EXPECT_EQ(request.recordPData(), 0x1122334455667788u);
}

// A DCMD block at the start of the data area: length L, the opcode, the caller's data at 32.
Request dcmdRequest(U32 opCode, U32 length, std::size_t dataAreaSize) {
    Request request(dataAreaSize);
    request.command(6, 3, 0x00000001, static_cast<U32>(36 + length));
    request.put32(OFF_DATA_AREA, length).put32(OFF_DATA_AREA + 4, opCode);
    for (U32 i = 0; i < length; ++i) request.put8(OFF_DATA_AREA + 32 + i, static_cast<U8>(0x10 + i));
    return request;
}

TEST(CommandRequest, DcmdFixUpMovesTheDataOfListedOpcodes) {
    for (U32 opCode : {0x01080102u, 0x010F0200u, 0x01140300u, 0x01150100u, 0x01150302u, 0x01150500u,
                       0x01150700u, 0x01150800u}) {
        SCOPED_TRACE(opCode);
        EXPECT_TRUE(isMovedDcmdOpcode(opCode));
        const U32 length = 6;
        Request request = dcmdRequest(opCode, length, 36 + length);  // exactly fits
        FakeSession session;
        std::vector<U8> payload;
        U32 commandDataSize = 0;
        session.onProcessCmd = [&](PravixCmd& cmd) {
            cmd.getPData(payload);
            cmd.getDataSize(commandDataSize);
        };
        run(request, session);
        ASSERT_EQ(session.calls, calls({"reinitClient", "processCmd"}));
        EXPECT_EQ(request.recordDataSize(), 36u);
        EXPECT_EQ(commandDataSize, 36 + length);
        for (U32 i = 0; i < length; ++i) EXPECT_EQ(request.data()[36 + i], 0x10 + i);
        // The 8-byte slot at 28 holds the data's offset, 36; its upper half covers the four bytes
        // the move cleared at 32.
        EXPECT_EQ(request.get64(OFF_DATA_AREA + 28), 36u);
        // The command object takes the fixed-up area.
        ASSERT_EQ(payload.size(), 36 + length);
        EXPECT_EQ(std::memcmp(payload.data(), request.data(), payload.size()), 0);
    }
}

TEST(CommandRequest, DcmdFixUpLeavesOtherOpcodesInPlace) {
    EXPECT_FALSE(isMovedDcmdOpcode(UNMOVED_OPCODE));
    Request request = dcmdRequest(UNMOVED_OPCODE, 8, 64);
    FakeSession session;
    run(request, session);
    EXPECT_EQ(request.recordDataSize(), 36u);
    // The 8-byte slot at 28 holds the data's offset, 32, and so covers the first four data bytes.
    EXPECT_EQ(request.get64(OFF_DATA_AREA + 28), 32u);
    for (U32 i = 4; i < 8; ++i) EXPECT_EQ(request.data()[32 + i], 0x10 + i);
}

TEST(CommandRequest, OnlyCommandThreeOfTypeSixIsFixedUp) {
    for (U8 cmd : {U8{0}, U8{1}, U8{2}, U8{4}}) {
        SCOPED_TRACE(cmd);
        Request request = dcmdRequest(MOVED_OPCODE, 6, 48);
        request.put8(OFF_CMD_PARAM + 1, cmd);
        const std::vector<unsigned char> dataBefore(request.data(), request.data() + request.dataAreaSize());
        FakeSession session;
        run(request, session);
        EXPECT_EQ(request.recordDataSize(), 42u);
        EXPECT_EQ(std::vector<unsigned char>(request.data(), request.data() + request.dataAreaSize()),
                  dataBefore);
    }
}

TEST(CommandRequest, RefusesRelaysThatDoNotFitTheDataArea) {
    struct Case {
        const char* description;
        Request request;
        const char* line;
    };
    Case cases[] = {
        {"payload past the area", Request(8).command(2, 1, 1, 9),
         "processPXPassthroughCommand: data size 9 is larger than the 8-byte data area; command not sent\n"},
        {"payload with no area", Request(0).command(0, 3, 1, 1),
         "processPXPassthroughCommand: data size 1 is larger than the 0-byte data area; command not sent\n"},
        {"DCMD block cut short", Request(35).command(6, 3, 1, 0),
         "processPXPassthroughCommand: data area of 35 bytes is shorter than the 36-byte DCMD block; command "
         "not "
         "sent\n"},
        {"moved DCMD data past the area", dcmdRequest(MOVED_OPCODE, 6, 41).command(6, 3, 1, 41),
         "processPXPassthroughCommand: DCMD transfer length 6 does not fit the 41-byte data area after the "
         "36-byte "
         "block; command not sent\n"},
        {"huge DCMD transfer length", dcmdRequest(MOVED_OPCODE, 0, 64).put32(OFF_DATA_AREA, 0xFFFFFFF0),
         "processPXPassthroughCommand: DCMD transfer length 4294967280 does not fit the 64-byte data area "
         "after the "
         "36-byte block; command not sent\n"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.description);
        const std::vector<unsigned char> before = c.request.bytes;
        for (bool methodEx : {false, true}) {
            FakeSession session;
            session.methodEx = methodEx;
            testing::internal::CaptureStdout();
            run(c.request, session);
            EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
            EXPECT_EQ(session.calls, calls({"reinitClient"}));
            EXPECT_EQ(c.request.bytes, before);
        }
    }
}

TEST(CommandRequest, RefusesOnlyForTheLengthsTheChosenRelayUses) {
    enum Relay { Classic, Extended, Gated };
    const char* const noLine = "";
    const std::string tooLarge =
        "processPXPassthroughCommand: data size 100 is larger than the 64-byte data area; command not sent\n";
    struct Case {
        const char* description;
        U8 cmdType, cmd;
        Relay relay;
        bool sent;
    };
    // Every request claims dataSize 100 for a 64-byte area.
    const Case cases[] = {
        {"plain, classic: its payload", 2, 1, Classic, false},
        {"plain, extended: its image body", 2, 1, Extended, false},
        {"plain, library type 1 without the extended method: nothing is read", 2, 1, Gated, true},
        {"SCSI, classic: its payload", 6, 0, Classic, false},
        {"SCSI, extended: the record's own lengths count", 6, 0, Extended, true},
        {"SMP, extended", 6, 1, Extended, true},
        {"STP, extended", 6, 2, Extended, true},
        {"DCMD, extended: the block and its transfer bytes count", 6, 3, Extended, true},
        {"DCMD, classic: its payload", 6, 3, Classic, false},
        {"unknown pass-through, extended: nothing is read", 6, 7, Extended, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        Request request(64);
        request.command(c.cmdType, c.cmd, c.relay == Gated ? 0x01000000u : 0u, 100);
        request.put32(OFF_DATA_AREA, 8).put32(OFF_DATA_AREA + 4, MOVED_OPCODE);
        FakeSession session;
        session.methodEx = c.relay == Extended;
        testing::internal::CaptureStdout();
        run(request, session);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.sent ? noLine : tooLarge);
        std::vector<std::string> expected = {"reinitClient"};
        if (c.sent && c.relay != Gated)
            expected.push_back(c.relay == Extended ? "processCmdEx" : "processCmd");
        EXPECT_EQ(session.calls, expected);
    }
}

// Whether bytes hold, at any offset, an 8-byte little-endian value that points into [begin, end].
bool holdsAddressInto(const std::vector<unsigned char>& bytes, const unsigned char* begin,
                      const unsigned char* end) {
    for (std::size_t i = 0; i + 8 <= bytes.size(); ++i) {
        U64 v;
        std::memcpy(&v, bytes.data() + i, sizeof v);
        if (v >= reinterpret_cast<U64>(begin) && v <= reinterpret_cast<U64>(end)) return true;
    }
    return false;
}

TEST(CommandRequest, NoAddressOfThisProcessReachesTheCallerOrTheHost) {
    struct Case {
        const char* description;
        U8 cmdType, cmd;
        U32 opCode;
        U32 ctrlId;
        bool methodEx;
    };
    const Case cases[] = {
        {"plain, classic", 2, 1, 0, 0, false},
        {"plain, extended", 2, 1, 0, 0, true},
        {"plain, not relayed", 2, 1, 0, 0x01000000, false},
        {"DCMD with data moved, classic", 6, 3, MOVED_OPCODE, 0, false},
        {"DCMD with data moved, extended", 6, 3, MOVED_OPCODE, 0, true},
        {"DCMD with data in place, classic", 6, 3, UNMOVED_OPCODE, 0, false},
        {"DCMD with data in place, extended", 6, 3, UNMOVED_OPCODE, 0, true},
        {"DCMD, not relayed", 6, 3, MOVED_OPCODE, 0x01000000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        Request request(64);
        request.command(c.cmdType, c.cmd, c.ctrlId, 48).put64(OFF_CMD_PARAM + 32, 0x0123456789ABCDEF);
        request.put32(OFF_DATA_AREA, 8).put32(OFF_DATA_AREA + 4, c.opCode);
        FakeSession session;
        session.methodEx = c.methodEx;
        std::vector<U8> payload;
        session.onProcessCmd = [&](PravixCmd& cmd) { cmd.getPData(payload); };
        run(request, session);
        const unsigned char* begin = request.bytes.data();
        const unsigned char* end = begin + request.bytes.size();
        // The caller gets its own pData back, and no address anywhere in its array.
        EXPECT_EQ(request.recordPData(), 0x0123456789ABCDEFu);
        EXPECT_FALSE(holdsAddressInto(request.bytes, begin, end));
        // What the classic relay sends the host holds none either.
        EXPECT_FALSE(holdsAddressInto(payload, begin, end));
    }
}

// The entry reads and writes the Java array by range (JavaArrayRange over the fake JVM), the DCMD
// fix-up moving the data a chunk at a time from the last chunk back: for data lengths on both
// sides of the chunk size, each relay must see the same bytes, and leave the same array, as over
// the request held in memory.
TEST(CommandRequest, AJavaArrayReachedByRangeEndsAsTheRequestInMemoryDoes) {
    constexpr std::size_t K = DATA_AREA_CHUNK;
    for (bool extended : {true, false}) {
        for (std::size_t length : {std::size_t{1}, K - 5, K - 4, K - 3, K, K + 1, 2 * K + 3}) {
            SCOPED_TRACE(std::string(extended ? "extended " : "classic ") + std::to_string(length));
            // Three bytes past the moved data, which no relay may touch.
            Request request(36 + length + 3);
            request.command(6, 3, 0x00000001, static_cast<U32>(36 + length));
            for (std::size_t i = 0; i < request.dataAreaSize(); ++i)
                request.put8(OFF_DATA_AREA + i, static_cast<U8>(i * 7 + i / 251));
            request.put32(OFF_DATA_AREA, static_cast<U32>(length)).put32(OFF_DATA_AREA + 4, MOVED_OPCODE);

            // Each relay records the area as it gets it and answers over part of it.
            auto relayInto = [extended](std::vector<U8>& seen) {
                FakeSession session;
                session.methodEx = extended;
                session.onProcessCmdEx = [&seen](unsigned int* retCode, PX_LIB_CMD_PARAM_T* plcpt, DataArea& area) {
                    seen.resize(area.size());
                    area.read(0, seen.data(), seen.size());
                    std::vector<U8> answer(area.size() - 3);
                    for (std::size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<U8>(0xC3 ^ i);
                    area.write(0, answer.data(), answer.size());
                    plcpt->dataSize = 17;
                    *retCode = 0;
                };
                session.onProcessCmd = [&seen](PravixCmd& cmd) {
                    cmd.getPData(seen);
                    std::vector<U8> answer(seen.size() + 9);
                    for (std::size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<U8>(0x3C ^ i);
                    cmd.setPData(answer);
                    cmd.setReturnCode(7);
                };
                return session;
            };

            std::vector<U8> seenInMemory;
            Request inMemory = request;
            FakeSession memorySession = relayInto(seenInMemory);
            testing::internal::CaptureStdout();
            run(inMemory, memorySession);
            const std::string memoryLines = testing::internal::GetCapturedStdout();

            std::vector<U8> seenByRange;
            FakeSession rangeSession = relayInto(seenByRange);
            FakeJniEnv fake;
            jbyteArray array = fake.newByteArray(request.bytes);
            testing::internal::CaptureStdout();
            {
                JavaRequestHeader header(fake.env(), array);
                JavaArrayRange dataArea(fake.env(), array, OFF_DATA_AREA, request.dataAreaSize());
                processCommandRequest(header.bytes(), dataArea, rangeSession, [] { return localAddress; });
            }
            EXPECT_EQ(testing::internal::GetCapturedStdout(), memoryLines);
            EXPECT_EQ(rangeSession.calls, memorySession.calls);
            EXPECT_FALSE(seenInMemory.empty());
            EXPECT_TRUE(seenByRange == seenInMemory) << "the relays were given different bytes";
            EXPECT_TRUE(fake.contents(array) == inMemory.bytes) << "the arrays differ after the call";
            EXPECT_EQ(fake.opens(), 0);
        }
    }
}

}  // namespace
