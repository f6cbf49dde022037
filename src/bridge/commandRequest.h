// The command entry's work on one request buffer (a CIMJNICmdParam and its data area), apart from
// JNI: the path the record selects, the subscription names, the command object, the DCMD fix-up
// and the relay. The session is a template parameter so that tests can stand in for gCIMOMOpObj;
// the rest is pure. Bounds: nothing is read or written outside the request span.
#pragma once

#include <cstddef>
#include <cstring>
#include <span>
#include <string>

#include "bridge/cimJni.h"
#include "bridge/requestBuffer.h"
#include "session/PravixCmd.h"
#include "session/pravix.h"

enum class CommandPath { Subscribe, Unsubscribe, Relay };

// From the record's first two bytes read as one little-endian U16 (cmdType low, cmd high):
// 0x0100 subscribes, 0x0200 unsubscribes, anything else is relayed.
CommandPath selectPath(U8 cmdType, U8 cmd);

// The filter and handler names are built in 40-byte buffers, and the event record's filter-name
// field has the same width.
inline constexpr std::size_t MAX_SUBSCRIPTION_NAME = 39;

// ipAddress + "_" + localAddress into name. False, after one line, when that is longer than
// MAX_SUBSCRIPTION_NAME characters.
bool buildSubscriptionName(const std::string& ipAddress, const std::string& localAddress, std::string& name);

// The command object's fields from the record: type and code, the device discriminant and the
// reference fields cmdType selects, the command parameter and dataSize. Not PData.
void fillCommand(PravixCmd& cmd, const PX_LIB_CMD_PARAM_T& record);

// The DCMD opcodes whose input data the fix-up moves behind the 36-byte block.
bool isMovedDcmdOpcode(U32 opCode);

// Whether every read and write the relay of record makes in dataArea stays inside it: the payload
// of dataSize bytes and, for a DCMD, the 36-byte block and the moved data. False after one line.
bool relayFits(const PX_LIB_CMD_PARAM_T& record, std::span<const unsigned char> dataArea);

// Brings the caller's DCMD block at the start of dataArea into the library's shape: the record's
// dataSize becomes 36; a moved opcode's data goes from 32 to 36 (four zero bytes before it) and the
// block's pData slot gets the address of offset 36, any other opcode's slot that of offset 32.
// relayFits(record, dataArea) must hold.
void applyDcmdFixup(PX_LIB_CMD_PARAM_T& record, std::span<unsigned char> dataArea);

// The whole command request: re-applies the connection block to the session, then subscribes,
// unsubscribes or relays (through processCmdEx when session.getMethodEx(), else processCmd when
// ctrlId's top byte is 0) and writes the results into request. localAddress gives this machine's
// address text for the subscription names. request must hold at least the 596-byte header.
template <class Session, class LocalAddress>
void processCommandRequest(std::span<unsigned char> request, Session& session, LocalAddress localAddress) {
    CimomTexts texts = readCimomInfo(request);
    session.reinitClient(texts.IpAddress, texts.port, texts.userName, texts.password);

    unsigned char* recordBytes = request.data() + OFF_CMD_PARAM;
    PX_LIB_CMD_PARAM_T record;
    std::memcpy(&record, recordBytes, sizeof record);
    CommandPath path = selectPath(record.cmdType, record.cmd);
    if (path != CommandPath::Relay) {
        std::string name;
        if (!buildSubscriptionName(texts.IpAddress, localAddress(), name)) return;
        if (path == CommandPath::Subscribe) {
            session.subscribeToAEN(name, name);
        } else {
            session.unsubscribeFromAEN(name, name);
        }
        return;
    }

    std::span<unsigned char> dataArea = request.subspan(OFF_DATA_AREA);
    if (!relayFits(record, dataArea)) return;
    record.pData = dataArea.data();
    PravixCmd cmd(record.ctrlId);
    fillCommand(cmd, record);
    if (record.cmdType == 6 && record.cmd == 3) applyDcmdFixup(record, dataArea);
    std::memcpy(recordBytes, &record, sizeof record);
    // The command object keeps the caller's dataSize: that many bytes from the data area.
    cmd.setPData(dataArea.data());

    U32 retVal = readU32(request, OFF_RET_VAL);
    if (session.getMethodEx()) {
        // The record is packed (alignment 1), so a pointer into the array is sound.
        session.processCmdEx(&retVal, reinterpret_cast<PX_LIB_CMD_PARAM_T*>(recordBytes), dataArea.size());
        std::memcpy(request.data() + OFF_RET_VAL, &retVal, sizeof retVal);
    } else if ((record.ctrlId >> 24) == 0) {
        session.processCmd(cmd);
        if (cmd.getReturnCode(retVal)) std::memcpy(request.data() + OFF_RET_VAL, &retVal, sizeof retVal);
        cmd.getPData(reinterpret_cast<char*>(dataArea.data()), dataArea.size());
    }
}
