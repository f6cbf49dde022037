// SPDX-License-Identifier: Apache-2.0
// One management-library command on its way through the classic relay: a flat mirror of the
// command class on the server in which every field has its own "set" flag, so that only the
// fields a command uses become properties. A value type.
#pragma once

#include <vector>

#include "session/pravix.h"

class PravixCmd {
public:
    // CtrlId takes the low 16 bits of ctrlId; every other field starts unset, PData empty.
    explicit PravixCmd(unsigned int ctrlId);

    void setCmdType(U8 v);
    void setCmd(U8 v);
    void setDeviceDescriminant(U8 v);
    void setPdDeviceId(U32 v);
    void setPdSeqNum(U32 v);
    void setEnclDeviceId(U32 v);
    void setEnclElementIndex(U32 v);
    void setArraySeqNum(U32 v);
    void setArrayRef(U32 v);
    void setLdSeqNum(U32 v);
    void setLdTargetId(U8 v);
    void setEventSeqNum(U64 v);
    void setConfigGuidIndex(U16 v);
    void setGenericRef(U64 v);
    void setCmdParam(U64 v);
    void setDataSize(U64 v);
    void setReturnCode(U32 v);
    // PData becomes a copy of bytes.
    void setPData(std::vector<U8> bytes);
    // Appends DataSize bytes read from bytes (the current DataSize: set it first).
    void setPData(const U8* bytes);

    // Each getter writes the field and returns true only when the field was set.
    bool getCtrlId(U16& v) const;
    bool getCmdType(U8& v) const;
    bool getCmd(U8& v) const;
    bool getDeviceDescriminant(U8& v) const;
    bool getPdDeviceId(U16& v) const;
    bool getPdSeqNum(U16& v) const;
    bool getEnclDeviceId(U16& v) const;
    bool getEnclElementIndex(U16& v) const;
    bool getArraySeqNum(U16& v) const;
    bool getArrayRef(U16& v) const;
    bool getLdSeqNum(U16& v) const;
    bool getLdTargetId(U8& v) const;
    bool getEventSeqNum(U32& v) const;
    bool getConfigGuidIndex(U8& v) const;
    bool getGenericRef(U64& v) const;
    bool getCmdParam(U64& v) const;
    bool getDataSize(U32& v) const;
    bool getReturnCode(U32& v) const;
    // Always assigns PData to out; returns whether PData was set.
    bool getPData(std::vector<U8>& out) const;
    // Returns whether PData was set. When PData and DataSize are set and out is not null, copies
    // PData to out: at most outSize bytes (the caller's area), so a longer answer is cut there.
    bool getPData(char* out, std::size_t outSize) const;

private:
    U16 CtrlId;
    U8 CmdType = 0;
    U8 Cmd = 0;
    U8 DeviceDescriminant = 0;
    U16 PdDeviceId = 0;
    U16 PdSeqNum = 0;
    U16 EnclDeviceId = 0;
    U16 EnclElementIndex = 0;
    U16 ArraySeqNum = 0;
    U16 ArrayRef = 0;
    U16 LdSeqNum = 0;
    U8 LdTargetId = 0;
    U32 EventSeqNum = 0;
    U8 ConfigGuidIndex = 0;
    U64 GenericRef = 0;
    U64 CmdParam = 0;
    U32 DataSize = 0;
    std::vector<U8> PData;
    U32 ReturnCode = 0;

    bool _is_CtrlId_Set = false;
    bool _is_CmdType_Set = false;
    bool _is_Cmd_Set = false;
    bool _is_DeviceDescriminant_Set = false;
    bool _is_PdDeviceId_Set = false;
    bool _is_PdSeqNum_Set = false;
    bool _is_EnclDeviceId_Set = false;
    bool _is_EnclElementIndex_Set = false;
    bool _is_ArraySeqNum_Set = false;
    bool _is_ArrayRef_Set = false;
    bool _is_LdSeqNum_Set = false;
    bool _is_LdTargetId_Set = false;
    bool _is_EventSeqNum_Set = false;
    bool _is_ConfigGuidIndex_Set = false;
    bool _is_GenericRef_Set = false;
    bool _is_CmdParam_Set = false;
    bool _is_DataSize_Set = false;
    bool _is_PData_Set = false;
    bool _is_ReturnCode_Set = false;
};
