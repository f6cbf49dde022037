// SPDX-License-Identifier: Apache-2.0
#include "cim/System.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>

namespace cim {

String System::getHostName() {
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return String();
    return String(name);
}

bool System::getHostIP(const String& hostName, int* af, String& hostIP) {
    hostIP = String();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    if (::getaddrinfo(hostName.getCString(), nullptr, &hints, &results) != 0 || results == nullptr) return false;
    const addrinfo* chosen = nullptr;
    for (const addrinfo* a = results; a != nullptr; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
            chosen = a;
            break;
        }
        if (a->ai_family == AF_INET6 && chosen == nullptr) chosen = a;
    }
    char text[INET6_ADDRSTRLEN] = {};
    bool ok = false;
    if (chosen != nullptr) {
        const void* address = chosen->ai_family == AF_INET
                                  ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(chosen->ai_addr)->sin_addr)
                                  : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(chosen->ai_addr)->sin6_addr);
        ok = ::inet_ntop(chosen->ai_family, address, text, sizeof text) != nullptr;
        if (ok) {
            hostIP = String(text);
            if (af != nullptr) *af = chosen->ai_family;
        }
    }
    ::freeaddrinfo(results);
    return ok;
}

}  // namespace cim
