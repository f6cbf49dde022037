// SPDX-License-Identifier: Apache-2.0
#include "cim/CIMClient.h"

#include <chrono>

#include "cim/Exception.h"
#include "cim/http/HttpsClient.h"
#include "cim/http/SSLContextImpl.h"
#include "cim/xml/CimXml.h"

namespace cim {

namespace {

constexpr Uint32 DEFAULT_TIMEOUT_MS = 20000;
constexpr const char* CIM_TARGET = "/cimom";

std::string trim(std::string_view text) {
    auto begin = text.find_first_not_of(" \t");
    if (begin == std::string_view::npos) return {};
    auto end = text.find_last_not_of(" \t");
    return std::string(text.substr(begin, end - begin + 1));
}

// A header value from the server, made fit for a one-line message.
std::string printable(std::string text) {
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    }
    return text;
}

}  // namespace

struct CIMClient::Impl {
    http::HttpsClient http;
    Uint32 timeout = DEFAULT_TIMEOUT_MS;
    Uint32 lastMessageId = 1000;
    std::string userName;
    std::string authorization;

    std::chrono::milliseconds timeoutMs() const { return std::chrono::milliseconds(timeout); }

    // The one path from an operation to the wire and back (DSP0200 simple operation request):
    // headers, send, HTTP status, CIMOperation: MethodResponse, then the body's decoder, which
    // turns an ERROR element into CIMException. The time-out covers the decode too.
    template <class Decode>
    auto call(Uint32 messageId, xml::Request request, Decode decode) {
        if (!http.isOpen()) throw CannotConnectException("not connected");
        http::Headers headers{
            {"Host", http.hostHeader()},
            {"Content-Type", "application/xml; charset=\"utf-8\""},
            {"CIMOperation", "MethodCall"},
            {"CIMMethod", request.cimMethod},
            {"CIMObject", request.cimObject},
            {"CIMProtocolVersion", "1.0"},
            {"Authorization", authorization},
        };
        xml::Deadline deadline = std::chrono::steady_clock::now() + timeoutMs();
        // The body moves into the request: a large one (a relayed command) is not copied.
        http::Response response = http.post(CIM_TARGET, headers, std::move(request.body), timeoutMs());
        if (response.status == 401) {
            throw AuthenticationException("the server refused the credentials for user " + userName);
        }
        if (response.status != 200) {
            std::string message = "the server " + http.hostPort() + " answered HTTP " +
                                  std::to_string(response.status) + " " + printable(response.reason);
            if (const std::string* cimError = http::findHeader(response.headers, "CIMError")) {
                message += " (CIMError: " + printable(*cimError) + ")";
            }
            if (const std::string* detail = http::findHeader(response.headers, "PGErrorDetail")) {
                message += " (PGErrorDetail: " + printable(http::percentDecode(*detail)) + ")";
            }
            throw HttpErrorException(response.status, message);
        }
        const std::string* operation = http::findHeader(response.headers, "CIMOperation");
        if (operation == nullptr || !http::equalNoCase(trim(*operation), "MethodResponse")) {
            throw ParseException("the answer from " + http.hostPort() +
                                 " lacks the header CIMOperation: MethodResponse");
        }
        // The decoder may parse the body where it lies (it is not needed after).
        return decode(response.body, messageId, deadline);
    }

    Uint32 nextMessageId() { return ++lastMessageId; }
};

CIMClient::CIMClient() : _impl(std::make_unique<Impl>()) {}

CIMClient::~CIMClient() { disconnect(); }

void CIMClient::setTimeout(Uint32 timeoutMilliseconds) { _impl->timeout = timeoutMilliseconds; }

Uint32 CIMClient::getTimeout() const { return _impl->timeout; }

void CIMClient::connect(const String& host, Uint32 portNumber, const SSLContext& sslContext, const String& userName,
                        const String& password) {
    disconnect();
    if (portNumber == 0 || portNumber > 65535) {
        throw CannotConnectException("cannot connect to " + host.str() + ":" + std::to_string(portNumber) +
                                     ": invalid port");
    }
    _impl->http.connect(host.str(), static_cast<std::uint16_t>(portNumber), sslContext.impl().tls,
                        _impl->timeoutMs());
    _impl->userName = userName.str();
    _impl->authorization = http::basicAuthorization(userName.str(), password.str());
}

void CIMClient::disconnect() {
    _impl->http.close();
    std::fill(_impl->authorization.begin(), _impl->authorization.end(), '\0');
    _impl->authorization.clear();
}

bool CIMClient::isConnected() const { return _impl->http.isOpen(); }

bool CIMClient::keptFor(const String& host, Uint32 portNumber, const SSLContext& sslContext,
                        const String& userName, const String& password) {
    if (portNumber == 0 || portNumber > 65535 || userName.str() != _impl->userName) return false;
    const std::string authorization = http::basicAuthorization(userName.str(), password.str());
    return authorization == _impl->authorization &&
           _impl->http.keptFor(host.str(), static_cast<std::uint16_t>(portNumber), sslContext.impl().tls);
}

String CIMClient::getLocalAddress() const {
    return String(_impl->http.localAddress());
}

CIMClass CIMClient::getClass(const CIMNamespaceName& nameSpace, const CIMName& className, Boolean localOnly,
                             Boolean includeQualifiers, Boolean includeClassOrigin,
                             const CIMPropertyList& propertyList) {
    Uint32 id = _impl->nextMessageId();
    return _impl->call(id,
                       xml::encodeGetClass(id, nameSpace, className, localOnly, includeQualifiers,
                                           includeClassOrigin, propertyList),
                       xml::decodeGetClassResponse);
}

CIMInstance CIMClient::getInstance(const CIMNamespaceName& nameSpace, const CIMObjectPath& instanceName,
                                   Boolean localOnly, Boolean includeQualifiers, Boolean includeClassOrigin,
                                   const CIMPropertyList& propertyList) {
    Uint32 id = _impl->nextMessageId();
    return _impl->call(id,
                       xml::encodeGetInstance(id, nameSpace, instanceName, localOnly, includeQualifiers,
                                              includeClassOrigin, propertyList),
                       xml::decodeGetInstanceResponse);
}

Array<CIMInstance> CIMClient::enumerateInstances(const CIMNamespaceName& nameSpace, const CIMName& className,
                                                 Boolean deepInheritance, Boolean localOnly,
                                                 Boolean includeQualifiers, Boolean includeClassOrigin,
                                                 const CIMPropertyList& propertyList) {
    Uint32 id = _impl->nextMessageId();
    return _impl->call(id,
                       xml::encodeEnumerateInstances(id, nameSpace, className, deepInheritance, localOnly,
                                                     includeQualifiers, includeClassOrigin, propertyList),
                       [&nameSpace](std::string_view body, Uint32 messageId, xml::Deadline deadline) {
                           return xml::decodeEnumerateInstancesResponse(body, messageId, nameSpace, deadline);
                       });
}

CIMObjectPath CIMClient::createInstance(const CIMNamespaceName& nameSpace, const CIMInstance& newInstance) {
    Uint32 id = _impl->nextMessageId();
    return _impl->call(id, xml::encodeCreateInstance(id, nameSpace, newInstance),
                       xml::decodeCreateInstanceResponse);
}

void CIMClient::deleteInstance(const CIMNamespaceName& nameSpace, const CIMObjectPath& instanceName) {
    Uint32 id = _impl->nextMessageId();
    _impl->call(id, xml::encodeDeleteInstance(id, nameSpace, instanceName), xml::decodeDeleteInstanceResponse);
}

CIMValue CIMClient::invokeMethod(const CIMNamespaceName& nameSpace, const CIMObjectPath& instanceName,
                                 const CIMName& methodName, const Array<CIMParamValue>& inParameters,
                                 Array<CIMParamValue>& outParameters) {
    return invokeMethodWith(nameSpace, instanceName, methodName, inParameters, nullptr, outParameters);
}

CIMValue CIMClient::invokeMethod(const CIMNamespaceName& nameSpace, const CIMObjectPath& instanceName,
                                 const CIMName& methodName, const Array<CIMParamValue>& inParameters,
                                 const CIMParamText& textParameter, Array<CIMParamValue>& outParameters) {
    return invokeMethodWith(nameSpace, instanceName, methodName, inParameters, &textParameter, outParameters);
}

CIMValue CIMClient::invokeMethodWith(const CIMNamespaceName& nameSpace, const CIMObjectPath& instanceName,
                                     const CIMName& methodName, const Array<CIMParamValue>& inParameters,
                                     const CIMParamText* textParameter, Array<CIMParamValue>& outParameters) {
    Uint32 id = _impl->nextMessageId();
    return _impl->call(
        id, xml::encodeInvokeMethod(id, nameSpace, instanceName, methodName, inParameters, textParameter),
        [&outParameters](std::string& body, Uint32 messageId, xml::Deadline deadline) {
            return xml::decodeInvokeMethodResponseInPlace(body, messageId, outParameters, deadline);
        });
}

}  // namespace cim
