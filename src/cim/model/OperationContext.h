// SPDX-License-Identifier: Apache-2.0
// The context handed to an indication consumer with each indication: what the listener knows
// about the sender, so that consumers keep one signature as the listener learns more.
#pragma once

#include <string>
#include <utility>

namespace cim {

class OperationContext {
  public:
    OperationContext() = default;
    explicit OperationContext(std::string senderAddress, bool tls = false, std::string senderCertificate = {})
        : _senderAddress(std::move(senderAddress)), _tls(tls), _senderCertificate(std::move(senderCertificate)) {}

    // The IP address of the TCP peer that sent the request, as text ("192.0.2.7", "2001:db8::7";
    // an IPv4 peer on a dual-stack socket in the IPv4 form); empty when not known.
    const std::string& getSenderAddress() const { return _senderAddress; }
    // Whether the indication came over TLS.
    bool isTls() const { return _tls; }
    // Over TLS, the SHA-256 fingerprint of the certificate the sender presented ("sha256:AB:...",
    // as known_servers records pins); "" when it presented none, and over plain HTTP.
    const std::string& getSenderCertificate() const { return _senderCertificate; }

  private:
    std::string _senderAddress;
    bool _tls = false;
    std::string _senderCertificate;
};

}  // namespace cim
