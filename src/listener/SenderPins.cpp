// SPDX-License-Identifier: Apache-2.0
#include "listener/SenderPins.h"

#include <algorithm>
#include <optional>

#include "cim/Exception.h"
#include "cim/http/TrustStore.h"

SenderPins::SenderPins(std::string knownServersPath, ManagedSenders::Resolver resolver)
    : _knownServersPath(std::move(knownServersPath)), _resolver(resolver) {}

bool SenderPins::stale(const Snapshot& snapshot, const FileStamp& stamp) const {
    if (!(snapshot.stamp == stamp)) return true;
    return snapshot.hasNames && std::chrono::steady_clock::now() - snapshot.resolvedAt >= RESOLVE_INTERVAL;
}

std::shared_ptr<const SenderPins::Snapshot> SenderPins::build(const FileStamp& stamp) const {
    auto snapshot = std::make_shared<Snapshot>();
    snapshot->stamp = stamp;
    snapshot->resolvedAt = std::chrono::steady_clock::now();
    std::vector<cim::http::KnownServer> entries;
    try {
        entries = cim::http::readKnownServers(_knownServersPath);
    } catch (const cim::Exception&) {
        // Unreadable: nothing is known to be pinned until it can be read again.
        snapshot->stamp = FileStamp{};
        return snapshot;
    }
    std::unordered_map<std::string, std::vector<SenderAddress>> resolved;
    for (const cim::http::KnownServer& entry : entries) {
        const std::string host = cim::http::hostOfEntry(entry.hostPort);
        if (host.empty()) continue;
        std::vector<SenderAddress> addresses;
        if (std::optional<SenderAddress> address = SenderAddress::parse(host)) {
            addresses.push_back(*address);
        } else {
            snapshot->hasNames = true;
            auto found = resolved.find(host);
            if (found == resolved.end()) found = resolved.emplace(host, _resolver(host)).first;
            addresses = found->second;
        }
        for (const SenderAddress& address : addresses) {
            std::vector<std::string>& pins = snapshot->pins[address];
            if (std::find(pins.begin(), pins.end(), entry.fingerprint) == pins.end()) {
                pins.push_back(entry.fingerprint);
            }
        }
    }
    return snapshot;
}

std::vector<std::string> SenderPins::pinsFor(const std::string& address) {
    std::optional<SenderAddress> sender = SenderAddress::parse(address);
    if (!sender) return {};
    const FileStamp stamp = FileStamp::of(_knownServersPath);
    std::shared_ptr<const Snapshot> snapshot;
    {
        std::lock_guard lock(_mutex);
        snapshot = _current;
    }
    if (!snapshot || stale(*snapshot, stamp)) {
        // Names are resolved outside _mutex: other senders' checks go on with the last snapshot.
        std::lock_guard build(_buildMutex);
        {
            std::lock_guard lock(_mutex);
            snapshot = _current;
        }
        if (!snapshot || stale(*snapshot, stamp)) {
            snapshot = this->build(stamp);
            std::lock_guard lock(_mutex);
            _current = snapshot;
        }
    }
    auto found = snapshot->pins.find(*sender);
    return found == snapshot->pins.end() ? std::vector<std::string>{} : found->second;
}
