// SPDX-License-Identifier: Apache-2.0
// The properties of the alert indication that the listener reads ("QORVEX_AlertIndication").
#pragma once

#include "cim/model/CIMName.h"

extern const cim::CIMName PROP_CIM_EVENT_ID;
extern const cim::CIMName PROP_CIM_INDICATION_IDENTIFIER;
extern const cim::CIMName PROP_CIM_INDICATION_TIME;
extern const cim::CIMName PROP_CIM_DESCRIPTION;
extern const cim::CIMName PROP_VISOR_IS_NONPERSISTENT;
extern const cim::CIMName PROP_VISOR_CTRL_ID;
extern const cim::CIMName PROP_VISOR_LOCALE;
extern const cim::CIMName PROP_VISOR_ARG_TYPE;
extern const cim::CIMName PROP_VISOR_ARG_UNION;
extern const cim::CIMName PROP_VISOR_FILTER_NAME;
extern const cim::CIMName PROP_VISOR_SYSTEM_NAME;
// The sequence identifier a CIM server may give each indication (DSP1054 indication delivery).
extern const cim::CIMName PROP_CIM_SEQUENCE_CONTEXT;
extern const cim::CIMName PROP_CIM_SEQUENCE_NUMBER;
