// SPDX-License-Identifier: Apache-2.0
// The exceptions of the CIM library. Everything the library throws derives from cim::Exception;
// callers above the library catch that base class only.
#pragma once

#include <cstdint>
#include <string>

#include "cim/model/String.h"

namespace cim {

class Exception {
public:
    explicit Exception(const String& message) : _message(message) {}
    virtual ~Exception() = default;
    const String& getMessage() const { return _message; }

private:
    String _message;
};

// Status codes of DSP0200 ERROR answers.
enum CIMStatusCode : std::uint32_t {
    CIM_ERR_SUCCESS = 0,
    CIM_ERR_FAILED = 1,
    CIM_ERR_ACCESS_DENIED = 2,
    CIM_ERR_INVALID_NAMESPACE = 3,
    CIM_ERR_INVALID_PARAMETER = 4,
    CIM_ERR_INVALID_CLASS = 5,
    CIM_ERR_NOT_FOUND = 6,
    CIM_ERR_NOT_SUPPORTED = 7,
    CIM_ERR_CLASS_HAS_CHILDREN = 8,
    CIM_ERR_CLASS_HAS_INSTANCES = 9,
    CIM_ERR_INVALID_SUPERCLASS = 10,
    CIM_ERR_ALREADY_EXISTS = 11,
    CIM_ERR_NO_SUCH_PROPERTY = 12,
    CIM_ERR_TYPE_MISMATCH = 13,
    CIM_ERR_QUERY_LANGUAGE_NOT_SUPPORTED = 14,
    CIM_ERR_INVALID_QUERY = 15,
    CIM_ERR_METHOD_NOT_AVAILABLE = 16,
    CIM_ERR_METHOD_NOT_FOUND = 17,
};

// The server answered the request with an ERROR element. getMessage() reads
// "CIM_ERR_NOT_FOUND: <description>" (the code's name, then the server's description).
class CIMException : public Exception {
public:
    CIMException(CIMStatusCode code, const String& description);
    CIMStatusCode getCode() const { return _code; }
    const String& getDescription() const { return _description; }

private:
    CIMStatusCode _code;
    String _description;
};

// The server could not be reached, or the connection broke before a whole answer arrived.
class CannotConnectException : public Exception {
public:
    using Exception::Exception;
};

// No answer within the time-out set with CIMClient::setTimeout.
class ConnectionTimeoutException : public Exception {
public:
    using Exception::Exception;
};

// TLS set-up or handshake failed, a client certificate or key could not be loaded, or the
// server's certificate was refused by the trust policy.
class SSLException : public Exception {
public:
    using Exception::Exception;
};

// The server refused the credentials (HTTP 401).
class AuthenticationException : public Exception {
public:
    using Exception::Exception;
};

// The server answered with an HTTP status other than 200 (and other than 401).
class HttpErrorException : public Exception {
public:
    HttpErrorException(unsigned status, const String& message) : Exception(message), _status(status) {}
    unsigned getStatus() const { return _status; }

private:
    unsigned _status;
};

// An answer (or an export request) that is not well-formed CIM-XML, breaks a limit of
// cim/limits.h, or does not have the shape the operation expects.
class ParseException : public Exception {
public:
    using Exception::Exception;
};

// A typed read (CIMValue::get) of a value of another type.
class TypeMismatchException : public Exception {
public:
    using Exception::Exception;
};

// An index past the end (Array::operator[], String::subString, CIMInstance::getProperty...).
class IndexOutOfBoundsException : public Exception {
public:
    using Exception::Exception;
};

// An object that is already there (a second property of the same name, a second consumer).
class AlreadyExistsException : public Exception {
public:
    using Exception::Exception;
};

// A listener port that cannot be bound.
class BindFailedException : public Exception {
public:
    using Exception::Exception;
};

// Thrown by an indication consumer that cannot take an indication now (whoever it hands them to
// is not there): the listener answers the sender that the indication was not delivered (HTTP 503
// with Retry-After), so that the sender delivers it again later.
class ConsumerUnavailableException : public Exception {
public:
    using Exception::Exception;
};

// An SLP lookup that could not be made (no socket, bad settings).
class DiscoveryException : public Exception {
public:
    using Exception::Exception;
};

}  // namespace cim
