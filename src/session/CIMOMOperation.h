// SPDX-License-Identifier: Apache-2.0
// The plug-in's one session with the CIM server it manages: address, credentials, the server's
// namespaces, the client connection, and what the login learned about its command services.
// gCIMOMOpObj is the only instance. Its operations take no lock themselves: whoever calls them
// holds callLock() for the whole call (the entry points do), so that calls from several threads
// are served one after the other and never share the connection or the texts.
// Every operation that talks to the server connects at its start and disconnects at its end,
// but the connection itself is kept between operations and calls: connect finds it open while it
// still serves the same host, port, user and password (see openConnection), and the transport
// closes it once idle past its limit.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "cim/CIMClient.h"
#include "log/logLine.h"
#include "session/PravixCmd.h"
#include "session/SessionLock.h"
#include "session/dataArea.h"
#include "session/pravix.h"

// Result of CheckPermissions that grants read and write access.
inline constexpr cim::Uint16 PERM_READWRITE = 5;

// Outcome of subscribeToAEN and unsubscribeFromAEN, which the command entry writes into retVal
// for the subscribe and unsubscribe codes. When several things fail, the first in the
// operation's own order counts (subscribe: filter, handler, subscription; unsubscribe:
// subscription, filter, handler).
enum AENResult : unsigned int {
    // All three created (subscribe) or all three deleted (unsubscribe).
    AEN_OK = 0,
    // No connection to the server could be opened; nothing changed there.
    AEN_NO_CONNECTION = 1,
    // Server address, "_" and local address exceed 39 characters; nothing was sent.
    AEN_NAME_TOO_LONG = 2,
    // The filter was not created, or not deleted (refused, or its lookup failed).
    AEN_FILTER_FAILED = 3,
    // The same for the handler.
    AEN_HANDLER_FAILED = 4,
    // The same for the subscription.
    AEN_SUBSCRIPTION_FAILED = 5,
    // Unsubscribe: one or more of the three was not on the server; the others were deleted.
    AEN_NOT_FOUND = 6,
};

class CIMOMOperation {
public:
    // The operations of one call (an entry point, or an operation that runs others): a connection
    // that could not be opened is not tried again within the scope, so a later connect() writes
    // the same failure and returns -1. One thread at a time, as for every operation of the session.
    class CallScope {
    public:
        explicit CallScope(CIMOMOperation& session);
        ~CallScope();
        CallScope(const CallScope&) = delete;
        CallScope& operator=(const CallScope&) = delete;

    private:
        CIMOMOperation& _session;
    };

    CIMOMOperation();
    ~CIMOMOperation();
    CIMOMOperation(const CIMOMOperation&) = delete;
    CIMOMOperation& operator=(const CIMOMOperation&) = delete;

    void initCIMOMOperation(std::string hostIP, std::string hostName, std::string port, std::string userName,
                            std::string password);
    void reinitClient(std::string hostIP, std::string port, std::string userName, std::string password);
    // 0 logged in, 1 credentials refused (the server answered the credentials probe with an
    // error), 2 no write permission, 3 no connection, or no answer to the credentials probe.
    int authenticate();
    // 0, or -1 after writing the reason.
    int connect();
    void disconnect();
    void processCmd(PravixCmd& cmd);
    // dataAreaSize: bytes available at plcpt->pData (the caller's data area); nothing is read or
    // written beyond it. A DCMD block's pData slot holds its transfer bytes' offset in that area.
    void processCmdEx(unsigned int* retCode, PX_LIB_CMD_PARAM_T* plcpt, std::size_t dataAreaSize);
    // The same with the data area reached through area, by range (plcpt->pData is not used): the
    // request text is encoded from it a chunk at a time and the answer written into it, so no
    // copy of the whole area is made.
    void processCmdEx(unsigned int* retCode, PX_LIB_CMD_PARAM_T* plcpt, DataArea& area);
    // Both write their lines as they go and return what became of the three objects.
    AENResult subscribeToAEN(std::string filterName, std::string handlerName);
    AENResult unsubscribeFromAEN(std::string filterName, std::string handlerName);
    // This machine's address as the server sees it, for the alert destination: the local address
    // of a connection to the server (_hostIP, _port); when none can be made, the address that the
    // local host name resolves to; "" when that fails too. Writes nothing.
    std::string localAddress();
    bool getMethodEx();
    int checkHeartBeat();
    void getControllerNames(std::vector<std::string>& controllerList);

    // Held for the whole of each call that uses the session (every operation above but
    // checkHeartBeat), by the caller: a second caller waits its turn. Something that must not
    // wait behind a call (a call may take minutes against a silent host) uses try_lock.
    SessionLock& callLock() { return _callLock; }

private:
    // Tests read and seed the session's state through this.
    friend struct CIMOMOperationTestAccess;

    // Both processCmdEx: noData says the caller gave no data area at all (a null pData).
    void relayCmdEx(unsigned int* retCode, PX_LIB_CMD_PARAM_T* plcpt, DataArea& area, bool noData);

    // Opens _client's connection to the server with the request time-out, or finds the one kept
    // open for the same host, port and credentials still good (cim::CIMClient::keptFor); throws
    // cim::Exception when it cannot be opened (within a scope: the scope's first failure, again).
    // connect and localAddress differ only in what they write then.
    void openConnection();
    // Closes _client's connection, writing "Disconnect Exception: " when that fails.
    void closeConnection();
    // The session is about to take these address, port and credentials: the connection kept for
    // other ones is closed, and what a scope or the namespace probe left for the next
    // openConnection is forgotten.
    void forgetConnection(const std::string& hostIP, const std::string& port, const std::string& userName,
                          const std::string& password);

    // The login up to the command-service detection: connect, the credentials probe and the
    // permission check; authenticate's result when it ends the login there, else 0.
    int beginLogin();
    void setMethodEx();
    void initPravixCmdServiceRef();
    void getSLPAttributes();

    void fillPravixCmdInstance(cim::CIMInstance& inst, PravixCmd& cmd);
    cim::CIMObjectPath getPravixCmdServiceRef(cim::Uint16 ctrlId);
    void setPravixCmdResult(cim::CIMInstance& inst, PravixCmd& cmd);
    cim::CIMObjectPath getPravixCmdServiceRefEx(cim::Uint32 ctrlId);

    // The creations return whether the server accepted the instance; the lookups set *failed
    // (when given) when the enumeration or an instance could not be read.
    bool createIndicationHandler(cim::CIMInstance& handler, std::string handlerName);
    bool createIndicationFilter(cim::CIMInstance& filter, std::string filterName);
    bool createIndicationSubscription(cim::CIMInstance& subscription, cim::CIMObjectPath filterRef,
                                      cim::CIMObjectPath handlerRef);
    cim::CIMObjectPath getHandlerRef(std::string handlerName, bool* failed = nullptr);
    cim::CIMObjectPath getFilterRef(std::string filterName, bool* failed = nullptr);
    cim::CIMObjectPath getSubscriptionRef(std::string filterName, std::string handlerName,
                                          bool* failed = nullptr);
    // The four command-service references emptied, when the server they came from is left.
    void clearPravixCmdServiceRefs();

    cim::CIMClient _client;
    cim::String _hostIP;
    cim::String _hostName;
    cim::Uint32 _port = 0;
    cim::String _qorNameSpace;
    cim::String _interopNameSpace;
    cim::String _userName;
    cim::String _password;
    bool _useMethodEx = false;
    cim::CIMObjectPath _pxCmdServRef;
    cim::CIMObjectPath _pxuvCmdServRef;
    cim::CIMObjectPath _pxuv2CmdServRef;
    cim::CIMObjectPath _pxuv3CmdServRef;

    // Call scopes entered and not yet left.
    int _callDepth = 0;
    // Within a scope: the message of the scope's failed attempt to open a connection.
    std::optional<std::string> _connectFailure;
    // What initCIMOMOperation left for the authenticate that follows it: the outcome of the
    // login's first steps, made beside the namespace probe.
    struct LoginStart {
        int result = 0;
        // What the steps threw beyond the library's own failures, for authenticate to throw on.
        std::exception_ptr failure;
    };
    std::optional<LoginStart> _loginStart;
    // What those steps wrote, kept for authenticate to write where the login writes it (or
    // written at exit, should the process end first).
    LineHold _loginLines;

    SessionLock _callLock;
};

// The process-wide session. It is made at load and never destroyed: when the process exits (the
// JVM's exit runs the library's static destructors) while a console thread is still inside a call
// waiting for its host, that call must not find its connection and texts torn down under it.
extern CIMOMOperation& gCIMOMOpObj;
