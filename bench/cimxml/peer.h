// SPDX-License-Identifier: Apache-2.0
// Today's reader as the benchmarks' peer: the CIM-XML reader of an earlier commit (run.sh names
// it), built beside the current one with its namespace renamed to cim::peerxml. Present when the
// build defines CIMXML_PEER.
#pragma once

#ifdef CIMXML_PEER
#include <string>
#include <string_view>

#include "cim/model/CIMClass.h"
#include "cim/model/CIMInstance.h"
#include "cim/model/CIMParamValue.h"
#include "cim/xml/CimXml.h"

namespace cim::peerxml {
CIMInstance decodeGetInstanceResponse(std::string_view body, Uint32 messageId, xml::Deadline deadline);
Array<CIMInstance> decodeEnumerateInstancesResponse(std::string_view body, Uint32 messageId,
                                                    const CIMNamespaceName& nameSpace, xml::Deadline deadline);
CIMValue decodeInvokeMethodResponse(std::string_view body, Uint32 messageId, Array<CIMParamValue>& outParameters,
                                    xml::Deadline deadline);
CIMValue decodeInvokeMethodResponseInPlace(std::string& body, Uint32 messageId,
                                           Array<CIMParamValue>& outParameters, xml::Deadline deadline);
}  // namespace cim::peerxml
#endif
