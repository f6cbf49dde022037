// SPDX-License-Identifier: Apache-2.0
#include "session/names.h"

// Built at load in this order.
const cim::CIMName CLASS_CIM_INDICATIONFILTER("CIM_IndicationFilter");
const cim::CIMName CLASS_CIM_INDICATIONHANDLERCIMXML("CIM_IndicationHandlerCIMXML");
const cim::CIMName CLASS_CIM_INDICATIONSUBSCRIPTION("CIM_IndicationSubscription");
const cim::CIMName CLASS_VISOR_PRAVIXCMD("QORVEX_PravixCmd");
const cim::CIMName CLASS_VISOR_PRAVIXCMDSERVICE("QORVEX_PravixCommandService");
const cim::CIMName CLASS_VISOR_OVHBA("QORVEX_OrvaneHBA");
const cim::CIMName CLASS_CIM_MANAGED_ELEMENT("CIM_ManagedElement");
const cim::CIMName PROP_CIM_SYSTEMCREATIONCLASSNAME("SystemCreationClassName");
const cim::CIMName PROP_CIM_CREATIONCLASSNAME("CreationClassName");
const cim::CIMName PROP_CIM_NAME("Name");
const cim::CIMName PROP_CIM_QUERY("Query");
const cim::CIMName PROP_CIM_QUERYLANGUAGE("QueryLanguage");
const cim::CIMName PROP_CIM_HANDLER("Handler");
const cim::CIMName PROP_CIM_DESTINATION("Destination");
const cim::CIMName PROP_CIM_FILTER("Filter");
const cim::CIMName PROP_VISOR_PRAVIXCMD_INSTANCEID("InstanceID");
const cim::CIMName PROP_VISOR_PRAVIXCMD_ELEMENTNAME("ElementName");
const cim::CIMName PROP_VISOR_PRAVIXCMD_CMDTYPE("CmdType");
const cim::CIMName PROP_VISOR_PRAVIXCMD_CMD("Cmd");
const cim::CIMName PROP_VISOR_PRAVIXCMD_DEVICEDESCRIMINANT("DeviceDescriminant");
const cim::CIMName PROP_VISOR_PRAVIXCMD_PDDEVICEID("PdDeviceId");
const cim::CIMName PROP_VISOR_PRAVIXCMD_PDSEQNUM("PdSeqNum");
const cim::CIMName PROP_VISOR_PRAVIXCMD_ENCLDEVICEID("EnclDeviceId");
const cim::CIMName PROP_VISOR_PRAVIXCMD_ENCLELEMENTINDEX("EnclElementIndex");
const cim::CIMName PROP_VISOR_PRAVIXCMD_ARRAYSEQNUM("ArraySeqNum");
const cim::CIMName PROP_VISOR_PRAVIXCMD_ARRAYREF("ArrayRef");
const cim::CIMName PROP_VISOR_PRAVIXCMD_LDSEQNUM("LdSeqNum");
const cim::CIMName PROP_VISOR_PRAVIXCMD_LDTARGETID("LdTargetId");
const cim::CIMName PROP_VISOR_PRAVIXCMD_EVENTSEQNUM("EventSeqNum");
const cim::CIMName PROP_VISOR_PRAVIXCMD_CONFIGGUIDINDEX("ConfigGuidIndex");
const cim::CIMName PROP_VISOR_PRAVIXCMD_GENERICREF("GenericRef");
const cim::CIMName PROP_VISOR_PRAVIXCMD_CMDPARAM("CmdParam");
const cim::CIMName PROP_VISOR_PRAVIXCMD_DATASIZE("DataSize");
const cim::CIMName PROP_VISOR_PRAVIXCMD_PDATA("PData");
const cim::CIMName PROP_VISOR_PRAVIXCMD_RETURNCODE("ReturnCode");
const cim::CIMName METH_VISOR_PRAVIXCMDSERVICE_INVOKECOMMAND("InvokeCommand");
const cim::CIMName METH_VISOR_PRAVIXCMDSERVICE_INVOKECOMMANDEX("InvokeCommandEx");
const cim::String NAMESPACE_CIM("root/cimv2");
const cim::String FILTER_QUERY("SELECT * FROM QORVEX_AlertIndication");
const cim::String INSTANCE_ID("Host_VMWare");
const cim::String LIBTYPE("LibType");
const cim::CIMName CLASS_VISOR_USER_AUTH_SERVICE("VMware_UserAuthorizationService");
const cim::CIMName METH_VISOR_CHECK_PERMISSIONS("CheckPermissions");
const char CMD_INPUT[] = "cmd";
const char RETURNCODE[] = "ReturnCode";
