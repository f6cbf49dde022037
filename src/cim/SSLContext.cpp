// SPDX-License-Identifier: Apache-2.0
#include "cim/SSLContext.h"

#include "cim/http/SSLContextImpl.h"

namespace cim {

SSLContext::SSLContext(const String& trustStore, const String& certPath, const String& keyPath,
                       SSLCertificateVerifyFunction* /*verifyCert*/, const String& randomFile)
    : _impl(std::make_shared<Impl>()) {
    _impl->trustStore = trustStore;
    _impl->certPath = certPath.str();
    _impl->keyPath = keyPath.str();
    _impl->tls = http::clientTls(trustStore.str(), certPath.str(), keyPath.str(), randomFile.str());
}

SSLContext::~SSLContext() = default;
SSLContext::SSLContext(const SSLContext&) = default;
SSLContext& SSLContext::operator=(const SSLContext&) = default;

}  // namespace cim
