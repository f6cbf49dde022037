// SPDX-License-Identifier: Apache-2.0
// A CIM indication listener: an HTTP/1.1 server that accepts CIM-XML ExportIndication requests
// (DSP0200 export) and hands each indication to every registered consumer, on its own threads.
// Given an SSL context, it serves TLS beside plain HTTP on the same port (see http::HttpServer).
// Consumers are not owned; they must outlive the listener or be removed first.
// start, stop, addConsumer and removeConsumer are called from one thread at a time.
#pragma once

#include <memory>

#include "cim/CIMIndicationConsumer.h"
#include "cim/SSLContext.h"

namespace cim {

class CIMListener {
public:
    // sslContext null: plain HTTP. Otherwise TLS too, presenting the context's certificate and key
    // (loaded at start and again when either file changes); the context is copied.
    CIMListener(Uint32 portNumber, SSLContext* sslContext = nullptr);
    // Stops the listener if it is running.
    ~CIMListener();
    CIMListener(const CIMListener&) = delete;
    CIMListener& operator=(const CIMListener&) = delete;

    // Throws AlreadyExistsException for a consumer already added.
    void addConsumer(CIMIndicationConsumer* consumer);
    void removeConsumer(CIMIndicationConsumer* consumer);
    // Binds the port and starts serving. Throws BindFailedException when the port cannot be bound,
    // SSLException when the context's certificate or key cannot be loaded.
    void start();
    // Stops accepting, closes every connection and waits until no consumer call is running.
    void stop();
    bool isAlive() const;
    Uint32 getPortNumber() const;

    struct Impl;

private:
    std::unique_ptr<Impl> _impl;
};

}  // namespace cim
