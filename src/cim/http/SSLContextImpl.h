// SPDX-License-Identifier: Apache-2.0
// What an SSLContext holds: the loaded TLS settings the HTTPS client connects with, and the files
// of its certificate and key (which a listener given the context presents).
#pragma once

#include <memory>

#include "cim/SSLContext.h"
#include "cim/http/HttpsClient.h"

namespace cim {

struct SSLContext::Impl {
    String trustStore;
    std::string certPath;
    std::string keyPath;
    std::shared_ptr<const http::ClientTls> tls;
};

}  // namespace cim
