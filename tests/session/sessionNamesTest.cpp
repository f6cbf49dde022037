// SPDX-License-Identifier: Apache-2.0
// The session's wire names, the port conversion, the heartbeat and a connect that finds nobody:
// everything about the session that needs no server.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "CIMOMOperationTestAccess.h"
#include "session/names.h"
#include "support/SimHost.h"

namespace {

// The two name tests below repeat session/names.cpp on purpose: each value is a name or value on
// the wire that the managed host's provider defines and matches (classes, properties, methods,
// namespace, query, the command instance's ID, the parameter names, the read-write permission
// value). They guard against an edit that would break the protocol with every host; a value
// changes here only when the host's side changes. What is not on the wire (the constants' C++
// types and names) is not checked.
struct NameRow {
    const char* constant;
    const cim::CIMName* name;
    const char* value;
};

TEST(SessionNames, CimNamesHoldTheProviderValuesByteForByte) {
    const NameRow rows[] = {
        {"CLASS_CIM_INDICATIONFILTER", &CLASS_CIM_INDICATIONFILTER, "CIM_IndicationFilter"},
        {"CLASS_CIM_INDICATIONHANDLERCIMXML", &CLASS_CIM_INDICATIONHANDLERCIMXML,
         "CIM_IndicationHandlerCIMXML"},
        {"CLASS_CIM_INDICATIONSUBSCRIPTION", &CLASS_CIM_INDICATIONSUBSCRIPTION, "CIM_IndicationSubscription"},
        {"CLASS_VISOR_PRAVIXCMD", &CLASS_VISOR_PRAVIXCMD, "QORVEX_PravixCmd"},
        {"CLASS_VISOR_PRAVIXCMDSERVICE", &CLASS_VISOR_PRAVIXCMDSERVICE, "QORVEX_PravixCommandService"},
        {"CLASS_VISOR_OVHBA", &CLASS_VISOR_OVHBA, "QORVEX_OrvaneHBA"},
        {"CLASS_CIM_MANAGED_ELEMENT", &CLASS_CIM_MANAGED_ELEMENT, "CIM_ManagedElement"},
        {"PROP_CIM_SYSTEMCREATIONCLASSNAME", &PROP_CIM_SYSTEMCREATIONCLASSNAME, "SystemCreationClassName"},
        {"PROP_CIM_CREATIONCLASSNAME", &PROP_CIM_CREATIONCLASSNAME, "CreationClassName"},
        {"PROP_CIM_NAME", &PROP_CIM_NAME, "Name"},
        {"PROP_CIM_QUERY", &PROP_CIM_QUERY, "Query"},
        {"PROP_CIM_QUERYLANGUAGE", &PROP_CIM_QUERYLANGUAGE, "QueryLanguage"},
        {"PROP_CIM_HANDLER", &PROP_CIM_HANDLER, "Handler"},
        {"PROP_CIM_DESTINATION", &PROP_CIM_DESTINATION, "Destination"},
        {"PROP_CIM_FILTER", &PROP_CIM_FILTER, "Filter"},
        {"PROP_VISOR_PRAVIXCMD_INSTANCEID", &PROP_VISOR_PRAVIXCMD_INSTANCEID, "InstanceID"},
        {"PROP_VISOR_PRAVIXCMD_ELEMENTNAME", &PROP_VISOR_PRAVIXCMD_ELEMENTNAME, "ElementName"},
        {"PROP_VISOR_PRAVIXCMD_CMDTYPE", &PROP_VISOR_PRAVIXCMD_CMDTYPE, "CmdType"},
        {"PROP_VISOR_PRAVIXCMD_CMD", &PROP_VISOR_PRAVIXCMD_CMD, "Cmd"},
        {"PROP_VISOR_PRAVIXCMD_DEVICEDESCRIMINANT", &PROP_VISOR_PRAVIXCMD_DEVICEDESCRIMINANT,
         "DeviceDescriminant"},
        {"PROP_VISOR_PRAVIXCMD_PDDEVICEID", &PROP_VISOR_PRAVIXCMD_PDDEVICEID, "PdDeviceId"},
        {"PROP_VISOR_PRAVIXCMD_PDSEQNUM", &PROP_VISOR_PRAVIXCMD_PDSEQNUM, "PdSeqNum"},
        {"PROP_VISOR_PRAVIXCMD_ENCLDEVICEID", &PROP_VISOR_PRAVIXCMD_ENCLDEVICEID, "EnclDeviceId"},
        {"PROP_VISOR_PRAVIXCMD_ENCLELEMENTINDEX", &PROP_VISOR_PRAVIXCMD_ENCLELEMENTINDEX, "EnclElementIndex"},
        {"PROP_VISOR_PRAVIXCMD_ARRAYSEQNUM", &PROP_VISOR_PRAVIXCMD_ARRAYSEQNUM, "ArraySeqNum"},
        {"PROP_VISOR_PRAVIXCMD_ARRAYREF", &PROP_VISOR_PRAVIXCMD_ARRAYREF, "ArrayRef"},
        {"PROP_VISOR_PRAVIXCMD_LDSEQNUM", &PROP_VISOR_PRAVIXCMD_LDSEQNUM, "LdSeqNum"},
        {"PROP_VISOR_PRAVIXCMD_LDTARGETID", &PROP_VISOR_PRAVIXCMD_LDTARGETID, "LdTargetId"},
        {"PROP_VISOR_PRAVIXCMD_EVENTSEQNUM", &PROP_VISOR_PRAVIXCMD_EVENTSEQNUM, "EventSeqNum"},
        {"PROP_VISOR_PRAVIXCMD_CONFIGGUIDINDEX", &PROP_VISOR_PRAVIXCMD_CONFIGGUIDINDEX, "ConfigGuidIndex"},
        {"PROP_VISOR_PRAVIXCMD_GENERICREF", &PROP_VISOR_PRAVIXCMD_GENERICREF, "GenericRef"},
        {"PROP_VISOR_PRAVIXCMD_CMDPARAM", &PROP_VISOR_PRAVIXCMD_CMDPARAM, "CmdParam"},
        {"PROP_VISOR_PRAVIXCMD_DATASIZE", &PROP_VISOR_PRAVIXCMD_DATASIZE, "DataSize"},
        {"PROP_VISOR_PRAVIXCMD_PDATA", &PROP_VISOR_PRAVIXCMD_PDATA, "PData"},
        {"PROP_VISOR_PRAVIXCMD_RETURNCODE", &PROP_VISOR_PRAVIXCMD_RETURNCODE, "ReturnCode"},
        {"METH_VISOR_PRAVIXCMDSERVICE_INVOKECOMMAND", &METH_VISOR_PRAVIXCMDSERVICE_INVOKECOMMAND,
         "InvokeCommand"},
        {"METH_VISOR_PRAVIXCMDSERVICE_INVOKECOMMANDEX", &METH_VISOR_PRAVIXCMDSERVICE_INVOKECOMMANDEX,
         "InvokeCommandEx"},
        {"CLASS_VISOR_USER_AUTH_SERVICE", &CLASS_VISOR_USER_AUTH_SERVICE, "VMware_UserAuthorizationService"},
        {"METH_VISOR_CHECK_PERMISSIONS", &METH_VISOR_CHECK_PERMISSIONS, "CheckPermissions"},
    };
    for (const NameRow& row : rows) {
        // Names compare without regard to case, so the exact bytes are checked on the text.
        EXPECT_EQ(row.name->getString().str(), row.value) << row.constant;
    }
}

TEST(SessionNames, WireTextsHoldTheProviderValuesByteForByte) {
    EXPECT_EQ(NAMESPACE_CIM.str(), "root/cimv2");
    EXPECT_EQ(FILTER_QUERY.str(), "SELECT * FROM QORVEX_AlertIndication");
    EXPECT_EQ(INSTANCE_ID.str(), "Host_VMWare");
    EXPECT_EQ(LIBTYPE.str(), "LibType");
    EXPECT_STREQ(CMD_INPUT, "cmd");
    EXPECT_STREQ(RETURNCODE, "ReturnCode");
    EXPECT_EQ(PERM_READWRITE, 5);
}

TEST(Session, PortTextIsReadLikeStrtolInBaseTen) {
    struct Row {
        const char* description;
        const char* text;
        cim::Uint32 port;
    } rows[] = {
        {"plain digits", "5989", 5989},
        {"leading blanks", "  5989", 5989},
        {"plus sign", "+443", 443},
        {"stops at the first non-digit", "59x89", 59},
        {"no digits", "abc", 0},
        {"empty", "", 0},
        {"leading zeros stay decimal", "0010", 10},
        {"a negative number wraps as an unsigned value", "-1", 0xFFFFFFFFu},
    };
    for (const Row& row : rows) {
        CIMOMOperation session;
        session.reinitClient("127.0.0.1", row.text, "u", "p");
        EXPECT_EQ(CIMOMOperationTestAccess::port(session), row.port) << row.description;
    }
}

TEST(Session, HeartBeatAnswersZeroWithNoServerAndBeforeAnyLogin) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(gCIMOMOpObj.checkHeartBeat(), 0);
    CIMOMOperation fresh;
    EXPECT_EQ(fresh.checkHeartBeat(), 0);
    EXPECT_FALSE(fresh.getMethodEx());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(Session, ConnectToANonListeningPortWritesOneLineAndFails) {
    simhost::enterScratchDirectory();
    CIMOMOperation session;
    session.reinitClient("127.0.0.1", std::to_string(simhost::closedPort()), "admin", "Pw-never-shown-7713");
    testing::internal::CaptureStdout();
    EXPECT_EQ(session.connect(), -1);
    session.disconnect();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("Connect Exception :: ", 0), 0u) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_EQ(out.find("Pw-never-shown-7713"), std::string::npos);
}

}  // namespace
