// SPDX-License-Identifier: Apache-2.0
// The management library's command record and the pass-through records it can point to, byte for
// byte as the console writes them: packed, little-endian, 8-byte native address slots.
// Offsets are fixed by the console's format; the static_asserts below hold them.
#pragma once

#include <cstddef>
#include <cstdint>

using U8 = std::uint8_t;
using U16 = std::uint16_t;
using U32 = std::uint32_t;
using U64 = std::uint64_t;

#pragma pack(push, 1)

typedef struct {
    U16 deviceId;
    U16 seqNum;
    U32 rsvd;
} PX_PD_REF;

typedef struct {
    U16 deviceId;
    U8 elementIndex;
    U8 rsvd[3];
} PX_ENCL_REF;

typedef struct {
    U16 seqNum;
    U16 ref;
    U32 rsvd;
} PX_ARRAY_REF;

typedef struct {
    U16 seqNum;
    U8 targetId;
    U8 rsvd[5];
} PX_LD_REF;

typedef struct {
    U32 seqNum;
    U32 reserved;
} PX_EVENT_REF;

typedef struct {
    U8 GUIDIndex;
    U8 reserved[7];
} PX_CONFIG_GUID_REF;

typedef union {
    U8 ref_1b[8];
    U16 ref_2b[4];
    U32 ref_4b[2];
    U64 ref_8b;
} PX_GENERIC_REF;

// One command: group, code, controller, the object addressed, one parameter, and the data area.
typedef struct {
    U8 cmdType;
    U8 cmd;
    U16 reserved0;
    U32 ctrlId;  // bits 24..31: controller library type
    union {
        PX_PD_REF pdRef;
        PX_ENCL_REF enclRef;
        PX_ARRAY_REF arrayRef;
        PX_LD_REF ldRef;
        PX_EVENT_REF evtRef;
        PX_CONFIG_GUID_REF configGUIDRef;
        PX_GENERIC_REF genRef;
    };
    union {
        U8 cmdParam_1b[8];
        U16 cmdParam_2b[4];
        U32 cmdParam_4b[2];
        U64 cmdParam_8b;
        void* pCmdParam;
    };
    U32 reserved1;
    U32 dataSize;
    void* pData;  // native address of the data area; never sent, never taken from an answer
} PX_LIB_CMD_PARAM_T;

// The record's header: the bytes the extended relay sends and takes back (cmdType..dataSize).
inline constexpr std::size_t PX_LIB_CMD_HEADER_SIZE = 32;

typedef struct {
    U16 targetId;
    U8 cmd;
    U8 lun;
    U8 dir;
    U8 reserved[3];
    U16 timeout;
    U8 scsiStatus;
    U8 cdbLength;
    U8 cdb[16];
    U8 pRequestSenseData[32];  // held inline despite the name
    U32 dataSize;
    U8 data[1];
} PX_SCSI_PASSTHRU_T;

typedef struct {
    U64 sasAddr;
    U8 dir;
    U8 connectionStatus;
    U16 timeout;
    U32 reserved;
    U32 responseLen;
    U32 requestLen;
    U8 responseBuffer[1];
    U8 requestBuffer[1];
} PX_SMP_PASSTHRU_T;

typedef struct {
    U8 targetId;
    U8 dir;
    U16 timeout;
    U32 stpFlags;
    U16 fis[10];
    U8 connectionStatus;
    U8 reserved[3];
    U32 fisResponseLen;
    U32 dataLen;
    U8 fisResponseBuffer[1];
    U8 data[1];
} PX_STP_PASSTHRU_T;

typedef struct {
    U32 dataTransferLength;
    U32 opCode;
    union {
        U32 controlCode;
        struct {
            U8 controlCmd;
            U8 reserved;
            U16 payload;
        } controlCommand;
    };
    U8 flags;
    U8 reserved[3];
    union {
        U8 b[12];
        U16 s[6];
        U32 w[3];
    } mbox;
    void* pData;  // native address of the transfer buffer
} PX_DCMD_INPUT_T;

#pragma pack(pop)

// Fixed parts of the pass-through records (what precedes their variable data).
inline constexpr std::size_t PX_SCSI_FIXED_SIZE = 64;
inline constexpr std::size_t PX_SMP_FIXED_SIZE = 24;
inline constexpr std::size_t PX_STP_FIXED_SIZE = 40;
// The part of the DCMD record that travels; its pData is native.
inline constexpr std::size_t PX_DCMD_WIRE_SIZE = 28;

static_assert(sizeof(void*) == 8, "the console's records carry 8-byte address slots");
static_assert(sizeof(PX_PD_REF) == 8 && sizeof(PX_ENCL_REF) == 6 && sizeof(PX_ARRAY_REF) == 8);
static_assert(sizeof(PX_LD_REF) == 8 && sizeof(PX_EVENT_REF) == 8 && sizeof(PX_CONFIG_GUID_REF) == 8);
static_assert(sizeof(PX_GENERIC_REF) == 8);
static_assert(offsetof(PX_PD_REF, seqNum) == 2 && offsetof(PX_ENCL_REF, elementIndex) == 2);
static_assert(offsetof(PX_ARRAY_REF, ref) == 2 && offsetof(PX_LD_REF, targetId) == 2);

static_assert(sizeof(PX_LIB_CMD_PARAM_T) == 40);
static_assert(offsetof(PX_LIB_CMD_PARAM_T, cmdType) == 0);
static_assert(offsetof(PX_LIB_CMD_PARAM_T, cmd) == 1);
static_assert(offsetof(PX_LIB_CMD_PARAM_T, reserved0) == 2);
static_assert(offsetof(PX_LIB_CMD_PARAM_T, ctrlId) == 4);
static_assert(offsetof(PX_LIB_CMD_PARAM_T, pdRef) == 8);
static_assert(offsetof(PX_LIB_CMD_PARAM_T, cmdParam_8b) == 16);
static_assert(offsetof(PX_LIB_CMD_PARAM_T, reserved1) == 24);
static_assert(offsetof(PX_LIB_CMD_PARAM_T, dataSize) == 28);
static_assert(offsetof(PX_LIB_CMD_PARAM_T, pData) == 32);

static_assert(offsetof(PX_SCSI_PASSTHRU_T, cmd) == 2 && offsetof(PX_SCSI_PASSTHRU_T, lun) == 3);
static_assert(offsetof(PX_SCSI_PASSTHRU_T, dir) == 4 && offsetof(PX_SCSI_PASSTHRU_T, timeout) == 8);
static_assert(offsetof(PX_SCSI_PASSTHRU_T, scsiStatus) == 10 && offsetof(PX_SCSI_PASSTHRU_T, cdbLength) == 11);
static_assert(offsetof(PX_SCSI_PASSTHRU_T, cdb) == 12 && offsetof(PX_SCSI_PASSTHRU_T, pRequestSenseData) == 28);
static_assert(offsetof(PX_SCSI_PASSTHRU_T, dataSize) == 60 && offsetof(PX_SCSI_PASSTHRU_T, data) == 64);

static_assert(offsetof(PX_SMP_PASSTHRU_T, dir) == 8 && offsetof(PX_SMP_PASSTHRU_T, connectionStatus) == 9);
static_assert(offsetof(PX_SMP_PASSTHRU_T, timeout) == 10 && offsetof(PX_SMP_PASSTHRU_T, reserved) == 12);
static_assert(offsetof(PX_SMP_PASSTHRU_T, responseLen) == 16 && offsetof(PX_SMP_PASSTHRU_T, requestLen) == 20);
static_assert(offsetof(PX_SMP_PASSTHRU_T, responseBuffer) == 24);

static_assert(offsetof(PX_STP_PASSTHRU_T, dir) == 1 && offsetof(PX_STP_PASSTHRU_T, timeout) == 2);
static_assert(offsetof(PX_STP_PASSTHRU_T, stpFlags) == 4 && offsetof(PX_STP_PASSTHRU_T, fis) == 8);
static_assert(offsetof(PX_STP_PASSTHRU_T, connectionStatus) == 28);
static_assert(offsetof(PX_STP_PASSTHRU_T, fisResponseLen) == 32 && offsetof(PX_STP_PASSTHRU_T, dataLen) == 36);
static_assert(offsetof(PX_STP_PASSTHRU_T, fisResponseBuffer) == 40);

static_assert(sizeof(PX_DCMD_INPUT_T) == 36);
static_assert(offsetof(PX_DCMD_INPUT_T, opCode) == 4 && offsetof(PX_DCMD_INPUT_T, controlCode) == 8);
static_assert(offsetof(PX_DCMD_INPUT_T, flags) == 12 && offsetof(PX_DCMD_INPUT_T, mbox) == 16);
static_assert(offsetof(PX_DCMD_INPUT_T, pData) == 28);
