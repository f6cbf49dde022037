// SPDX-License-Identifier: Apache-2.0
#include "listener/listenerNames.h"

// Built at load, in this order; the values are the indication class's property names on the wire.
const cim::CIMName PROP_CIM_EVENT_ID("EventID");
const cim::CIMName PROP_CIM_INDICATION_IDENTIFIER("IndicationIdentifier");
const cim::CIMName PROP_CIM_INDICATION_TIME("IndicationTime");
const cim::CIMName PROP_CIM_DESCRIPTION("Description");
const cim::CIMName PROP_VISOR_IS_NONPERSISTENT("NonPersistent");
const cim::CIMName PROP_VISOR_CTRL_ID("CtrlId");
const cim::CIMName PROP_VISOR_LOCALE("Locale");
const cim::CIMName PROP_VISOR_ARG_TYPE("ArgType");
const cim::CIMName PROP_VISOR_ARG_UNION("ArgUnion");
const cim::CIMName PROP_VISOR_FILTER_NAME("IndicationFilterName");
const cim::CIMName PROP_VISOR_SYSTEM_NAME("SystemName");
const cim::CIMName PROP_CIM_SEQUENCE_CONTEXT("SequenceContext");
const cim::CIMName PROP_CIM_SEQUENCE_NUMBER("SequenceNumber");
