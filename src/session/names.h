// SPDX-License-Identifier: Apache-2.0
// The session's names on the wire: the classes, properties, methods, namespace, query and values
// that the login, inventory, relays and alert subscriptions send or look for. The provider on the
// managed host defines them, so every value must stay byte for byte as it is.
// Built at load, before any entry point runs; read-only afterwards, so any thread may read them.
#pragma once

#include "cim/model/CIMName.h"
#include "cim/model/String.h"

extern const cim::CIMName CLASS_CIM_INDICATIONFILTER;
extern const cim::CIMName CLASS_CIM_INDICATIONHANDLERCIMXML;
extern const cim::CIMName CLASS_CIM_INDICATIONSUBSCRIPTION;
extern const cim::CIMName CLASS_VISOR_PRAVIXCMD;
extern const cim::CIMName CLASS_VISOR_PRAVIXCMDSERVICE;
extern const cim::CIMName CLASS_VISOR_OVHBA;
extern const cim::CIMName CLASS_CIM_MANAGED_ELEMENT;
extern const cim::CIMName PROP_CIM_SYSTEMCREATIONCLASSNAME;
extern const cim::CIMName PROP_CIM_CREATIONCLASSNAME;
extern const cim::CIMName PROP_CIM_NAME;
extern const cim::CIMName PROP_CIM_QUERY;
extern const cim::CIMName PROP_CIM_QUERYLANGUAGE;
extern const cim::CIMName PROP_CIM_HANDLER;
extern const cim::CIMName PROP_CIM_DESTINATION;
extern const cim::CIMName PROP_CIM_FILTER;
extern const cim::CIMName PROP_VISOR_PRAVIXCMD_INSTANCEID;
extern const cim::CIMName PROP_VISOR_PRAVIXCMD_ELEMENTNAME;
extern const cim::CIMName PROP_VISOR_PRAVIXCMD_CMDTYPE;
extern const cim::CIMName PROP_VISOR_PRAVIXCMD_CMD;
extern const cim::CIMName PROP_VISOR_PRAVIXCMD_DEVICEDESCRIMINANT;
extern const cim::CIMName PROP_VISOR_PRAVIXCMD_PDDEVICEID;
extern const cim::CIMName PROP_VISOR_PRAVIXCMD_PDSEQNUM;
extern const cim::CIMName PROP_VISOR_PRAVIXCMD_ENCLDEVICEID;
extern const cim::CIMName PROP_VISOR_PRAVIXCMD_ENCLELEMENTINDEX;
extern const cim::CIMName PROP_VISOR_PRAVIXCMD_ARRAYSEQNUM;
extern const cim::CIMName PROP_VISOR_PRAVIXCMD_ARRAYREF;
extern const cim::CIMName PROP_VISOR_PRAVIXCMD_LDSEQNUM;
extern const cim::CIMName PROP_VISOR_PRAVIXCMD_LDTARGETID;
extern const cim::CIMName PROP_VISOR_PRAVIXCMD_EVENTSEQNUM;
extern const cim::CIMName PROP_VISOR_PRAVIXCMD_CONFIGGUIDINDEX;
extern const cim::CIMName PROP_VISOR_PRAVIXCMD_GENERICREF;
extern const cim::CIMName PROP_VISOR_PRAVIXCMD_CMDPARAM;
extern const cim::CIMName PROP_VISOR_PRAVIXCMD_DATASIZE;
extern const cim::CIMName PROP_VISOR_PRAVIXCMD_PDATA;
extern const cim::CIMName PROP_VISOR_PRAVIXCMD_RETURNCODE;
extern const cim::CIMName METH_VISOR_PRAVIXCMDSERVICE_INVOKECOMMAND;
extern const cim::CIMName METH_VISOR_PRAVIXCMDSERVICE_INVOKECOMMANDEX;
extern const cim::String NAMESPACE_CIM;
extern const cim::String FILTER_QUERY;
// Value of the command instance's "InstanceID" and "ElementName".
extern const cim::String INSTANCE_ID;
// A property name kept as text; callers make a CIMName of it where they use it.
extern const cim::String LIBTYPE;
extern const cim::CIMName CLASS_VISOR_USER_AUTH_SERVICE;
extern const cim::CIMName METH_VISOR_CHECK_PERMISSIONS;
// Parameter names of "InvokeCommandEx": the command image in and the answer image out share
// CMD_INPUT; RETURNCODE carries the command's status.
extern const char CMD_INPUT[];
extern const char RETURNCODE[];
