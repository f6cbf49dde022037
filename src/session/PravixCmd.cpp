// SPDX-License-Identifier: Apache-2.0
#include "session/PravixCmd.h"

#include <algorithm>
#include <cstring>
#include <utility>

PravixCmd::PravixCmd(unsigned int ctrlId) : CtrlId(static_cast<U16>(ctrlId)), _is_CtrlId_Set(true) {}

// Setters take arguments wider than some fields (the console's record hands them over that way);
// the field keeps the argument's low bits.
void PravixCmd::setCmdType(U8 v) {
    CmdType = v;
    _is_CmdType_Set = true;
}

void PravixCmd::setCmd(U8 v) {
    Cmd = v;
    _is_Cmd_Set = true;
}

void PravixCmd::setDeviceDescriminant(U8 v) {
    DeviceDescriminant = v;
    _is_DeviceDescriminant_Set = true;
}

void PravixCmd::setPdDeviceId(U32 v) {
    PdDeviceId = static_cast<U16>(v);
    _is_PdDeviceId_Set = true;
}

void PravixCmd::setPdSeqNum(U32 v) {
    PdSeqNum = static_cast<U16>(v);
    _is_PdSeqNum_Set = true;
}

void PravixCmd::setEnclDeviceId(U32 v) {
    EnclDeviceId = static_cast<U16>(v);
    _is_EnclDeviceId_Set = true;
}

void PravixCmd::setEnclElementIndex(U32 v) {
    EnclElementIndex = static_cast<U16>(v);
    _is_EnclElementIndex_Set = true;
}

void PravixCmd::setArraySeqNum(U32 v) {
    ArraySeqNum = static_cast<U16>(v);
    _is_ArraySeqNum_Set = true;
}

void PravixCmd::setArrayRef(U32 v) {
    ArrayRef = static_cast<U16>(v);
    _is_ArrayRef_Set = true;
}

void PravixCmd::setLdSeqNum(U32 v) {
    LdSeqNum = static_cast<U16>(v);
    _is_LdSeqNum_Set = true;
}

void PravixCmd::setLdTargetId(U8 v) {
    LdTargetId = v;
    _is_LdTargetId_Set = true;
}

void PravixCmd::setEventSeqNum(U64 v) {
    EventSeqNum = static_cast<U32>(v);
    _is_EventSeqNum_Set = true;
}

void PravixCmd::setConfigGuidIndex(U16 v) {
    ConfigGuidIndex = static_cast<U8>(v);
    _is_ConfigGuidIndex_Set = true;
}

void PravixCmd::setGenericRef(U64 v) {
    GenericRef = v;
    _is_GenericRef_Set = true;
}

void PravixCmd::setCmdParam(U64 v) {
    CmdParam = v;
    _is_CmdParam_Set = true;
}

void PravixCmd::setDataSize(U64 v) {
    DataSize = static_cast<U32>(v);
    _is_DataSize_Set = true;
}

void PravixCmd::setReturnCode(U32 v) {
    ReturnCode = v;
    _is_ReturnCode_Set = true;
}

void PravixCmd::setPData(std::vector<U8> bytes) {
    PData = std::move(bytes);
    _is_PData_Set = true;
}

// A null source has no bytes to give: PData is marked set but grows by nothing, rather than
// reading DataSize bytes through a null pointer.
void PravixCmd::setPData(const U8* bytes) {
    if (bytes != nullptr) PData.insert(PData.end(), bytes, bytes + DataSize);
    _is_PData_Set = true;
}

namespace {

template <class T>
bool report(bool isSet, const T& field, T& out) {
    if (isSet) out = field;
    return isSet;
}

}  // namespace

bool PravixCmd::getCtrlId(U16& v) const {
    return report(_is_CtrlId_Set, CtrlId, v);
}
bool PravixCmd::getCmdType(U8& v) const {
    return report(_is_CmdType_Set, CmdType, v);
}
bool PravixCmd::getCmd(U8& v) const {
    return report(_is_Cmd_Set, Cmd, v);
}
bool PravixCmd::getDeviceDescriminant(U8& v) const {
    return report(_is_DeviceDescriminant_Set, DeviceDescriminant, v);
}
bool PravixCmd::getPdDeviceId(U16& v) const {
    return report(_is_PdDeviceId_Set, PdDeviceId, v);
}
bool PravixCmd::getPdSeqNum(U16& v) const {
    return report(_is_PdSeqNum_Set, PdSeqNum, v);
}
bool PravixCmd::getEnclDeviceId(U16& v) const {
    return report(_is_EnclDeviceId_Set, EnclDeviceId, v);
}
bool PravixCmd::getEnclElementIndex(U16& v) const {
    return report(_is_EnclElementIndex_Set, EnclElementIndex, v);
}
bool PravixCmd::getArraySeqNum(U16& v) const {
    return report(_is_ArraySeqNum_Set, ArraySeqNum, v);
}
bool PravixCmd::getArrayRef(U16& v) const {
    return report(_is_ArrayRef_Set, ArrayRef, v);
}
bool PravixCmd::getLdSeqNum(U16& v) const {
    return report(_is_LdSeqNum_Set, LdSeqNum, v);
}
bool PravixCmd::getLdTargetId(U8& v) const {
    return report(_is_LdTargetId_Set, LdTargetId, v);
}
bool PravixCmd::getEventSeqNum(U32& v) const {
    return report(_is_EventSeqNum_Set, EventSeqNum, v);
}
bool PravixCmd::getConfigGuidIndex(U8& v) const {
    return report(_is_ConfigGuidIndex_Set, ConfigGuidIndex, v);
}
bool PravixCmd::getGenericRef(U64& v) const {
    return report(_is_GenericRef_Set, GenericRef, v);
}
bool PravixCmd::getCmdParam(U64& v) const {
    return report(_is_CmdParam_Set, CmdParam, v);
}
bool PravixCmd::getDataSize(U32& v) const {
    return report(_is_DataSize_Set, DataSize, v);
}
bool PravixCmd::getReturnCode(U32& v) const {
    return report(_is_ReturnCode_Set, ReturnCode, v);
}

bool PravixCmd::getPData(std::vector<U8>& out) const {
    out = PData;
    return _is_PData_Set;
}

// The server's answer may be longer than the caller's area; the copy stops at outSize.
bool PravixCmd::getPData(char* out, std::size_t outSize) const {
    if (_is_PData_Set && _is_DataSize_Set && out != nullptr) {
        std::size_t n = std::min(PData.size(), outSize);
        if (n != 0) std::memcpy(out, PData.data(), n);
    }
    return _is_PData_Set;
}
