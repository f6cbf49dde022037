// SPDX-License-Identifier: Apache-2.0
#include "cim/Exception.h"

namespace cim {

namespace {

// DSP0200 names of the CIM status codes, indexed by code.
constexpr const char* STATUS_NAMES[] = {
    "CIM_ERR_SUCCESS",
    "CIM_ERR_FAILED",
    "CIM_ERR_ACCESS_DENIED",
    "CIM_ERR_INVALID_NAMESPACE",
    "CIM_ERR_INVALID_PARAMETER",
    "CIM_ERR_INVALID_CLASS",
    "CIM_ERR_NOT_FOUND",
    "CIM_ERR_NOT_SUPPORTED",
    "CIM_ERR_CLASS_HAS_CHILDREN",
    "CIM_ERR_CLASS_HAS_INSTANCES",
    "CIM_ERR_INVALID_SUPERCLASS",
    "CIM_ERR_ALREADY_EXISTS",
    "CIM_ERR_NO_SUCH_PROPERTY",
    "CIM_ERR_TYPE_MISMATCH",
    "CIM_ERR_QUERY_LANGUAGE_NOT_SUPPORTED",
    "CIM_ERR_INVALID_QUERY",
    "CIM_ERR_METHOD_NOT_AVAILABLE",
    "CIM_ERR_METHOD_NOT_FOUND",
    nullptr,
    nullptr,
    "CIM_ERR_NAMESPACE_NOT_EMPTY",
    "CIM_ERR_INVALID_ENUMERATION_CONTEXT",
    "CIM_ERR_INVALID_OPERATION_TIMEOUT",
    "CIM_ERR_PULL_HAS_BEEN_ABANDONED",
    "CIM_ERR_PULL_CANNOT_BE_ABANDONED",
    "CIM_ERR_FILTERED_ENUMERATION_NOT_SUPPORTED",
    "CIM_ERR_CONTINUATION_ON_ERROR_NOT_SUPPORTED",
    "CIM_ERR_SERVER_LIMITS_EXCEEDED",
    "CIM_ERR_SERVER_IS_SHUTTING_DOWN",
};

String statusName(CIMStatusCode code) {
    constexpr std::uint32_t count = sizeof(STATUS_NAMES) / sizeof(STATUS_NAMES[0]);
    if (code < count && STATUS_NAMES[code] != nullptr) return String(STATUS_NAMES[code]);
    // A code DSP0200 does not define still names itself by number.
    return String("CIM status " + std::to_string(static_cast<std::uint32_t>(code)));
}

}  // namespace

CIMException::CIMException(CIMStatusCode code, const String& description)
    : Exception(statusName(code) + ": " + description), _code(code), _description(description) {}

}  // namespace cim
