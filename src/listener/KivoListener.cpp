// SPDX-License-Identifier: Apache-2.0
#include "listener/KivoListener.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cim/Exception.h"
#include "cim/http/TrustStore.h"
#include "handoff/eventHandoff.h"
#include "listener/DeliveredAlerts.h"
#include "listener/ManagedSenders.h"
#include "listener/SenderPins.h"
#include "listener/eventMapping.h"
#include "log/logLine.h"
#include "session/alertScheme.h"

namespace {
const char* const ALERT_INDICATION_CLASS = "QORVEX_AlertIndication";
const char* const CONSUMER_NAME = "KivoConsumer";

// Outlives every listener: the session's server is set by a login before any start. Never
// destroyed, since the listener's threads may still be checking a sender while the process exits.
ManagedSenders& managedSenders() {
    static ManagedSenders& senders = *new ManagedSenders(cim::http::KNOWN_SERVERS_FILE, ALERT_SENDERS_FILE);
    return senders;
}

// Outlives every listener, so that a host's repeat of an alert handed on before a restart of the
// listener is still known; never destroyed, as managedSenders.
DeliveredAlerts& deliveredAlerts() {
    static DeliveredAlerts& delivered = *new DeliveredAlerts();
    return delivered;
}

// Outlives every listener, as managedSenders.
SenderPins& senderPins() {
    static SenderPins& pins = *new SenderPins(cim::http::KNOWN_SERVERS_FILE);
    return pins;
}

// start and stop, from any Java thread: one at a time. The listener's own lock, never the
// session's, so that neither waits for a session call.
std::mutex& listenerLock() {
    static std::mutex lock;
    return lock;
}

// Anyone who can reach port 5990 could otherwise post a forged alert for any controller.
void checkSender(const std::string& address) {
    const ManagedSenders::Verdict verdict = managedSenders().check(address);
    if (verdict == ManagedSenders::Verdict::accepted) return;
    const std::string shown = address.empty() ? std::string("an unknown address") : address;
    // Not known while the managed hosts' names are being looked up: the host is asked to send it
    // again, rather than waiting here (and holding a thread that a managed host's alert may need).
    if (verdict == ManagedSenders::Verdict::notYetKnown) {
        throw cim::ConsumerUnavailableException("alerts from " + shown +
                                                " cannot be checked yet: the managed hosts' names are being looked up");
    }
    if (managedSenders().reportRefusal(address)) {
        logLine("Alert from " + shown + " refused: not a managed host; add it to " + ALERT_SENDERS_FILE +
                " to accept it");
    }
    throw cim::CIMException(cim::CIM_ERR_ACCESS_DENIED,
                            cim::String("alerts from " + shown + " are not accepted: not a managed host"));
}

// Over TLS a sender may prove it is the host: one that presents a certificate must present the
// one known_servers pins for the host at its address (a host pinned on several ports, any of
// those). One that presents none, or whose host is pinned nowhere, was judged by its address.
void checkSenderCertificate(const std::string& address, const std::string& certificate) {
    if (certificate.empty()) return;
    const std::vector<std::string> pins = senderPins().pinsFor(address);
    if (pins.empty() || std::find(pins.begin(), pins.end(), certificate) != pins.end()) return;
    if (managedSenders().reportRefusal(address)) {
        logLine("Alert from " + address + " refused: its certificate " + certificate + " is not the one " +
                cim::http::KNOWN_SERVERS_FILE + " pins for that host (" + pins.front() + ")");
    }
    throw cim::CIMException(cim::CIM_ERR_ACCESS_DENIED,
                            cim::String("alerts from " + address +
                                        " are not accepted: the certificate presented is not the host's"));
}

// An alert the hand-off did not take (no callback thread takes alerts now): the host is answered
// that it was not delivered, so that it sends it again.
cim::ConsumerUnavailableException notTaken() {
    return cim::ConsumerUnavailableException("the alert was not handed to the console: no callback thread is taking alerts");
}

// The listener's TLS settings when alerts are asked for over TLS: the certificate and key the
// session's client presents (the console's own pair); null for plain HTTP alone.
std::unique_ptr<cim::SSLContext> alertTls() {
    if (!alertScheme().https) return nullptr;
    return std::make_unique<cim::SSLContext>("", "server.cert", "server.key", nullptr, "ssl.rnd");
}
}  // namespace

bool KivoListener::instanceFlag = false;
KivoListener* KivoListener::listener = nullptr;
cim::CIMListener* KivoListener::_cimListener = nullptr;
KivoIndicationConsumer* KivoListener::_consumer = nullptr;

KivoIndicationConsumer::KivoIndicationConsumer(cim::String name) : name(std::move(name)) {}

KivoIndicationConsumer::~KivoIndicationConsumer() = default;

void KivoIndicationConsumer::consumeIndication(const cim::OperationContext& context, const cim::String&,
                                               const cim::CIMInstance& indicationInstance) {
    const std::string& sender = context.getSenderAddress();
    checkSender(sender);
    checkSenderCertificate(sender, context.getSenderCertificate());
    if (!cim::String::equalNoCase(indicationInstance.getClassName().getString(), ALERT_INDICATION_CLASS)) {
        return;
    }
    // A host retries an export whose answer it did not see (lost on the way, or late): an alert
    // it numbered and that reached the console already is answered as done, and not shown twice.
    std::optional<DeliveredAlerts::Identifier> id = DeliveredAlerts::identifierOf(indicationInstance);
    if (!id) {
        if (!processIndication(indicationInstance)) throw notTaken();
        return;
    }
    DeliveredAlerts::Claim claim = deliveredAlerts().claim(sender, *id);
    if (claim.repeat()) {
        logLine("Alert from " + sender + " received again (SequenceContext " + id->context +
                ", SequenceNumber " + std::to_string(id->number) +
                "): already handed on, not handed on again");
        return;
    }
    // An alert that did not reach the console is not recorded, so that the host's retry is
    // handed on.
    if (!processIndication(indicationInstance)) throw notTaken();
    claim.handedOn();
}

void KivoListener::start() {
    // Called from pluginCallback, the record being delivered lets its listener thread go first: a
    // stop on another thread may hold the lock and wait for that thread.
    CallbackReentry reentry;
    std::lock_guard lock(listenerLock());
    if (instanceFlag) return;
    // Everything is built before the listener counts as started: a start that fails in any way
    // leaves it stopped, so that stop is a no-op and a later start tries again.
    auto dropHolder = [](KivoListener* holder) { delete holder; };
    std::unique_ptr<KivoListener, decltype(dropHolder)> holder(new KivoListener(), dropHolder);
    managedSenders().load();
    auto consumer = std::make_unique<KivoIndicationConsumer>(CONSUMER_NAME);
    std::unique_ptr<cim::CIMListener> cimListener;
    try {
        std::unique_ptr<cim::SSLContext> tls = alertTls();
        cimListener = std::make_unique<cim::CIMListener>(PORT, tls.get());
        cimListener->addConsumer(consumer.get());
        cimListener->start();
    } catch (const cim::Exception& e) {
        // Nothing can report this to the console but the log.
        logLine("Indication listener not started on port " + std::to_string(PORT) + ": " +
                e.getMessage().str());
        return;
    }
    listener = holder.release();
    _consumer = consumer.release();
    _cimListener = cimListener.release();
    instanceFlag = true;
}

void KivoListener::stop() {
    // Called from pluginCallback, the record being delivered lets its listener thread go first:
    // the stop below waits for that thread.
    CallbackReentry reentry;
    std::lock_guard lock(listenerLock());
    if (!instanceFlag) return;
    // stop waits for the listener's threads; one blocked in the hand-off for a callback thread
    // that never started would never come back.
    dropRecordsWithoutLoop(true);
    _cimListener->stop();
    dropRecordsWithoutLoop(false);
    delete _cimListener;
    _cimListener = nullptr;
    delete _consumer;
    _consumer = nullptr;
    delete listener;
    listener = nullptr;
    instanceFlag = false;
}

void KivoListener::setSessionServer(const std::string& host) {
    managedSenders().setSessionServer(host);
}

bool processIndication(const cim::CIMInstance& indicationInstance) {
    logLine("Received indication ");
    JNIPXEvtDetails record;
    std::memset(&record, 0, sizeof record);
    mapIndication(indicationInstance, record);
    return ListenerCallBack(&record) != 0;
}
