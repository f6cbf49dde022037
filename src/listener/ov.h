// SPDX-License-Identifier: Apache-2.0
// The event record handed to the console for each controller alert, byte for byte: the firmware's
// event detail (OV_EVT_DETAIL) inside the management library's (PX_EVENT_DETAIL_T) inside the
// record (JNIPXEvtDetails). Packed, little-endian. The argument union is carried, never interpreted.
#pragma once

#include <cstddef>
#include <cstdint>

#include "handoff/eventHandoff.h"
#include "session/pravix.h"

#pragma pack(push, 1)

typedef struct {
    U32 w;
} OV_EVT_ARG_PD;

typedef struct {
    U32 w;
} OV_EVT_ARG_LD;

typedef struct {
    U32 w;
} OV_PROGRESS;

typedef struct {
    U32 ref;
} OV_PD_REF;

typedef struct {
    U32 ref;
} OV_LD_REF;

typedef struct {
    U8 type;
} OV_SPARE_TYPE;

typedef enum : U32 {
    OV_SECURITY_KEY_TYPE_UNLOCK = 0,
    OV_SECURITY_KEY_TYPE_NEW_KEY = 1,
    OV_SECURITY_KEY_TYPE_REKEY = 2,
} OV_SECURITY_KEY_TYPE;

typedef struct {
    OV_LD_REF ldRef;
    char name[16];
    U8 defaultCachePolicy;
    U8 accessPolicy;
    U8 diskCachePolicy;
    U8 currentCachePolicy;
    U8 noBGI;
    U8 autoSnapshot : 1;
    U8 disableAutoDeleteOldestPIT : 1;
    U8 exclusiveAccess : 1;
    U8 emulationType : 1;
    U8 reserved : 4;
    U8 defaultPSPolicy;
    U8 currentPSPolicy;
    U8 reserved1[4];
} OV_LD_PROPERTIES;

typedef struct {
    OV_PD_REF ref;
    OV_SPARE_TYPE spareType;
    U8 reserved[2];
    U8 arrayCount;
    U16 arrayRef[16];
} OV_SPARE;

typedef struct {
    U16 deviceId;
    U16 enclDeviceId;
    union {
        U16 w;  // the firmware's own layout; carried as an opaque word
        U8 b[2];
    } addressInfo;
    U8 scsiDevType;
    union {
        U8 connectedPortBitmap;
        U8 connectedPortNumbers;
    };
    U64 sasAddr[2];
} OV_PD_ADDRESS;

typedef struct {
    U8 location;
    U8 quadPhyMap[2];
    U8 sasMuxIndex;
    char name[16];
} OV_SAS_CONNECTOR_INFO;

typedef struct {
    U8 cluster : 1;
    U8 SAS : 1;
    U8 maxDisks : 2;
    U8 Raid6 : 1;
    U8 WideCache : 1;
    U8 Raid5 : 1;
    U8 Security : 1;
    U8 CTIO : 1;
    U8 Snapshot : 1;
    U8 SSC : 1;
    U8 ReducedFeatureSet : 1;
    U8 CacheOffload : 1;
    U8 SSCWB : 1;
    U8 resv1 : 2;
    U8 maxHANodes : 3;
    U8 numVFSkew : 2;
    U8 reserved1 : 3;
    U8 resv;
} OV_PREMIUM_FEATURES;

typedef struct {
    U8 locale;
    U8 featureApplication : 3;
    U8 maxDisksValid : 1;
    U8 reserved : 4;
    OV_PREMIUM_FEATURES features;
    U8 resv[2];
} OV_PF_INFO;

typedef union {
    U32 w;
} OV_EVT_CLASS_LOCALE;

// The 96-byte argument area; argType says which variant is meaningful. The variants keep the
// firmware's natural alignment padding (alignPad), spelled out because the record is packed.
typedef union {
    struct {
        OV_EVT_ARG_PD pd;
        U8 cdbLength;
        U8 senseLength;
        U8 reserved[2];
        U8 cdb[16];
        U8 sense[64];
        U64 sasAddr;
    } cdbSense;
    OV_EVT_ARG_LD ld;
    struct {
        OV_EVT_ARG_LD ld;
        U32 count;
    } ldCount;
    struct {
        U64 lba;
        OV_EVT_ARG_LD ld;
        U32 alignPad;  // the firmware's structure is 8-byte aligned
    } ldLba;
    struct {
        OV_EVT_ARG_LD ld;
        U32 prevOwner;
        U32 newOwner;
    } ldOwner;
    struct {
        U64 ldLba;
        U64 pdLba;
        OV_EVT_ARG_LD ld;
        OV_EVT_ARG_PD pd;
    } ldLbaPdLba;
    struct {
        OV_EVT_ARG_LD ld;
        OV_PROGRESS prog;
        U32 totalElapsedSecs;
    } ldProg;
    struct {
        OV_EVT_ARG_LD ld;
        OV_LD_PROPERTIES prevProp;
        OV_LD_PROPERTIES newProp;
    } ldProp, ldPropPs;
    struct {
        OV_EVT_ARG_LD ld;
        U32 prevState;
        U32 newState;
    } ldState;
    struct {
        U64 strip;
        OV_EVT_ARG_LD ld;
        U32 alignPad;
    } ldStrip;
    OV_EVT_ARG_PD pd;
    struct {
        OV_EVT_ARG_PD pd;
        union {
            U32 err;
            U32 path;
        };
        U64 sasAddr;
    } pdErr, pdPathInfo;
    struct {
        U64 lba;
        OV_EVT_ARG_PD pd;
        U32 alignPad;
    } pdLba;
    struct {
        U64 lba;
        OV_EVT_ARG_PD pd;
        OV_EVT_ARG_LD ld;
    } pdLbaLd;
    struct {
        OV_EVT_ARG_PD pd;
        OV_PROGRESS prog;
        U32 totalElapsedSecs;
    } pdProg;
    struct {
        OV_EVT_ARG_PD pd;
        U32 prevState;
        U32 newState;
    } pdState, pdPowerState;
    struct {
        U16 vendorId;
        U16 deviceId;
        U16 subVendorId;
        U16 subDeviceId;
    } pci;
    U32 rate;
    char str[96];
    struct {
        U32 rtc;
        U32 elapsedSeconds;
    } time;
    struct {
        U32 ecar;
        U32 elog;
        char str[64];
    } ecc;
    struct {
        OV_EVT_ARG_PD pd;
        OV_SPARE spare;
    } pdSpare;
    struct {
        OV_EVT_ARG_PD pd;
        union {
            U32 index;
            U32 temperature;
        };
    } pdIndex, pdTemp;
    struct {
        U32 passCount;
        char str[64];
    } diagPass;
    struct {
        U32 passCount;
        U32 offset;
        U8 goodData;
        U8 badData;
        U8 reserved[2];
        char str[64];
    } diagFail;
    struct {
        U64 pdLba1;
        U64 pdLba2;
        OV_EVT_ARG_PD pd;
        U32 alignPad;
    } pdLbaLba;
    struct {
        U32 port;
        U32 phy;
    } portPhy;
    struct {
        OV_EVT_ARG_PD pd;
        U32 ar;
        U32 row;
    } pdMissing;
    OV_PD_ADDRESS pdAddr;
    struct {
        U8 count;
        U8 reserved[3];
        U8 evtBitmap[92];
    } bitmap;
    OV_SAS_CONNECTOR_INFO connector;
    struct {
        OV_EVT_ARG_PD destPd;
        OV_EVT_ARG_PD srcPd;
    } pdPair;
    struct {
        OV_EVT_ARG_PD pd;
        char FRU[16];
    } pdFRU;
    struct {
        U64 genericArg;
    } genericArg;
    struct {
        OV_EVT_ARG_PD pd;
        OV_SECURITY_KEY_TYPE keyType;
        U8 keyIdLength;
        U8 reserved[2];
        char str[1];
    } keyInfo;
    struct {
        OV_EVT_ARG_LD ld;
        OV_EVT_ARG_LD providerLd;
    } ldpair;
    struct {
        OV_EVT_ARG_LD ld;
        U32 pitRtc;
        U8 autoPit;
        U8 pad[3];
    } ldPiT;
    struct {
        OV_EVT_ARG_LD ld;
        U32 viewRtc;
        U32 pitRtc;
    } ldView;
    struct {
        OV_EVT_ARG_LD ld;
        OV_PROGRESS prog;
        U32 pitRtc;
    } ldSnapProg;
    OV_PF_INFO pf;
    struct {
        OV_EVT_ARG_PD pd;
        U8 life;
        U8 warningLevel;
        U8 criticalLevel;
        U8 pad;
    } pdLife;
    U8 b[96];
    U16 s[48];
    U32 w[24];
    U64 d[12];
} OV_EVT_ARGS;

typedef struct {
    U32 seqNum;
    U32 timeStamp;  // seconds since 2000-01-01 00:00:00 UTC
    U32 code;
    OV_EVT_CLASS_LOCALE cl;  // low 16 bits: locale
    U8 argType;
    U8 reserved1[15];
    OV_EVT_ARGS args;
    char description[128];
} OV_EVT_DETAIL;

typedef struct {
    U16 status;
    U8 nonPersistent : 1;
    U8 flagsReserved : 7;
    U8 reserved1;
    U32 ctrlId;
    U32 registrationId;
    OV_EVT_DETAIL evtDetail;
} PX_EVENT_DETAIL_T;

struct JNIPXEvtDetails {
    char filterName[40];
    char systemName[16];
    PX_EVENT_DETAIL_T pxEvtDetail;
};

#pragma pack(pop)

static_assert(sizeof(OV_LD_PROPERTIES) == 32 && sizeof(OV_SPARE) == 40 && sizeof(OV_PD_ADDRESS) == 24);
static_assert(sizeof(OV_SAS_CONNECTOR_INFO) == 20 && sizeof(OV_PF_INFO) == 8 && sizeof(OV_PREMIUM_FEATURES) == 4);
static_assert(sizeof(OV_SECURITY_KEY_TYPE) == 4);
static_assert(offsetof(OV_LD_PROPERTIES, defaultCachePolicy) == 20 && offsetof(OV_LD_PROPERTIES, noBGI) == 24);
static_assert(offsetof(OV_LD_PROPERTIES, defaultPSPolicy) == 26 && offsetof(OV_LD_PROPERTIES, reserved1) == 28);
static_assert(offsetof(OV_SPARE, arrayCount) == 7 && offsetof(OV_SPARE, arrayRef) == 8);
static_assert(offsetof(OV_PD_ADDRESS, scsiDevType) == 6 && offsetof(OV_PD_ADDRESS, sasAddr) == 8);
static_assert(offsetof(OV_SAS_CONNECTOR_INFO, sasMuxIndex) == 3 && offsetof(OV_SAS_CONNECTOR_INFO, name) == 4);
static_assert(offsetof(OV_PF_INFO, features) == 2 && offsetof(OV_PF_INFO, resv) == 6);

static_assert(sizeof(OV_EVT_ARGS) == 96);
static_assert(sizeof(OV_EVT_ARGS::cdbSense) == 96 && offsetof(OV_EVT_ARGS, cdbSense.cdb) == 8);
static_assert(offsetof(OV_EVT_ARGS, cdbSense.sense) == 24 && offsetof(OV_EVT_ARGS, cdbSense.sasAddr) == 88);
static_assert(sizeof(OV_EVT_ARGS::ldCount) == 8 && sizeof(OV_EVT_ARGS::ldLba) == 16);
static_assert(sizeof(OV_EVT_ARGS::ldOwner) == 12 && sizeof(OV_EVT_ARGS::ldLbaPdLba) == 24);
static_assert(offsetof(OV_EVT_ARGS, ldLbaPdLba.pd) == 20 && sizeof(OV_EVT_ARGS::ldProg) == 12);
static_assert(sizeof(OV_EVT_ARGS::ldProp) == 68 && offsetof(OV_EVT_ARGS, ldProp.newProp) == 36);
static_assert(sizeof(OV_EVT_ARGS::ldState) == 12 && sizeof(OV_EVT_ARGS::ldStrip) == 16);
static_assert(sizeof(OV_EVT_ARGS::pdErr) == 16 && offsetof(OV_EVT_ARGS, pdErr.sasAddr) == 8);
static_assert(sizeof(OV_EVT_ARGS::pdLba) == 16 && sizeof(OV_EVT_ARGS::pdLbaLd) == 16);
static_assert(offsetof(OV_EVT_ARGS, pdLbaLd.ld) == 12 && sizeof(OV_EVT_ARGS::pdProg) == 12);
static_assert(sizeof(OV_EVT_ARGS::pdState) == 12 && sizeof(OV_EVT_ARGS::pci) == 8);
static_assert(offsetof(OV_EVT_ARGS, pci.subDeviceId) == 6 && sizeof(OV_EVT_ARGS::time) == 8);
static_assert(sizeof(OV_EVT_ARGS::ecc) == 72 && offsetof(OV_EVT_ARGS, ecc.str) == 8);
static_assert(sizeof(OV_EVT_ARGS::pdSpare) == 44 && sizeof(OV_EVT_ARGS::pdIndex) == 8);
static_assert(sizeof(OV_EVT_ARGS::diagPass) == 68 && sizeof(OV_EVT_ARGS::diagFail) == 76);
static_assert(offsetof(OV_EVT_ARGS, diagFail.badData) == 9 && offsetof(OV_EVT_ARGS, diagFail.str) == 12);
static_assert(sizeof(OV_EVT_ARGS::pdLbaLba) == 24 && sizeof(OV_EVT_ARGS::portPhy) == 8);
static_assert(sizeof(OV_EVT_ARGS::pdMissing) == 12 && sizeof(OV_EVT_ARGS::bitmap) == 96);
static_assert(offsetof(OV_EVT_ARGS, bitmap.evtBitmap) == 4 && sizeof(OV_EVT_ARGS::pdPair) == 8);
static_assert(sizeof(OV_EVT_ARGS::pdFRU) == 20 && sizeof(OV_EVT_ARGS::genericArg) == 8);
static_assert(sizeof(OV_EVT_ARGS::keyInfo) == 12 && offsetof(OV_EVT_ARGS, keyInfo.keyIdLength) == 8);
static_assert(offsetof(OV_EVT_ARGS, keyInfo.str) == 11 && sizeof(OV_EVT_ARGS::ldpair) == 8);
static_assert(sizeof(OV_EVT_ARGS::ldPiT) == 12 && offsetof(OV_EVT_ARGS, ldPiT.autoPit) == 8);
static_assert(sizeof(OV_EVT_ARGS::ldView) == 12 && sizeof(OV_EVT_ARGS::ldSnapProg) == 12);
static_assert(sizeof(OV_EVT_ARGS::pdLife) == 8 && offsetof(OV_EVT_ARGS, pdLife.criticalLevel) == 6);

static_assert(sizeof(OV_EVT_DETAIL) == 256);
static_assert(offsetof(OV_EVT_DETAIL, timeStamp) == 4 && offsetof(OV_EVT_DETAIL, code) == 8);
static_assert(offsetof(OV_EVT_DETAIL, cl) == 12 && offsetof(OV_EVT_DETAIL, argType) == 16);
static_assert(offsetof(OV_EVT_DETAIL, reserved1) == 17 && offsetof(OV_EVT_DETAIL, args) == 32);
static_assert(offsetof(OV_EVT_DETAIL, description) == 128);

static_assert(sizeof(PX_EVENT_DETAIL_T) == 268);
static_assert(offsetof(PX_EVENT_DETAIL_T, reserved1) == 3 && offsetof(PX_EVENT_DETAIL_T, ctrlId) == 4);
static_assert(offsetof(PX_EVENT_DETAIL_T, registrationId) == 8 && offsetof(PX_EVENT_DETAIL_T, evtDetail) == 12);

static_assert(sizeof(JNIPXEvtDetails) == JNI_PX_EVT_DETAILS_SIZE);
static_assert(offsetof(JNIPXEvtDetails, systemName) == 40 && offsetof(JNIPXEvtDetails, pxEvtDetail) == 56);

// Offsets within the whole record, where the console reads them.
inline constexpr std::size_t OFF_EVT_FLAGS = 58;
inline constexpr std::size_t OFF_EVT_CTRL_ID = 60;
inline constexpr std::size_t OFF_EVT_SEQ_NUM = 68;
inline constexpr std::size_t OFF_EVT_TIME_STAMP = 72;
inline constexpr std::size_t OFF_EVT_CODE = 76;
inline constexpr std::size_t OFF_EVT_CLASS_LOCALE = 80;
inline constexpr std::size_t OFF_EVT_ARG_TYPE = 84;
inline constexpr std::size_t OFF_EVT_ARGS = 100;
inline constexpr std::size_t OFF_EVT_DESCRIPTION = 196;
static_assert(offsetof(JNIPXEvtDetails, pxEvtDetail.ctrlId) == OFF_EVT_CTRL_ID);
static_assert(offsetof(JNIPXEvtDetails, pxEvtDetail.evtDetail.seqNum) == OFF_EVT_SEQ_NUM);
static_assert(offsetof(JNIPXEvtDetails, pxEvtDetail.evtDetail.timeStamp) == OFF_EVT_TIME_STAMP);
static_assert(offsetof(JNIPXEvtDetails, pxEvtDetail.evtDetail.code) == OFF_EVT_CODE);
static_assert(offsetof(JNIPXEvtDetails, pxEvtDetail.evtDetail.cl) == OFF_EVT_CLASS_LOCALE);
static_assert(offsetof(JNIPXEvtDetails, pxEvtDetail.evtDetail.argType) == OFF_EVT_ARG_TYPE);
static_assert(offsetof(JNIPXEvtDetails, pxEvtDetail.evtDetail.args) == OFF_EVT_ARGS);
static_assert(offsetof(JNIPXEvtDetails, pxEvtDetail.evtDetail.description) == OFF_EVT_DESCRIPTION);
