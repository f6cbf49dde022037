// SPDX-License-Identifier: Apache-2.0
// Turns an alert indication into the console's event record. Pure apart from the "System Name is"
// line it writes; safe to call from several listener threads at once.
#pragma once

#include "cim/model/CIMInstance.h"
#include "listener/ov.h"

// Fills record (which the caller has zeroed) from the indication's properties. A missing or null
// property leaves its field zero; texts and the argument bytes are cut to their fields (39, 15
// and 127 characters plus a NUL; 96 bytes). Throws cim::TypeMismatchException when a property
// carries another CIM type than the record expects.
void mapIndication(const cim::CIMInstance& indication, JNIPXEvtDetails& record);

// The "strtol, base 10" reading of decimal text: leading blanks and a sign accepted, digits up to
// the first non-digit, 0 without digits; the low 32 bits of the result.
U32 decimalTextToU32(const char* text);
