// SPDX-License-Identifier: Apache-2.0
// The certificates the known-servers file pins for the hosts at a sender's address: every entry
// whose host is that address, or a name that resolves to it (any port). A sender that presents a
// certificate over TLS must present one of these when there are any.
//
// The file is looked at (stat) on every call and read again when it changed; names are resolved
// when it is read, and again when the last resolution is a minute old. All members may be called
// from any thread, concurrently.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "cim/http/FileVersion.h"
#include "listener/ManagedSenders.h"

class SenderPins {
  public:
    explicit SenderPins(std::string knownServersPath, ManagedSenders::Resolver resolver = ManagedSenders::resolveHost);

    // The fingerprints ("sha256:...") pinned for the hosts at address (text, as the listener
    // reports it); none when no host there is pinned, or the file cannot be read.
    std::vector<std::string> pinsFor(const std::string& address);

    static constexpr std::chrono::seconds RESOLVE_INTERVAL{60};

  private:
    using FileStamp = cim::http::FileVersion;
    struct Snapshot {
        FileStamp stamp;
        bool hasNames = false;
        std::chrono::steady_clock::time_point resolvedAt;
        std::unordered_map<SenderAddress, std::vector<std::string>, SenderAddressHash> pins;
    };

    std::shared_ptr<const Snapshot> build(const FileStamp& stamp) const;
    bool stale(const Snapshot& snapshot, const FileStamp& stamp) const;

    const std::string _knownServersPath;
    const ManagedSenders::Resolver _resolver;
    std::mutex _buildMutex;  // one rebuild at a time
    mutable std::mutex _mutex;  // guards _current
    std::shared_ptr<const Snapshot> _current;
};
