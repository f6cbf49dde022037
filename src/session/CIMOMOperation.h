// The plug-in's one session with the CIM server it manages: address, credentials, the server's
// namespaces, the client connection, and what the login learned about its command services.
// gCIMOMOpObj is the only instance. No operation takes a lock: calls must not overlap.
// Every operation that talks to the server connects at its start and disconnects at its end.
#pragma once

#include <string>
#include <vector>

#include "cim/CIMClient.h"
#include "session/PravixCmd.h"
#include "session/pravix.h"

// Result of CheckPermissions that grants read and write access.
inline constexpr cim::Uint16 PERM_READWRITE = 5;

class CIMOMOperation {
public:
    CIMOMOperation();
    ~CIMOMOperation();
    CIMOMOperation(const CIMOMOperation&) = delete;
    CIMOMOperation& operator=(const CIMOMOperation&) = delete;

    void initCIMOMOperation(std::string hostIP, std::string hostName, std::string port, std::string userName,
                            std::string password);
    void reinitClient(std::string hostIP, std::string port, std::string userName, std::string password);
    // 0 logged in, 1 credentials refused, 2 no write permission, 3 no connection.
    int authenticate();
    // 0, or -1 after writing the reason.
    int connect();
    void disconnect();
    void processCmd(PravixCmd& cmd);
    // dataAreaSize: bytes available at plcpt->pData (the caller's data area); nothing is read or
    // written beyond it. A DCMD block's pData slot holds its transfer bytes' offset in that area.
    void processCmdEx(unsigned int* retCode, PX_LIB_CMD_PARAM_T* plcpt, std::size_t dataAreaSize);
    void subscribeToAEN(std::string filterName, std::string handlerName);
    void unsubscribeFromAEN(std::string filterName, std::string handlerName);
    bool getMethodEx();
    int checkHeartBeat();
    void getControllerNames(std::vector<std::string>& controllerList);

private:
    // Tests read and seed the session's state through this.
    friend struct CIMOMOperationTestAccess;

    void setMethodEx();
    void initPravixCmdServiceRef();
    void getSLPAttributes();

    void fillPravixCmdInstance(cim::CIMInstance& inst, PravixCmd& cmd);
    cim::CIMObjectPath getPravixCmdServiceRef(cim::Uint16 ctrlId);
    void setPravixCmdResult(cim::CIMInstance& inst, PravixCmd& cmd);
    cim::CIMObjectPath getPravixCmdServiceRefEx(cim::Uint32 ctrlId);

    void createIndicationHandler(cim::CIMInstance& handler, std::string handlerName);
    void createIndicationFilter(cim::CIMInstance& filter, std::string filterName);
    void createIndicationSubscription(cim::CIMInstance& subscription, cim::CIMObjectPath filterRef,
                                      cim::CIMObjectPath handlerRef);
    cim::CIMObjectPath getHandlerRef(std::string handlerName);
    cim::CIMObjectPath getFilterRef(std::string filterName);
    cim::CIMObjectPath getSubscriptionRef(std::string filterName, std::string handlerName);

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
};

extern CIMOMOperation gCIMOMOpObj;
