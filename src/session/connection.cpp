// SPDX-License-Identifier: Apache-2.0
// The session object, its connection discipline, the choice of namespaces from SLP, and the
// login with its permission check and command-service detection.
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "cim/Exception.h"
#include "cim/SSLContext.h"
#include "discovery/CIMOMDiscoverer.h"
#include "log/logLine.h"
#include "session/CIMOMOperation.h"
#include "session/names.h"

CIMOMOperation& gCIMOMOpObj = *new CIMOMOperation;

namespace {

// Each request may take up to 100 seconds, from sending it to the last byte of its answer.
constexpr cim::Uint32 REQUEST_TIMEOUT_MS = 100000;

// The console sends the port as decimal text; strtol's rules apply (leading blanks and a sign
// accepted, conversion stops at the first non-digit, no digits give 0).
cim::Uint32 toPort(const std::string& port) {
    return static_cast<cim::Uint32>(std::strtol(port.c_str(), nullptr, 10));
}

// Whether a request failed without any whole answer from the server: the connection could not be
// (re)opened, broke, or timed out. An HTTP error, a CIM error or an answer that cannot be read
// are answers.
bool gotNoAnswer(const cim::Exception& e) {
    return dynamic_cast<const cim::CannotConnectException*>(&e) != nullptr ||
           dynamic_cast<const cim::ConnectionTimeoutException*>(&e) != nullptr ||
           dynamic_cast<const cim::SSLException*>(&e) != nullptr;
}

}  // namespace

CIMOMOperation::CallScope::CallScope(CIMOMOperation& session) : _session(session) { ++_session._callDepth; }

CIMOMOperation::CallScope::~CallScope() {
    if (--_session._callDepth > 0) return;
    // The connection stays open for the next call; the transport closes it once idle past its
    // limit.
    _session._connectFailure.reset();
}

CIMOMOperation::CIMOMOperation() = default;

CIMOMOperation::~CIMOMOperation() = default;

void CIMOMOperation::initCIMOMOperation(std::string hostIP, std::string hostName, std::string port,
                                        std::string userName, std::string password) {
    // Service paths belong to the server that listed them.
    if (hostIP != _hostIP.str() || toPort(port) != _port) clearPravixCmdServiceRefs();
    forgetConnection(hostIP, port, userName, password);
    _hostIP = hostIP;
    logLine("Initialise host name to " + hostName);
    _hostName = hostName;
    _port = toPort(port);
    _userName = userName;
    _password = password;
    // The login that follows begins with what does not depend on SLP's namespaces: the
    // connection to _hostIP:_port (whatever SLP says), the credentials probe and the permission
    // check, in root/cimv2. They run on a helper thread while the namespace probe looks the
    // server up, so that their round trips and the lookup's overlap. What they write is held and
    // written by authenticate, where it writes it, after the probe's lines.
    std::optional<LoginStart> started;
    std::thread helper;
    try {
        helper = std::thread([this, &started] {
            LineHold::Scope hold(_loginLines);
            LoginStart outcome;
            try {
                outcome.result = beginLogin();
            } catch (...) {
                // Not one of the library's failures (no memory, say): authenticate throws it on,
                // where the login would have.
                outcome.failure = std::current_exception();
            }
            started = outcome;
        });
    } catch (const std::system_error&) {
        // No thread to spare: authenticate makes those steps after the probe.
    }
    try {
        getSLPAttributes();
    } catch (...) {
        // The same for the probe: the helper ends first, and what its steps wrote comes before
        // the failure goes on.
        if (helper.joinable()) {
            helper.join();
            writeHeldLines(_loginLines.take());
        }
        throw;
    }
    if (!helper.joinable()) return;
    helper.join();
    _loginStart = started;
}

void CIMOMOperation::reinitClient(std::string hostIP, std::string port, std::string userName,
                                  std::string password) {
    if (hostIP != _hostIP.str() || toPort(port) != _port) clearPravixCmdServiceRefs();
    forgetConnection(hostIP, port, userName, password);
    _hostIP = hostIP;
    _port = toPort(port);
    _userName = userName;
    _password = password;
}

void CIMOMOperation::forgetConnection(const std::string& hostIP, const std::string& port,
                                      const std::string& userName, const std::string& password) {
    _connectFailure.reset();
    // Steps of a login that no authenticate took up: what they wrote comes now, not never.
    _loginStart.reset();
    writeHeldLines(_loginLines.take());
    // A connection kept for another host, port or user serves no one: it is closed now, not
    // when its idle limit comes.
    if (hostIP != _hostIP.str() || toPort(port) != _port || userName != _userName.str() ||
        password != _password.str()) {
        closeConnection();
    }
}

void CIMOMOperation::openConnection() {
    // Within a call, the attempt already made its tries within the request time-out.
    if (_callDepth > 0 && _connectFailure) throw cim::CannotConnectException(*_connectFailure);
    try {
        // The time-out counts for the connection's set-up too, which is tried again within it.
        _client.setTimeout(REQUEST_TIMEOUT_MS);
        // A context per connection; the files behind it are loaded again only when one of them
        // changed, so an edited certificate, key or trusted_servers.pem counts from this connection on.
        cim::SSLContext sslContext("", "server.cert", "server.key", nullptr, "ssl.rnd");
        // The connection kept from an earlier operation or call serves this one while it was
        // made for the same host, port, user and password with the same TLS settings, the host's
        // pin is unchanged and the host has not closed it.
        if (_client.keptFor(_hostIP, _port, sslContext, _userName, _password)) return;
        _client.connect(_hostIP, _port, sslContext, _userName, _password);
    } catch (const cim::Exception& e) {
        if (_callDepth > 0) _connectFailure = e.getMessage().str();
        throw;
    }
}

int CIMOMOperation::connect() {
    try {
        openConnection();
        return 0;
    } catch (const cim::Exception& e) {
        logLine("Connect Exception :: " + e.getMessage().str());
        return -1;
    }
}

void CIMOMOperation::disconnect() {
    // The connection is kept for the next operation or call, within the limits of the transport
    // (the host's and its own idle limit, past which the library closes it), and dropped when the
    // host, port, user, password, TLS settings or the host's pin change.
}

void CIMOMOperation::closeConnection() {
    try {
        _client.disconnect();
    } catch (const cim::Exception& e) {
        logLine("Disconnect Exception: " + e.getMessage().str());
    }
}

void CIMOMOperation::getSLPAttributes() {
    CIMOMDiscoverer discoverer;
    std::string qorNameSpace;
    std::string interopNameSpace;
    bool useSSL = false;

    // One lookup answers both tries: it looks for the address and for the host name at once,
    // and ends as soon as it has the server.
    discoverer.lookFor(_hostIP.str(), _hostName.str(), _port);
    std::string url = _hostIP.str() + ":" + std::to_string(_port);
    short ret = discoverer.getSLPAttributes(url, qorNameSpace, interopNameSpace, useSSL);
    logLine("ret val = " + std::to_string(ret));
    // Without a host name the retry would look for ":" and the port alone, which can pick an
    // unrelated server on that port; the defaults are the safer choice then.
    if (ret != 0 && !_hostName.empty()) {
        logLine("Trying with hostname ");
        url = _hostName.str() + ":" + std::to_string(_port);
        ret = discoverer.getSLPAttributes(url, qorNameSpace, interopNameSpace, useSSL);
        logLine("ret val = " + std::to_string(ret));
    }
    if (ret != 0) {
        logLine("SLP does not find the server.");
        _qorNameSpace = "qor/qorov13";
        _interopNameSpace = "root/interop";
        return;
    }
    _qorNameSpace = qorNameSpace;
    _interopNameSpace = interopNameSpace;
}

int CIMOMOperation::authenticate() {
    // The credentials probe, the permission check and the command-service detection share one
    // connection. The first two ran beside the namespace probe when initCIMOMOperation came just
    // before: their lines come now, as if they ran here.
    int result = 0;
    if (std::optional<LoginStart> started = std::exchange(_loginStart, std::nullopt)) {
        writeHeldLines(_loginLines.take());
        if (started->failure) std::rethrow_exception(started->failure);
        result = started->result;
    } else {
        result = beginLogin();
    }
    if (result != 0) return result;
    CallScope call(*this);
    setMethodEx();
    return 0;
}

int CIMOMOperation::beginLogin() {
    CallScope call(*this);
    if (connect() != 0) {
        logLine("Authenticate: connect failed");
        return 3;
    }

    // The class itself is not needed: reading it is the test of the credentials.
    try {
        _client.getClass(NAMESPACE_CIM, CLASS_CIM_MANAGED_ELEMENT, true, false, false,
                         cim::CIMPropertyList());
    } catch (const cim::Exception& e) {
        logLine("Authenticate Exception: " + e.getMessage().str());
        disconnect();
        // A probe that got no answer at all (the connection broke, was reset or timed out before
        // the whole answer came) refused nothing: that is a failure to reach the host, not a
        // refusal of the credentials.
        return gotNoAnswer(e) ? 3 : 1;
    }

    // Only VMware hosts offer the authorisation service; a server without it (no such class, or
    // no instance) is served like one that grants write access. Where the service is, a check
    // that cannot be completed (an error, a time-out, an answer of another type) grants nothing.
    bool serviceMissing = false;
    try {
        cim::Array<cim::CIMInstance> services;
        try {
            services = _client.enumerateInstances("root/cimv2", CLASS_VISOR_USER_AUTH_SERVICE, true, true,
                                                  false, false, cim::CIMPropertyList());
        } catch (const cim::CIMException& e) {
            serviceMissing =
                e.getCode() == cim::CIM_ERR_INVALID_CLASS || e.getCode() == cim::CIM_ERR_NOT_FOUND;
            throw;
        }
        if (services.size() == 0) {
            serviceMissing = true;
            throw cim::Exception("no instance of " + CLASS_VISOR_USER_AUTH_SERVICE.getString().str());
        }
        cim::Array<cim::CIMParamValue> inParams;
        inParams.append(cim::CIMParamValue("User", cim::CIMValue(_userName), true));
        cim::Array<cim::CIMParamValue> outParams;
        cim::CIMValue permission = _client.invokeMethod(NAMESPACE_CIM, services[0].getPath(),
                                                        METH_VISOR_CHECK_PERMISSIONS, inParams, outParams);
        // A null answer grants nothing.
        cim::Uint16 granted = 0;
        permission.get(granted);
        if (granted != PERM_READWRITE) {
            logLine("No write permissions for this user");
            disconnect();
            return 2;
        }
    } catch (const cim::Exception& e) {
        logLine("Exception in checking user permissions..." + e.getMessage().str());
        if (!serviceMissing) {
            disconnect();
            return 2;
        }
    }

    disconnect();
    return 0;
}

void CIMOMOperation::setMethodEx() {
    _useMethodEx = false;
    if (connect() != 0) return;
    try {
        cim::CIMClass serviceClass = _client.getClass(_qorNameSpace, CLASS_VISOR_PRAVIXCMDSERVICE, true, true,
                                                      false, cim::CIMPropertyList());
        if (serviceClass.findMethod(METH_VISOR_PRAVIXCMDSERVICE_INVOKECOMMANDEX) != cim::PEG_NOT_FOUND) {
            _useMethodEx = true;
            initPravixCmdServiceRef();
        }
        disconnect();
    } catch (const cim::Exception& e) {
        logLine("Exception: " + e.getMessage().str());
        disconnect();
    }
}

void CIMOMOperation::clearPravixCmdServiceRefs() {
    _pxCmdServRef = cim::CIMObjectPath();
    _pxuvCmdServRef = cim::CIMObjectPath();
    _pxuv2CmdServRef = cim::CIMObjectPath();
    _pxuv3CmdServRef = cim::CIMObjectPath();
}

void CIMOMOperation::initPravixCmdServiceRef() {
    // Every slot comes from this listing: one whose LibType the server does not list stays
    // empty, rather than keep a path an earlier login found (perhaps on another server).
    clearPravixCmdServiceRefs();
    try {
        cim::Array<cim::CIMInstance> services = _client.enumerateInstances(
            _qorNameSpace, CLASS_VISOR_PRAVIXCMDSERVICE, true, true, false, false, cim::CIMPropertyList());
        const cim::CIMName libTypeName(LIBTYPE);
        for (const cim::CIMInstance& service : services) {
            cim::Uint32 index = service.findProperty(libTypeName);
            if (index == cim::PEG_NOT_FOUND) {
                logLine("LibType property not found in Instance: " + service.getPath().toString().str());
                continue;
            }
            const cim::CIMValue& value = service.getProperty(index).getValue();
            if (value.isNull() || value.isArray() || value.getType() != cim::CIMTYPE_UINT32) continue;
            cim::Uint32 libType = 0;
            value.get(libType);
            // LibType 3 and values above 4 have no slot.
            switch (libType) {
                case 0:
                    _pxCmdServRef = service.getPath();
                    break;
                case 1:
                    _pxuvCmdServRef = service.getPath();
                    break;
                case 2:
                    _pxuv2CmdServRef = service.getPath();
                    break;
                case 4:
                    _pxuv3CmdServRef = service.getPath();
                    break;
                default:
                    break;
            }
        }
    } catch (const cim::Exception& e) {
        logLine("Exception in initPravixCmdServiceRef:" + e.getMessage().str());
    }
}

bool CIMOMOperation::getMethodEx() {
    return _useMethodEx;
}

int CIMOMOperation::checkHeartBeat() {
    return 0;
}
