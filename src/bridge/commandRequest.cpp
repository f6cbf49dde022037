// SPDX-License-Identifier: Apache-2.0
#include "bridge/commandRequest.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "log/logLine.h"

namespace {

constexpr U16 SUBSCRIBE_CODE = 0x0100;
constexpr U16 UNSUBSCRIBE_CODE = 0x0200;

constexpr std::array<U32, 8> MOVED_DCMD_OPCODES = {
    0x01080102, 0x010F0200, 0x01140300, 0x01150100, 0x01150302, 0x01150500, 0x01150700, 0x01150800,
};

}  // namespace

CommandPath selectPath(U8 cmdType, U8 cmd) {
    U16 code = static_cast<U16>(cmdType | (cmd << 8));
    if (code == SUBSCRIBE_CODE) return CommandPath::Subscribe;
    if (code == UNSUBSCRIBE_CODE) return CommandPath::Unsubscribe;
    return CommandPath::Relay;
}

bool buildSubscriptionName(const std::string& ipAddress, const std::string& localAddress, std::string& name) {
    std::string built = ipAddress + "_" + localAddress;
    if (built.size() > MAX_SUBSCRIPTION_NAME) {
        logLine("Subscription name " + built + " is longer than " + std::to_string(MAX_SUBSCRIPTION_NAME) +
                " characters");
        return false;
    }
    name = std::move(built);
    return true;
}

void fillCommand(PravixCmd& cmd, const PX_LIB_CMD_PARAM_T& record) {
    cmd.setCmdType(record.cmdType);
    cmd.setCmd(record.cmd);
    switch (record.cmdType) {
        case 2:
            cmd.setDeviceDescriminant(1);
            cmd.setPdDeviceId(record.pdRef.deviceId);
            cmd.setPdSeqNum(record.pdRef.seqNum);
            break;
        case 3:
            cmd.setDeviceDescriminant(4);
            cmd.setLdSeqNum(record.ldRef.seqNum);
            cmd.setLdTargetId(record.ldRef.targetId);
            break;
        case 4:
            if (record.cmd == 8) {
                cmd.setDeviceDescriminant(3);
                cmd.setArrayRef(record.arrayRef.ref);
                cmd.setArraySeqNum(record.arrayRef.seqNum);
            } else {
                cmd.setDeviceDescriminant(6);
                cmd.setConfigGuidIndex(record.configGUIDRef.GUIDIndex);
            }
            break;
        case 7:
            cmd.setDeviceDescriminant(5);
            cmd.setEventSeqNum(record.evtRef.seqNum);
            break;
        case 8:
            cmd.setDeviceDescriminant(2);
            cmd.setEnclDeviceId(record.enclRef.deviceId);
            cmd.setEnclElementIndex(record.enclRef.elementIndex);
            break;
        default:
            cmd.setDeviceDescriminant(0);
            break;
    }
    cmd.setCmdParam(record.cmdParam_8b);
    cmd.setDataSize(record.dataSize);
}

bool isMovedDcmdOpcode(U32 opCode) {
    return std::find(MOVED_DCMD_OPCODES.begin(), MOVED_DCMD_OPCODES.end(), opCode) !=
           MOVED_DCMD_OPCODES.end();
}

bool relayFits(const PX_LIB_CMD_PARAM_T& record, const DataArea& dataArea, RelayChoice relay) {
    const bool passthru = record.cmdType == 6;
    const bool readsDataSize = relay == RelayChoice::Classic || (relay == RelayChoice::Extended && !passthru);
    if (readsDataSize && record.dataSize > dataArea.size()) {
        logLine("processPXPassthroughCommand: data size " + std::to_string(record.dataSize) +
                " is larger than the " + std::to_string(dataArea.size()) +
                "-byte data area; command not sent");
        return false;
    }
    if (!passthru || record.cmd != 3) return true;
    if (dataArea.size() < sizeof(PX_DCMD_INPUT_T)) {
        logLine("processPXPassthroughCommand: data area of " + std::to_string(dataArea.size()) +
                " bytes is shorter than the " + std::to_string(sizeof(PX_DCMD_INPUT_T)) +
                "-byte DCMD block; command not sent");
        return false;
    }
    unsigned char block[sizeof(PX_DCMD_INPUT_T)];
    dataArea.read(0, block, sizeof block);
    if (isMovedDcmdOpcode(readU32(block, OFF_DCMD_OPCODE))) {
        U32 length = readU32(block, OFF_DCMD_TRANSFER_LENGTH);
        if (length > dataArea.size() - OFF_DCMD_LIBRARY_DATA) {
            logLine("processPXPassthroughCommand: DCMD transfer length " + std::to_string(length) +
                    " does not fit the " + std::to_string(dataArea.size()) + "-byte data area after the " +
                    std::to_string(OFF_DCMD_LIBRARY_DATA) + "-byte block; command not sent");
            return false;
        }
    }
    return true;
}

void applyDcmdFixup(PX_LIB_CMD_PARAM_T& record, DataArea& dataArea) {
    record.dataSize = sizeof(PX_DCMD_INPUT_T);
    unsigned char block[sizeof(PX_DCMD_INPUT_T)];
    dataArea.read(0, block, sizeof block);
    U64 dataOffset = OFF_DCMD_CALLER_DATA;
    if (isMovedDcmdOpcode(readU32(block, OFF_DCMD_OPCODE))) {
        U32 length = readU32(block, OFF_DCMD_TRANSFER_LENGTH);
        moveInArea(dataArea, OFF_DCMD_CALLER_DATA, OFF_DCMD_LIBRARY_DATA, length);
        const unsigned char zeros[OFF_DCMD_LIBRARY_DATA - OFF_DCMD_CALLER_DATA] = {};
        dataArea.write(OFF_DCMD_CALLER_DATA, zeros, sizeof zeros);
        dataOffset = OFF_DCMD_LIBRARY_DATA;
    }
    // Eight bytes, as the slot is wide: for data left at 32 they cover its first four bytes.
    unsigned char slot[sizeof dataOffset];
    std::memcpy(slot, &dataOffset, sizeof dataOffset);
    dataArea.write(OFF_DCMD_PDATA, slot, sizeof slot);
}
