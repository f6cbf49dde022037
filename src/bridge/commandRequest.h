// SPDX-License-Identifier: Apache-2.0
// The command entry's work on one request buffer (a CIMJNICmdParam and its data area), apart from
// JNI: the path the record selects, the subscription names, the command object, the DCMD fix-up
// and the relay. The session is a template parameter so that tests can stand in for gCIMOMOpObj;
// the rest is pure. Bounds: nothing is read or written outside the request span.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "bridge/cimJni.h"
#include "bridge/requestBuffer.h"
#include "session/CIMOMOperation.h"
#include "session/PravixCmd.h"
#include "session/dataArea.h"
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

// Which relay a command takes: the extended one whenever the server offers it, else the classic
// one for library type 0 (ctrlId's top byte), else none.
enum class RelayChoice { Extended, Classic, None };

// Whether every read and write the chosen relay makes in dataArea stays inside it. Only the
// lengths that relay uses count: the classic relay sends and takes back dataSize bytes; the
// extended relay reads dataSize bytes for a plain command and checks a pass-through record's own
// lengths itself; a DCMD's fix-up needs the 36-byte block and the moved data, whatever the relay.
// False after one line.
bool relayFits(const PX_LIB_CMD_PARAM_T& record, const DataArea& dataArea, RelayChoice relay);

// Brings the caller's DCMD block at the start of dataArea into the library's shape: the record's
// dataSize becomes 36; a moved opcode's data goes from 32 to 36 (four zero bytes before it). The
// block's 8-byte pData slot gets the offset of the data inside the block (36 when moved, else
// 32): the host reads the data from the bytes it is sent and the extended relay finds it by that
// offset, so no address of this process is sent or handed back. relayFits(record, dataArea, ...)
// must hold.
void applyDcmdFixup(PX_LIB_CMD_PARAM_T& record, DataArea& dataArea);

// The whole command request: re-applies the connection block to the session, then subscribes,
// unsubscribes or relays (through processCmdEx when session.getMethodEx(), else processCmd when
// ctrlId's top byte is 0) and writes the results into request; a subscribe or unsubscribe writes
// its AENResult into retVal. localAddress gives this machine's address text for the subscription
// names. header is the request's first OFF_DATA_AREA bytes (the 596-byte header), dataArea the
// rest of it.
// The record's pData in request keeps the caller's bytes: the relays get the data area (the
// extended relay as a DataArea, its record's pData the area's memory or null; the classic one its
// address), and the record's 32-byte header (dataSize 36 after a DCMD fix-up, the extended
// relay's answer) is written back.
template <class Session, class LocalAddress>
void processCommandRequest(std::span<unsigned char> header, DataArea& dataArea, Session& session,
                           LocalAddress localAddress) {
    CimomTexts texts = readCimomInfo(header);
    session.reinitClient(texts.IpAddress, texts.port, texts.userName, texts.password);

    unsigned char* recordBytes = header.data() + OFF_CMD_PARAM;
    PX_LIB_CMD_PARAM_T record;
    std::memcpy(&record, recordBytes, sizeof record);
    CommandPath path = selectPath(record.cmdType, record.cmd);
    if (path != CommandPath::Relay) {
        // The outcome goes into retVal (AENResult), so that the caller learns what the lines say.
        std::string name;
        U32 outcome = AEN_NAME_TOO_LONG;
        if (buildSubscriptionName(texts.IpAddress, localAddress(), name)) {
            outcome = path == CommandPath::Subscribe ? session.subscribeToAEN(name, name)
                                                     : session.unsubscribeFromAEN(name, name);
        }
        std::memcpy(header.data() + OFF_RET_VAL, &outcome, sizeof outcome);
        return;
    }

    const RelayChoice relay = session.getMethodEx()        ? RelayChoice::Extended
                              : (record.ctrlId >> 24) == 0 ? RelayChoice::Classic
                                                           : RelayChoice::None;
    if (!relayFits(record, dataArea, relay)) return;
    record.pData = dataArea.memory();
    // The command object keeps the caller's dataSize (not a DCMD's 36): the classic relay sends
    // that many bytes of the fixed-up area, and takes back at most that many.
    PravixCmd cmd(record.ctrlId);
    fillCommand(cmd, record);
    if (record.cmdType == 6 && record.cmd == 3) applyDcmdFixup(record, dataArea);
    std::memcpy(recordBytes, &record, PX_LIB_CMD_HEADER_SIZE);

    U32 retVal = readU32(header, OFF_RET_VAL);
    if (relay == RelayChoice::Extended) {
        session.processCmdEx(&retVal, &record, dataArea);
        std::memcpy(recordBytes, &record, PX_LIB_CMD_HEADER_SIZE);
        std::memcpy(header.data() + OFF_RET_VAL, &retVal, sizeof retVal);
    } else if (relay == RelayChoice::Classic) {
        // The classic relay works on the area's bytes in memory: an area reached by range is
        // copied in whole and written back whole.
        std::vector<unsigned char> copy;
        unsigned char* bytes = dataArea.memory();
        if (bytes == nullptr) {
            copy.resize(dataArea.size());
            dataArea.read(0, copy.data(), copy.size());
            bytes = copy.data();
        }
        cmd.setPData(bytes);
        session.processCmd(cmd);
        if (cmd.getReturnCode(retVal)) std::memcpy(header.data() + OFF_RET_VAL, &retVal, sizeof retVal);
        U32 dataSize = 0;
        cmd.getDataSize(dataSize);
        cmd.getPData(reinterpret_cast<char*>(bytes), std::min<std::size_t>(dataSize, dataArea.size()));
        if (!copy.empty()) dataArea.write(0, copy.data(), copy.size());
    }
}

// The same over a request held whole in memory; request must hold at least the 596-byte header.
template <class Session, class LocalAddress>
void processCommandRequest(std::span<unsigned char> request, Session& session, LocalAddress localAddress) {
    MemoryDataArea dataArea(request.data() + OFF_DATA_AREA, request.size() - OFF_DATA_AREA);
    processCommandRequest(request.first(OFF_DATA_AREA), dataArea, session, localAddress);
}
