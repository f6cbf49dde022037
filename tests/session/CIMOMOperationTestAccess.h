// SPDX-License-Identifier: Apache-2.0
// Reads and seeds a session's private state, and reaches its private lookups, for tests.
#pragma once

#include <string>

#include "session/CIMOMOperation.h"

struct CIMOMOperationTestAccess {
    static cim::Uint32 port(const CIMOMOperation& s) { return s._port; }
    static std::string hostName(const CIMOMOperation& s) { return s._hostName.str(); }
    static bool connected(const CIMOMOperation& s) { return s._client.isConnected(); }
    static std::string qorNameSpace(const CIMOMOperation& s) { return s._qorNameSpace.str(); }
    static std::string interopNameSpace(const CIMOMOperation& s) { return s._interopNameSpace.str(); }
    static void setNameSpaces(CIMOMOperation& s, const std::string& qor, const std::string& interop) {
        s._qorNameSpace = qor;
        s._interopNameSpace = interop;
    }
    static void setUseMethodEx(CIMOMOperation& s, bool value) { s._useMethodEx = value; }
    // The command-service references by LibType slot: 0, 1, 2 and 4.
    static const cim::CIMObjectPath& serviceRef(const CIMOMOperation& s, int libType) {
        switch (libType) {
            case 0:
                return s._pxCmdServRef;
            case 1:
                return s._pxuvCmdServRef;
            case 2:
                return s._pxuv2CmdServRef;
            default:
                return s._pxuv3CmdServRef;
        }
    }
    static void setServiceRef(CIMOMOperation& s, int libType, const cim::CIMObjectPath& path) {
        const_cast<cim::CIMObjectPath&>(serviceRef(s, libType)) = path;
    }
    static cim::CIMObjectPath getFilterRef(CIMOMOperation& s, const std::string& name) {
        return s.getFilterRef(name);
    }
    static cim::CIMObjectPath getHandlerRef(CIMOMOperation& s, const std::string& name) {
        return s.getHandlerRef(name);
    }
    static cim::CIMObjectPath getSubscriptionRef(CIMOMOperation& s, const std::string& filter,
                                                 const std::string& handler) {
        return s.getSubscriptionRef(filter, handler);
    }
};
