// SPDX-License-Identifier: Apache-2.0
// CIM-XML (DSP0201) encoding of the client's requests and the listener's answers, and decoding of
// the server's answers and of export requests. Pure functions over the object model: no I/O.
//
// Every decode function throws
//   cim::CIMException   when the answer is a well-formed ERROR (status code and description);
//   cim::ParseException when the text is not well-formed XML, breaks a limit of cim/limits.h
//                       (size, nesting depth, element count, decoding memory), or lacks what the
//                       operation needs (the message says what was expected and what was found);
//   cim::ConnectionTimeoutException when the decode of an answer is still running at its deadline.
// The text is decoded as it is read, with no tree of it: an answer is refused at the first thing
// in it that is wrong (well-formedness or structure), and taken only once all of it has been read.
// Text is taken as it arrives, not checked for the characters XML allows: bytes that are not UTF-8
// (Latin-1 from some servers), C0 control characters and DEL, sent raw or as character references,
// and references to surrogates or to code points past U+10FFFF (as their 3- or 4-byte forms) all
// reach strings unchanged; refusing them would lose whole answers and alerts from real hosts.
// Only a NUL never does (raw, it ends the text; as a reference, the answer is refused, since the
// text after it would be lost). CR and CR LF in text become LF, and TAB, CR and LF in attribute
// values become spaces. Anyone who prints a string from an answer must therefore escape what a
// terminal or a log line cannot take.
// Decoding takes time in proportion to the text, and memory for what it builds of at most
// MAX_DECODE_BYTES_PER_BODY_BYTE per byte of text; members are found by name through an index,
// however many an instance holds.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "cim/model/CIMClass.h"
#include "cim/model/CIMInstance.h"
#include "cim/model/CIMParamValue.h"
#include "cim/model/CIMPropertyList.h"

namespace cim::xml {

// A request body with the values of the DSP0200 headers that must go with it.
struct Request {
    std::string body;       // the whole <?xml ...?><CIM ...>...</CIM> document
    std::string cimMethod;  // CIMMethod header: the intrinsic or extrinsic method name
    std::string cimObject;  // CIMObject header: the namespace, or the object path, URI-escaped
};

Request encodeGetClass(Uint32 messageId, const CIMNamespaceName& nameSpace, const CIMName& className,
                       Boolean localOnly, Boolean includeQualifiers, Boolean includeClassOrigin,
                       const CIMPropertyList& propertyList);
Request encodeGetInstance(Uint32 messageId, const CIMNamespaceName& nameSpace, const CIMObjectPath& instanceName,
                          Boolean localOnly, Boolean includeQualifiers, Boolean includeClassOrigin,
                          const CIMPropertyList& propertyList);
Request encodeEnumerateInstances(Uint32 messageId, const CIMNamespaceName& nameSpace, const CIMName& className,
                                 Boolean deepInheritance, Boolean localOnly, Boolean includeQualifiers,
                                 Boolean includeClassOrigin, const CIMPropertyList& propertyList);
Request encodeCreateInstance(Uint32 messageId, const CIMNamespaceName& nameSpace, const CIMInstance& newInstance);
Request encodeDeleteInstance(Uint32 messageId, const CIMNamespaceName& nameSpace, const CIMObjectPath& instanceName);
// objectPath: an instance path (keys) or a class path (no keys). textParameter, when given, is
// written after inParameters.
Request encodeInvokeMethod(Uint32 messageId, const CIMNamespaceName& nameSpace, const CIMObjectPath& objectPath,
                           const CIMName& methodName, const Array<CIMParamValue>& inParameters,
                           const CIMParamText* textParameter = nullptr);

// The moment by which the decode of an answer must be done: the operation's own time-out, so that
// an answer that takes long to read counts against it like one that is slow to arrive.
using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline NO_DEADLINE = Deadline::max();

// The answers. messageId must match the MESSAGE ID of the answer.
CIMClass decodeGetClassResponse(std::string_view body, Uint32 messageId, Deadline deadline = NO_DEADLINE);
CIMInstance decodeGetInstanceResponse(std::string_view body, Uint32 messageId,
                                      Deadline deadline = NO_DEADLINE);
// Each instance gets its path from VALUE.NAMEDINSTANCE's INSTANCENAME, with nameSpace set.
Array<CIMInstance> decodeEnumerateInstancesResponse(std::string_view body, Uint32 messageId,
                                                    const CIMNamespaceName& nameSpace,
                                                    Deadline deadline = NO_DEADLINE);
CIMObjectPath decodeCreateInstanceResponse(std::string_view body, Uint32 messageId,
                                           Deadline deadline = NO_DEADLINE);
// Accepts both success forms real servers send: no IRETURNVALUE, or an empty one.
void decodeDeleteInstanceResponse(std::string_view body, Uint32 messageId, Deadline deadline = NO_DEADLINE);
// Returns RETURNVALUE (a null value when absent) and replaces outParameters.
CIMValue decodeInvokeMethodResponse(std::string_view body, Uint32 messageId,
                                    Array<CIMParamValue>& outParameters, Deadline deadline = NO_DEADLINE);
// The same, parsing body where it lies instead of a copy of it: a large answer (a relayed
// command's) is not copied once more, and a string out-parameter that holds most of it takes
// body's buffer over rather than a copy of its text. body means nothing after.
CIMValue decodeInvokeMethodResponseInPlace(std::string& body, Uint32 messageId,
                                           Array<CIMParamValue>& outParameters, Deadline deadline = NO_DEADLINE);

// An ExportIndication request (EXPMETHODCALL with the NewIndication EXPPARAMVALUE).
struct ExportIndication {
    std::string messageId;  // the MESSAGE ID, echoed in the answer
    CIMInstance indication;
};
// Throws ParseException for anything but a well-formed ExportIndication request; the message says
// why. Does not throw CIMException.
ExportIndication decodeExportIndicationRequest(std::string_view body);
// True when body is well-formed XML within the export caps whose root is a CIM 2.x element with one
// MESSAGE: tells a request the decoder refused for its content from one that is not CIM-XML at all.
bool isWellFormedMessage(std::string_view body);
// The EXPMETHODRESPONSE for a delivered indication, or with an ERROR element.
std::string encodeExportIndicationResponse(const std::string& messageId);
std::string encodeExportIndicationError(const std::string& messageId, Uint32 code, const String& description);

}  // namespace cim::xml
