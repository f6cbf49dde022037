// SPDX-License-Identifier: Apache-2.0
#include "listener/eventMapping.h"

#include <cstdlib>
#include <cstring>

#include "listener/listenerNames.h"
#include "log/logLine.h"

namespace {

// The time stamps count seconds from this instant.
const char* const TIME_BASE = "20000101000000.000000+000";
// "IndicationIdentifier" carries a fixed 17-character prefix before the sequence number.
constexpr cim::Uint32 IDENTIFIER_PREFIX_LENGTH = 17;

// The value of a property that is present and not null, or nullptr.
const cim::CIMValue* valueOf(const cim::CIMInstance& indication, const cim::CIMName& name) {
    cim::Uint32 index = indication.findProperty(name);
    if (index == cim::PEG_NOT_FOUND) return nullptr;
    const cim::CIMValue& value = indication.getProperty(index).getValue();
    return value.isNull() ? nullptr : &value;
}

void put32(JNIPXEvtDetails& record, std::size_t offset, U32 value) {
    std::memcpy(reinterpret_cast<unsigned char*>(&record) + offset, &value, sizeof value);
}

// Copies text with its NUL into a field of fieldSize bytes, cutting it to fieldSize - 1 characters.
void putText(char* field, std::size_t fieldSize, const cim::String& text) {
    std::size_t n = std::min<std::size_t>(text.size(), fieldSize - 1);
    std::memcpy(field, text.getCString(), n);
    field[n] = '\0';
}

// The seconds the record's time stamp holds for time. An interval, or an instant before the base
// date or too late for 32 bits of seconds (after 2136-02-07), would wrap into a plausible but
// wrong date: it gives 0, as a missing time does, so that the console never shows a made-up time.
U32 secondsSinceBase(const cim::CIMDateTime& time) {
    if (time.isInterval()) return 0;
    static const cim::Uint64 base = cim::CIMDateTime(TIME_BASE).toMicroSeconds();
    const cim::Uint64 micro = time.toMicroSeconds();
    if (micro < base) return 0;
    const cim::Uint64 seconds = (micro - base) / 1000000u;
    return seconds > 0xFFFFFFFFu ? 0 : static_cast<U32>(seconds);
}

}  // namespace

U32 decimalTextToU32(const char* text) {
    return static_cast<U32>(std::strtol(text, nullptr, 10));
}

void mapIndication(const cim::CIMInstance& indication, JNIPXEvtDetails& record) {
    auto* bytes = reinterpret_cast<unsigned char*>(&record);

    if (const cim::CIMValue* v = valueOf(indication, PROP_VISOR_IS_NONPERSISTENT)) {
        cim::Boolean nonPersistent = false;
        v->get(nonPersistent);
        if (nonPersistent) bytes[OFF_EVT_FLAGS] |= 0x01;
    }
    if (const cim::CIMValue* v = valueOf(indication, PROP_VISOR_CTRL_ID)) {
        cim::Uint32 ctrlId = 0;
        v->get(ctrlId);
        put32(record, OFF_EVT_CTRL_ID, ctrlId);
    }
    if (const cim::CIMValue* v = valueOf(indication, PROP_CIM_EVENT_ID)) {
        cim::String eventId;
        v->get(eventId);
        put32(record, OFF_EVT_CODE, decimalTextToU32(eventId.getCString()));
    }
    if (const cim::CIMValue* v = valueOf(indication, PROP_CIM_INDICATION_IDENTIFIER)) {
        cim::String identifier;
        v->get(identifier);
        U32 seqNum = 0;
        if (identifier.size() > IDENTIFIER_PREFIX_LENGTH) {
            seqNum = decimalTextToU32(identifier.subString(IDENTIFIER_PREFIX_LENGTH).getCString());
        }
        put32(record, OFF_EVT_SEQ_NUM, seqNum);
    }
    if (const cim::CIMValue* v = valueOf(indication, PROP_CIM_INDICATION_TIME)) {
        cim::CIMDateTime time;
        v->get(time);
        put32(record, OFF_EVT_TIME_STAMP, secondsSinceBase(time));
    }
    if (const cim::CIMValue* v = valueOf(indication, PROP_VISOR_LOCALE)) {
        cim::Uint8 locale = 0;
        v->get(locale);
        U16 low = locale;
        std::memcpy(bytes + OFF_EVT_CLASS_LOCALE, &low, sizeof low);
    }
    if (const cim::CIMValue* v = valueOf(indication, PROP_VISOR_ARG_TYPE)) {
        cim::Uint8 argType = 0;
        v->get(argType);
        bytes[OFF_EVT_ARG_TYPE] = argType;
    }
    if (const cim::CIMValue* v = valueOf(indication, PROP_VISOR_ARG_UNION)) {
        // A null element reads as 0: a missing byte stays zero at its own offset.
        cim::Array<cim::Uint8> args;
        v->get(args);
        std::size_t n = std::min<std::size_t>(args.size(), sizeof(OV_EVT_ARGS));
        if (n > 0) std::memcpy(bytes + OFF_EVT_ARGS, args.getData(), n);
    }
    if (const cim::CIMValue* v = valueOf(indication, PROP_CIM_DESCRIPTION)) {
        cim::String description;
        v->get(description);
        putText(record.pxEvtDetail.evtDetail.description, sizeof record.pxEvtDetail.evtDetail.description,
                description);
    }
    if (const cim::CIMValue* v = valueOf(indication, PROP_VISOR_FILTER_NAME)) {
        cim::String filterName;
        v->get(filterName);
        putText(record.filterName, sizeof record.filterName, filterName);
    }
    if (const cim::CIMValue* v = valueOf(indication, PROP_VISOR_SYSTEM_NAME)) {
        cim::String systemName;
        v->get(systemName);
        logLine("System Name is " + systemName.str());
        putText(record.systemName, sizeof record.systemName, systemName);
    }
}
