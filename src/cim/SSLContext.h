// SPDX-License-Identifier: Apache-2.0
// TLS settings of a client connection: the client certificate and key it presents, the seed file
// for OpenSSL's generator, and the policy by which it judges the server's certificate.
//
// Trust policy: the server's chain is checked against the system CA store and, when present,
// trusted_servers.pem in the working directory (host name or address included). A server whose
// certificate does not verify that way is trusted on first use: the SHA-256 fingerprint of its
// certificate is recorded per host:port in known_servers in the working directory (one line on
// standard output says so), and a later, different certificate for the same host:port is refused.
// A value type; copies share the loaded OpenSSL context. Contexts made with the same files share
// one loaded context until one of the files changes (see http::clientTls). Safe to use from one
// thread at a time.
#pragma once

#include <memory>

#include "cim/model/String.h"

namespace cim {

class SSLCertificateInfo;
// A caller-supplied check of the server's certificate; unused by this library's policy, which is
// the same whether or not one is given.
using SSLCertificateVerifyFunction = bool(SSLCertificateInfo& certInfo);

class SSLContext {
public:
    // trustStore: a PEM file or directory of extra trusted CAs (empty: none beyond the defaults).
    // certPath, keyPath: the client certificate and its private key (PEM); both must load.
    // randomFile: seeds OpenSSL's generator when the file exists.
    // Throws SSLException naming the file when the certificate or key cannot be loaded.
    SSLContext(const String& trustStore, const String& certPath, const String& keyPath,
               SSLCertificateVerifyFunction* verifyCert, const String& randomFile);
    ~SSLContext();
    SSLContext(const SSLContext&);
    SSLContext& operator=(const SSLContext&);

    struct Impl;
    const Impl& impl() const { return *_impl; }

private:
    std::shared_ptr<Impl> _impl;
};

}  // namespace cim
