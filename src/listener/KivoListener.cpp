#include "listener/KivoListener.h"

#include <cstring>
#include <string>

#include "handoff/eventHandoff.h"
#include "cim/Exception.h"
#include "listener/eventMapping.h"
#include "log/logLine.h"

namespace {
const char* const ALERT_INDICATION_CLASS = "QORVEX_AlertIndication";
const char* const CONSUMER_NAME = "KivoConsumer";
}  // namespace

bool KivoListener::instanceFlag = false;
KivoListener* KivoListener::listener = nullptr;
cim::CIMListener* KivoListener::_cimListener = nullptr;
KivoIndicationConsumer* KivoListener::_consumer = nullptr;

KivoIndicationConsumer::KivoIndicationConsumer(cim::String name) : name(std::move(name)) {}

KivoIndicationConsumer::~KivoIndicationConsumer() = default;

void KivoIndicationConsumer::consumeIndication(const cim::OperationContext&, const cim::String&,
                                               const cim::CIMInstance& indicationInstance) {
    if (cim::String::equalNoCase(indicationInstance.getClassName().getString(), ALERT_INDICATION_CLASS)) {
        processIndication(indicationInstance);
    }
}

void KivoListener::start() {
    if (instanceFlag) return;
    listener = new KivoListener();
    instanceFlag = true;
    _cimListener = new cim::CIMListener(PORT, nullptr);
    _consumer = new KivoIndicationConsumer(CONSUMER_NAME);
    try {
        _cimListener->addConsumer(_consumer);
        _cimListener->start();
    } catch (const cim::Exception& e) {
        // Nothing can report this to the console but the log; undo the start so that stop is a
        // no-op and a later start tries again.
        logLine("Indication listener not started on port " + std::to_string(PORT) + ": " +
                e.getMessage().str());
        delete _cimListener;
        _cimListener = nullptr;
        delete _consumer;
        _consumer = nullptr;
        delete listener;
        listener = nullptr;
        instanceFlag = false;
    }
}

void KivoListener::stop() {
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

void processIndication(const cim::CIMInstance& indicationInstance) {
    logLine("Received indication ");
    JNIPXEvtDetails record;
    std::memset(&record, 0, sizeof record);
    mapIndication(indicationInstance, record);
    ListenerCallBack(&record);
}
