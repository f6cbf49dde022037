// SPDX-License-Identifier: Apache-2.0
// The request buffers the console passes as byte[], byte for byte: packed, little-endian, with
// 8-byte address slots. Text fields are fixed-width 8-bit text, NUL-terminated only when shorter
// than the field. Read them with requestBuffer.h; never cast a Java array's bytes to these types.
#pragma once

#include <cstddef>

#include "session/pravix.h"

#pragma pack(push, 1)

// Connection block: where the CIM server is and how to log in. command is the caller's own.
typedef struct {
    char command[4];
    char IpAddress[32];
    char port[4];  // decimal digits; four digits fill the field without a terminator
    char userName[256];
    char password[256];
} CimomInfo;

// Login block.
typedef struct {
    CimomInfo cimInfo;
    char hostName[256];
} CimomInfoEx;

// Command request; the data area (command input, then output) follows it to the array's end.
typedef struct {
    CimomInfo cimInfo;
    U32 retVal;
    PX_LIB_CMD_PARAM_T cmdParam;
} CIMJNICmdParam;

#pragma pack(pop)

inline constexpr std::size_t OFF_IP_ADDRESS = offsetof(CimomInfo, IpAddress);
inline constexpr std::size_t OFF_PORT = offsetof(CimomInfo, port);
inline constexpr std::size_t OFF_USER_NAME = offsetof(CimomInfo, userName);
inline constexpr std::size_t OFF_PASSWORD = offsetof(CimomInfo, password);
inline constexpr std::size_t OFF_HOST_NAME = offsetof(CimomInfoEx, hostName);
inline constexpr std::size_t OFF_RET_VAL = offsetof(CIMJNICmdParam, retVal);
inline constexpr std::size_t OFF_CMD_PARAM = offsetof(CIMJNICmdParam, cmdParam);
inline constexpr std::size_t OFF_DATA_AREA = sizeof(CIMJNICmdParam);

// Inside the data area: the DCMD input block as the console lays it out, its own data at 32.
inline constexpr std::size_t OFF_DCMD_TRANSFER_LENGTH = offsetof(PX_DCMD_INPUT_T, dataTransferLength);
inline constexpr std::size_t OFF_DCMD_OPCODE = offsetof(PX_DCMD_INPUT_T, opCode);
inline constexpr std::size_t OFF_DCMD_PDATA = offsetof(PX_DCMD_INPUT_T, pData);
inline constexpr std::size_t OFF_DCMD_CALLER_DATA = 32;
inline constexpr std::size_t OFF_DCMD_LIBRARY_DATA = sizeof(PX_DCMD_INPUT_T);

static_assert(sizeof(CimomInfo) == 552);
static_assert(offsetof(CimomInfo, command) == 0);
static_assert(OFF_IP_ADDRESS == 4);
static_assert(OFF_PORT == 36);
static_assert(OFF_USER_NAME == 40);
static_assert(OFF_PASSWORD == 296);

static_assert(sizeof(CimomInfoEx) == 808);
static_assert(offsetof(CimomInfoEx, cimInfo) == 0);
static_assert(OFF_HOST_NAME == 552);

static_assert(sizeof(CIMJNICmdParam) == 596);
static_assert(offsetof(CIMJNICmdParam, cimInfo) == 0);
static_assert(OFF_RET_VAL == 552);
static_assert(OFF_CMD_PARAM == 556);
static_assert(OFF_CMD_PARAM + offsetof(PX_LIB_CMD_PARAM_T, pData) == 588);
static_assert(OFF_DATA_AREA == 596);

static_assert(OFF_DCMD_TRANSFER_LENGTH == 0 && OFF_DCMD_OPCODE == 4 && OFF_DCMD_PDATA == 28);
static_assert(OFF_DCMD_LIBRARY_DATA == 36);
