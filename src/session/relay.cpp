// SPDX-License-Identifier: Apache-2.0
// The classic relay: a command travels as a "QORVEX_PravixCmd" instance created on the server,
// run by a command service's "InvokeCommand", read back for its answer, and deleted.
#include <string>

#include "cim/Exception.h"
#include "log/logLine.h"
#include "session/CIMOMOperation.h"
#include "session/names.h"

using namespace cim;

namespace {

template <class T>
void addIfSet(CIMInstance& inst, const CIMName& name, bool isSet, const T& value) {
    if (isSet) inst.addProperty(CIMProperty(name, CIMValue(value)));
}

}  // namespace

// Only the fields the command set become properties. The order is the provider's: "DataSize"
// before "CmdParam". "ReturnCode" is an answer and never travels out.
void CIMOMOperation::fillPravixCmdInstance(CIMInstance& inst, PravixCmd& cmd) {
    U16 ctrlId = 0;
    if (!cmd.getCtrlId(ctrlId)) {
        // This text carries its own line end.
        logText("CIMOMOperation::fillPravixCmdInstance ==> Error for Controller " + std::to_string(ctrlId) +
                " \n");
        return;
    }
    inst.addProperty(CIMProperty(PROP_VISOR_PRAVIXCMD_INSTANCEID, CIMValue(INSTANCE_ID)));
    inst.addProperty(CIMProperty(PROP_VISOR_PRAVIXCMD_ELEMENTNAME, CIMValue(INSTANCE_ID)));

    U8 u8;
    U16 u16;
    U32 u32;
    U64 u64;
    addIfSet(inst, PROP_VISOR_PRAVIXCMD_CMDTYPE, cmd.getCmdType(u8), u8);
    addIfSet(inst, PROP_VISOR_PRAVIXCMD_CMD, cmd.getCmd(u8), u8);
    addIfSet(inst, PROP_VISOR_PRAVIXCMD_DEVICEDESCRIMINANT, cmd.getDeviceDescriminant(u8), u8);
    addIfSet(inst, PROP_VISOR_PRAVIXCMD_PDDEVICEID, cmd.getPdDeviceId(u16), u16);
    addIfSet(inst, PROP_VISOR_PRAVIXCMD_PDSEQNUM, cmd.getPdSeqNum(u16), u16);
    addIfSet(inst, PROP_VISOR_PRAVIXCMD_ENCLDEVICEID, cmd.getEnclDeviceId(u16), u16);
    addIfSet(inst, PROP_VISOR_PRAVIXCMD_ENCLELEMENTINDEX, cmd.getEnclElementIndex(u16), u16);
    addIfSet(inst, PROP_VISOR_PRAVIXCMD_ARRAYSEQNUM, cmd.getArraySeqNum(u16), u16);
    addIfSet(inst, PROP_VISOR_PRAVIXCMD_ARRAYREF, cmd.getArrayRef(u16), u16);
    addIfSet(inst, PROP_VISOR_PRAVIXCMD_LDSEQNUM, cmd.getLdSeqNum(u16), u16);
    addIfSet(inst, PROP_VISOR_PRAVIXCMD_LDTARGETID, cmd.getLdTargetId(u8), u8);
    addIfSet(inst, PROP_VISOR_PRAVIXCMD_EVENTSEQNUM, cmd.getEventSeqNum(u32), u32);
    addIfSet(inst, PROP_VISOR_PRAVIXCMD_CONFIGGUIDINDEX, cmd.getConfigGuidIndex(u8), u8);
    addIfSet(inst, PROP_VISOR_PRAVIXCMD_GENERICREF, cmd.getGenericRef(u64), u64);
    addIfSet(inst, PROP_VISOR_PRAVIXCMD_DATASIZE, cmd.getDataSize(u32), u32);
    addIfSet(inst, PROP_VISOR_PRAVIXCMD_CMDPARAM, cmd.getCmdParam(u64), u64);
    std::vector<U8> bytes;
    if (cmd.getPData(bytes))
        inst.addProperty(CIMProperty(PROP_VISOR_PRAVIXCMD_PDATA, CIMValue(Array<Uint8>(std::move(bytes)))));
}

// The controller id is a position in the server's list of command services.
CIMObjectPath CIMOMOperation::getPravixCmdServiceRef(Uint16 ctrlId) {
    try {
        Array<CIMInstance> services = _client.enumerateInstances(_qorNameSpace, CLASS_VISOR_PRAVIXCMDSERVICE,
                                                                 true, true, false, false, CIMPropertyList());
        return services[ctrlId].getPath();
    } catch (const cim::Exception& e) {
        logLine("Exception in getPravixCmdServiceRef:" + e.getMessage().str());
        return CIMObjectPath();
    }
}

// A "ReturnCode" that is present but null is no answer: the field stays unset, so the caller's
// own status word is kept.
void CIMOMOperation::setPravixCmdResult(CIMInstance& inst, PravixCmd& cmd) {
    try {
        Uint32 at = inst.findProperty(PROP_VISOR_PRAVIXCMD_PDATA);
        if (at != PEG_NOT_FOUND) {
            Array<Uint8> bytes;
            inst.getProperty(at).getValue().get(bytes);
            cmd.setPData(bytes.items());
        }
        at = inst.findProperty(PROP_VISOR_PRAVIXCMD_RETURNCODE);
        if (at != PEG_NOT_FOUND) {
            const CIMValue& value = inst.getProperty(at).getValue();
            if (!value.isNull()) {
                Uint32 returnCode = 0;
                value.get(returnCode);
                cmd.setReturnCode(returnCode);
            }
        }
    } catch (const cim::Exception& e) {
        logLine("Exception in setPravixCmdResult:" + e.getMessage().str());
    }
}

// The command instance is the one CreateInstance names: with other consoles, instances left
// behind, or a server that lists newest first, the list's last entry may be someone else's. Only
// a server that answers a path without keys leaves the list to go by (its last entry). Every step
// after the creation handles its own failure, so the instance is deleted on every path once its
// path is known.
void CIMOMOperation::processCmd(PravixCmd& cmd) {
    if (connect() != 0) {
        logLine("processCmd: Connect failed ");
        return;
    }
    // A failure of either step is written and ends it; the instance is deleted after it all the same.
    auto invokeAndReadBack = [this](const CIMObjectPath& cmdPath, const CIMObjectPath& serviceRef,
                                    PravixCmd& cmd) {
        try {
            Array<CIMParamValue> inParams;
            inParams.append(CIMParamValue("cmd", CIMValue(cmdPath), true));
            Array<CIMParamValue> outParams;
            _client.invokeMethod(_qorNameSpace, serviceRef, METH_VISOR_PRAVIXCMDSERVICE_INVOKECOMMAND,
                                 inParams, outParams);
        } catch (const cim::Exception& e) {
            logLine("processCmd: invokeMethod throws exception" + e.getMessage().str());
            return;
        }
        try {
            CIMInstance answer =
                _client.getInstance(_qorNameSpace, cmdPath, true, false, false, CIMPropertyList());
            setPravixCmdResult(answer, cmd);
        } catch (const cim::Exception& e) {
            logLine("processCmd: getInstance after invokeMethod throws exception" + e.getMessage().str());
        }
    };
    try {
        CIMInstance inst(CLASS_VISOR_PRAVIXCMD);
        fillPravixCmdInstance(inst, cmd);
        // The definition is not used: a server that does not know the class fails the relay here.
        _client.getClass(_qorNameSpace, CLASS_VISOR_PRAVIXCMD, false, true, false, CIMPropertyList());
        CIMObjectPath cmdPath = _client.createInstance(_qorNameSpace, inst);
        if (cmdPath.getKeyBindings().size() == 0) {
            // An empty list throws.
            Array<CIMInstance> instances = _client.enumerateInstances(
                _qorNameSpace, CLASS_VISOR_PRAVIXCMD, true, true, false, false, CIMPropertyList());
            cmdPath = instances[instances.size() - 1].getPath();
        }

        U16 ctrlId = 0;
        if (!cmd.getCtrlId(ctrlId)) {
            logLine(" processCmd: Disconnecting since getCtrlId() returns false");
        } else {
            const CIMObjectPath serviceRef = getPravixCmdServiceRef(ctrlId);
            if (serviceRef.identical(CIMObjectPath())) {
                logLine("No matching PravixCommandService reference found");
                logLine("Deleting the instance of PravixCmd ");
            } else {
                invokeAndReadBack(cmdPath, serviceRef, cmd);
            }
        }
        _client.deleteInstance(_qorNameSpace, cmdPath);
    } catch (const cim::Exception& e) {
        logLine("Exception in processCmd: " + e.getMessage().str());
    }
    disconnect();
}
