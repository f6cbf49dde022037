// SPDX-License-Identifier: Apache-2.0
// A CIM-XML client (DSP0200/DSP0201) over HTTPS with Basic authentication: one connection,
// opened by connect and closed by disconnect, carrying one request at a time.
//
// Every operation throws
//   cim::CIMException        when the server answers with an ERROR element (status code + description);
//   cim::Exception subclasses when the request cannot be sent or the answer cannot be read:
//     CannotConnectException (not connected, connection refused or broken), ConnectionTimeoutException,
//     SSLException, AuthenticationException (HTTP 401), HttpErrorException, ParseException.
// Not thread-safe: one thread uses a client at a time.
#pragma once

#include <memory>

#include "cim/SSLContext.h"
#include "cim/model/CIMClass.h"
#include "cim/model/CIMInstance.h"
#include "cim/model/CIMParamValue.h"
#include "cim/model/CIMPropertyList.h"

namespace cim {

class CIMClient {
public:
    CIMClient();
    ~CIMClient();
    CIMClient(const CIMClient&) = delete;
    CIMClient& operator=(const CIMClient&) = delete;

    // Time allowed for each request, from sending it to the last byte of its answer (default 20 s).
    void setTimeout(Uint32 timeoutMilliseconds);
    Uint32 getTimeout() const;

    // Opens the TCP connection and completes the TLS handshake, so that an unreachable server or
    // a refused certificate fails here. The password is kept for this connection's requests only
    // and never appears in a message.
    void connect(const String& host, Uint32 portNumber, const SSLContext& sslContext, const String& userName,
                 const String& password);
    // Closes the connection; a client that is not connected is left as it is.
    void disconnect();
    // Whether the connection now open was made by connect with these arguments and can carry
    // the next request (see http::HttpsClient::keptFor: the same TLS settings, the host's pin
    // unchanged, within the idle and request limits, not closed by the server). A connection
    // kept between calls is given to a caller only when this says so; otherwise connect.
    bool keptFor(const String& host, Uint32 portNumber, const SSLContext& sslContext, const String& userName,
                 const String& password);
    // True from a connect that succeeded until disconnect or a failure that closed the connection
    // (a connection the server closed while idle counts as open: the next request opens it again).
    bool isConnected() const;
    // The address the server sees this client at: the local address of the open connection
    // (IPv4, or IPv6 without a zone; an IPv4-mapped address in IPv4 form); empty when not connected.
    String getLocalAddress() const;

    CIMClass getClass(const CIMNamespaceName& nameSpace, const CIMName& className, Boolean localOnly = true,
                      Boolean includeQualifiers = true, Boolean includeClassOrigin = false,
                      const CIMPropertyList& propertyList = CIMPropertyList());

    CIMInstance getInstance(const CIMNamespaceName& nameSpace, const CIMObjectPath& instanceName,
                            Boolean localOnly = true, Boolean includeQualifiers = false,
                            Boolean includeClassOrigin = false,
                            const CIMPropertyList& propertyList = CIMPropertyList());

    // Each instance carries its path as the server named it (class and keys; namespace set to
    // nameSpace, no host).
    Array<CIMInstance> enumerateInstances(const CIMNamespaceName& nameSpace, const CIMName& className,
                                          Boolean deepInheritance = true, Boolean localOnly = true,
                                          Boolean includeQualifiers = false, Boolean includeClassOrigin = false,
                                          const CIMPropertyList& propertyList = CIMPropertyList());

    CIMObjectPath createInstance(const CIMNamespaceName& nameSpace, const CIMInstance& newInstance);

    void deleteInstance(const CIMNamespaceName& nameSpace, const CIMObjectPath& instanceName);

    // Extrinsic method call on an instance (or class) path; returns the RETURNVALUE (a null value
    // when the server sent none) and replaces outParameters with the out-parameters in the order
    // received.
    CIMValue invokeMethod(const CIMNamespaceName& nameSpace, const CIMObjectPath& instanceName,
                          const CIMName& methodName, const Array<CIMParamValue>& inParameters,
                          Array<CIMParamValue>& outParameters);
    // The same with one more string in-parameter after inParameters, whose text textParameter's
    // producer writes straight into the request (see CIMParamText). A std::bad_alloc for the
    // request's buffer is thrown before write is called.
    CIMValue invokeMethod(const CIMNamespaceName& nameSpace, const CIMObjectPath& instanceName,
                          const CIMName& methodName, const Array<CIMParamValue>& inParameters,
                          const CIMParamText& textParameter, Array<CIMParamValue>& outParameters);

    struct Impl;

private:
    CIMValue invokeMethodWith(const CIMNamespaceName& nameSpace, const CIMObjectPath& instanceName,
                              const CIMName& methodName, const Array<CIMParamValue>& inParameters,
                              const CIMParamText* textParameter, Array<CIMParamValue>& outParameters);

    std::unique_ptr<Impl> _impl;
};

}  // namespace cim
