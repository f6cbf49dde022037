// SPDX-License-Identifier: Apache-2.0
// The CIM data types (DSP0201 TYPE and PARAMTYPE values).
#pragma once

#include "cim/model/String.h"

namespace cim {

enum CIMType {
    CIMTYPE_BOOLEAN,
    CIMTYPE_UINT8,
    CIMTYPE_SINT8,
    CIMTYPE_UINT16,
    CIMTYPE_SINT16,
    CIMTYPE_UINT32,
    CIMTYPE_SINT32,
    CIMTYPE_UINT64,
    CIMTYPE_SINT64,
    CIMTYPE_REAL32,
    CIMTYPE_REAL64,
    CIMTYPE_CHAR16,
    CIMTYPE_STRING,
    CIMTYPE_DATETIME,
    CIMTYPE_REFERENCE,
};

// The wire name: "boolean", "uint8", ..., "datetime", "reference".
const char* cimTypeToString(CIMType type);
// Parses a wire name; returns false for an unknown one.
bool cimTypeFromString(const String& name, CIMType& type);

}  // namespace cim
