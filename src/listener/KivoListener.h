// SPDX-License-Identifier: Apache-2.0
// The receiving end of controller alerts: a CIM indication listener on TCP port 5990 (plain HTTP,
// and TLS beside it when CIMPLUGIN_ALERT_SCHEME is https: see session/alertScheme.h) with one consumer that turns each "QORVEX_AlertIndication" into an event record and hands it to
// the Java thread parked in the library. start and stop may be called from any Java threads at
// once (they take turns on a lock of the listener's own), also from inside pluginCallback; the
// consumer runs on the listener's own threads.
#pragma once

#include <string>

#include "cim/CIMIndicationConsumer.h"
#include "cim/CIMListener.h"

class KivoIndicationConsumer : public cim::CIMIndicationConsumer {
public:
    explicit KivoIndicationConsumer(cim::String name);
    ~KivoIndicationConsumer() override;
    // Indications from a sender that is not a managed host (see ManagedSenders) are refused with
    // CIMException CIM_ERR_ACCESS_DENIED and one line at most once a minute per address; while
    // the managed hosts' names are being looked up, one from a sender not known yet throws
    // ConsumerUnavailableException (the host sends it again). Alert
    // indications (class compared without regard to case) go to processIndication; any other class
    // is ignored. A property of the wrong type throws, which the listener answers as an error.
    // Over TLS, a sender that presents a certificate other than the one known_servers pins for the
    // host at its address (see SenderPins) is refused the same way, with one line at most once a
    // minute per address.
    // An alert with a sequence identifier that was handed on already (see DeliveredAlerts) is
    // answered as done with one line, and not handed on again. An alert the hand-off does not take
    // (no callback thread is taking alerts) throws ConsumerUnavailableException, so the host is
    // answered that it was not delivered and sends it again; it is not recorded as handed on.
    void consumeIndication(const cim::OperationContext& context, const cim::String& url,
                           const cim::CIMInstance& indicationInstance) override;

private:
    cim::String name;
};

class KivoListener {
public:
    // Starts the listener once; a second start while running does nothing. When the port cannot be
    // bound (or, with alerts over TLS, server.cert and server.key cannot be loaded, or its threads
    // cannot be made), one line says so and the listener stays stopped, so a later start can try
    // again. Any other failure (no memory) leaves it stopped too, and propagates.
    static void start();
    // Stops and destroys the listener and its consumer; does nothing when not running. Called from
    // inside pluginCallback, it returns too: the record being delivered counts as delivered, and
    // alerts that come meanwhile are not taken.
    static void stop();
    // The CIM server (address or name) of the session: its alerts are accepted from then on,
    // whether or not the listener runs. Any thread.
    static void setSessionServer(const std::string& host);

    static constexpr cim::Uint32 PORT = 5990;

private:
    KivoListener() = default;
    KivoListener(const KivoListener&);
    ~KivoListener() = default;

    static bool instanceFlag;
    static KivoListener* listener;
    static cim::CIMListener* _cimListener;
    static KivoIndicationConsumer* _consumer;
};

// Builds one event record on this thread's stack from the indication and hands it to the Java
// side; returns once the Java callback has received it (true), or once the hand-off dropped it
// for want of a callback thread (false).
bool processIndication(const cim::CIMInstance& indicationInstance);
