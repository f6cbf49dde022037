// SPDX-License-Identifier: Apache-2.0
#include "listener/DeliveredAlerts.h"

#include <algorithm>
#include <utility>

#include "listener/listenerNames.h"

namespace {

// 64-bit FNV-1a.
class Fingerprint {
  public:
    void add(const std::string& text) {
        for (unsigned char c : text) mix(c);
        mix(0);
    }
    void add(std::uint64_t value) {
        for (int i = 0; i < 8; ++i) mix(static_cast<unsigned char>(value >> (8 * i)));
    }
    std::uint64_t value() const { return _hash; }

  private:
    void mix(unsigned char c) {
        _hash ^= c;
        _hash *= 0x100000001b3ULL;
    }
    std::uint64_t _hash = 0xcbf29ce484222325ULL;
};

// Every property with its type and value, in order: a retried delivery carries the same
// indication, so the same text.
std::uint64_t fingerprintOf(const cim::CIMInstance& indication) {
    Fingerprint print;
    print.add(indication.getClassName().getString().str());
    for (cim::Uint32 i = 0; i < indication.getPropertyCount(); ++i) {
        const cim::CIMProperty& property = indication.getProperty(i);
        const cim::CIMValue& value = property.getValue();
        print.add(property.getName().getString().str());
        print.add((static_cast<std::uint64_t>(value.getType()) << 2) | (value.isArray() ? 2u : 0u) |
                  (value.isNull() ? 1u : 0u));
        print.add(value.toString().str());
    }
    return print.value();
}

template <class T>
bool readInteger(const cim::CIMValue& value, std::int64_t& number) {
    if (const T* held = value.getPointer<T>()) {
        number = static_cast<std::int64_t>(*held);
        return true;
    }
    return false;
}

const cim::CIMValue* valueOf(const cim::CIMInstance& indication, const cim::CIMName& name) {
    cim::Uint32 index = indication.findProperty(name);
    if (index == cim::PEG_NOT_FOUND) return nullptr;
    const cim::CIMValue& value = indication.getProperty(index).getValue();
    return value.isNull() || value.isArray() ? nullptr : &value;
}

}  // namespace

DeliveredAlerts::Claim::Claim(DeliveredAlerts* owner, std::string sender, Identifier id, bool repeat)
    : _owner(owner), _sender(std::move(sender)), _id(std::move(id)), _repeat(repeat), _settled(repeat) {}

DeliveredAlerts::Claim::Claim(Claim&& other) noexcept
    : _owner(other._owner),
      _sender(std::move(other._sender)),
      _id(std::move(other._id)),
      _repeat(other._repeat),
      _settled(other._settled) {
    other._settled = true;
}

DeliveredAlerts::Claim::~Claim() {
    if (!_settled) _owner->settle(_sender, _id, false);
}

void DeliveredAlerts::Claim::handedOn() {
    if (_settled) return;
    _settled = true;
    _owner->settle(_sender, _id, true);
}

DeliveredAlerts::DeliveredAlerts() : DeliveredAlerts(Limits{}) {}

DeliveredAlerts::DeliveredAlerts(Limits limits) : _limits(limits) {}

std::optional<DeliveredAlerts::Identifier> DeliveredAlerts::identifierOf(const cim::CIMInstance& indication) {
    const cim::CIMValue* context = valueOf(indication, PROP_CIM_SEQUENCE_CONTEXT);
    const cim::CIMValue* number = valueOf(indication, PROP_CIM_SEQUENCE_NUMBER);
    if (context == nullptr || number == nullptr) return std::nullopt;
    const cim::String* text = context->getPointer<cim::String>();
    if (text == nullptr || text->size() == 0 || text->str().size() > MAX_CONTEXT_BYTES) return std::nullopt;
    Identifier id;
    if (!readInteger<cim::Sint64>(*number, id.number) && !readInteger<cim::Uint64>(*number, id.number) &&
        !readInteger<cim::Sint32>(*number, id.number) && !readInteger<cim::Uint32>(*number, id.number) &&
        !readInteger<cim::Sint16>(*number, id.number) && !readInteger<cim::Uint16>(*number, id.number) &&
        !readInteger<cim::Sint8>(*number, id.number) && !readInteger<cim::Uint8>(*number, id.number)) {
        return std::nullopt;
    }
    id.context = text->str();
    id.fingerprint = fingerprintOf(indication);
    return id;
}

DeliveredAlerts::Claim DeliveredAlerts::claim(const std::string& sender, const Identifier& id) {
    auto same = [&](const InFlight& f) { return f.sender == sender && f.id == id; };
    std::unique_lock lock(_mutex);
    for (;;) {
        if (deliveredLocked(sender, id)) return Claim(this, sender, id, true);
        if (std::none_of(_inFlight.begin(), _inFlight.end(), same)) break;
        _settled.wait(lock);
    }
    _inFlight.push_back(InFlight{sender, id});
    return Claim(this, sender, id, false);
}

void DeliveredAlerts::settle(const std::string& sender, const Identifier& id, bool handedOn) {
    {
        std::lock_guard lock(_mutex);
        auto it = std::find_if(_inFlight.begin(), _inFlight.end(),
                               [&](const InFlight& f) { return f.sender == sender && f.id == id; });
        if (it != _inFlight.end()) _inFlight.erase(it);
        if (handedOn) recordLocked(sender, id);
    }
    _settled.notify_all();
}

bool DeliveredAlerts::deliveredLocked(const std::string& sender, const Identifier& id) {
    for (const Sender& s : _senders) {
        if (s.address != sender) continue;
        for (const Context& c : s.contexts) {
            if (c.text != id.context) continue;
            return std::any_of(c.recent.begin(), c.recent.end(), [&](const Delivered& d) {
                return d.number == id.number && d.fingerprint == id.fingerprint;
            });
        }
        return false;
    }
    return false;
}

void DeliveredAlerts::recordLocked(const std::string& sender, const Identifier& id) {
    if (_limits.senders == 0 || _limits.contextsPerSender == 0 || _limits.numbersPerContext == 0) return;
    auto s =
        std::find_if(_senders.begin(), _senders.end(), [&](const Sender& x) { return x.address == sender; });
    if (s == _senders.end()) {
        if (_senders.size() >= _limits.senders) _senders.pop_back();
        _senders.push_front(Sender{sender, {}});
    } else {
        _senders.splice(_senders.begin(), _senders, s);
    }
    std::list<Context>& contexts = _senders.front().contexts;
    auto c = std::find_if(contexts.begin(), contexts.end(),
                          [&](const Context& x) { return x.text == id.context; });
    if (c == contexts.end()) {
        // A new context: the sender restarted or made its destination anew. Its old contexts go
        // the way of any other that is no longer used.
        if (contexts.size() >= _limits.contextsPerSender) contexts.pop_back();
        contexts.push_front(Context{id.context, {}});
    } else {
        contexts.splice(contexts.begin(), contexts, c);
    }
    std::deque<Delivered>& recent = contexts.front().recent;
    // The same number with other content (a sender that counts again from 0 under its old
    // context) takes the old entry's place.
    std::erase_if(recent, [&](const Delivered& d) { return d.number == id.number; });
    if (recent.size() >= _limits.numbersPerContext) recent.pop_front();
    recent.push_back(Delivered{id.number, id.fingerprint});
}
