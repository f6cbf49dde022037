// SPDX-License-Identifier: Apache-2.0
// What the library asks of the local machine.
#pragma once

#include "cim/model/String.h"

namespace cim {

class System {
public:
    // The machine's host name as the operating system reports it ("" when it cannot be read).
    static String getHostName();
    // Resolves hostName to one address and writes it as text (an IPv4 address in dotted form,
    // preferred when there are several; otherwise an IPv6 address without brackets); af receives
    // AF_INET or AF_INET6. Returns false, leaving hostIP empty, when the name does not resolve.
    static bool getHostIP(const String& hostName, int* af, String& hostIP);
};

}  // namespace cim
