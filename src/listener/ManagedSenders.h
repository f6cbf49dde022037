// SPDX-License-Identifier: Apache-2.0
// Which TCP peers may hand alerts to the console: the hosts it manages. Those are the session's
// current CIM server, every server recorded in the known-servers file (every server this console
// has connected to, across restarts), every address their names resolve to, and the addresses
// and networks listed in the alert-senders file (one address or CIDR per line, '#' comments).
// IPv4 and IPv6; an IPv4 peer on a dual-stack socket counts as its IPv4 address.
//
// An accepted sender costs one lookup in the set built at the last load (and, once a second, a
// look at the two files, so that an address taken out of them is soon refused). A sender not in
// it makes the set be rebuilt first when either file has changed since, the session's server has
// changed, or the names were resolved more than a minute ago; so a login, a new pin or an edited
// file takes effect with the next alert, without a restart, and a host whose name now resolves
// elsewhere is found again. Names are resolved only while rebuilding, and a rebuild for a changed
// file or session asks only about names not resolved within the last minute.
// All members may be called from any thread, concurrently.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// The file, in the working directory, listing further senders to accept.
inline constexpr const char* ALERT_SENDERS_FILE = "alert_senders";

// An IP address in 16 bytes; IPv4 as its IPv4-mapped IPv6 form (::ffff:a.b.c.d).
struct SenderAddress {
    std::array<unsigned char, 16> bytes{};
    bool operator==(const SenderAddress&) const = default;

    // "192.0.2.7", "2001:db8::7", "[2001:db8::7]", "::ffff:192.0.2.7", "fe80::7%eth0" (the zone
    // dropped); nothing for anything else.
    static std::optional<SenderAddress> parse(std::string_view text);
    // The IPv4 form for an IPv4 address, else the usual IPv6 text.
    std::string toString() const;
};

struct SenderAddressHash {
    std::size_t operator()(const SenderAddress& address) const;
};

// An address with a prefix length counted on the 16-byte form.
struct SenderNetwork {
    SenderAddress base;
    unsigned bits = 128;

    // "10.0.0.0/8", "2001:db8::/32", or a single address; nothing for anything else.
    static std::optional<SenderNetwork> parse(std::string_view text);
    bool contains(const SenderAddress& address) const;
};

class ManagedSenders {
  public:
    // Resolves to every address of a host name (numeric texts included); empty when it does not resolve.
    using Resolver = std::vector<SenderAddress> (*)(const std::string& host);

    ManagedSenders(std::string knownServersPath, std::string alertSendersPath,
                   Resolver resolver = resolveHost);

    // Reads both files and resolves the names in them now (the listener does this when it starts,
    // so that a host whose subscription outlived a restart is accepted from the first alert).
    void load();
    // The host (address or name) the session now talks to; empty for none.
    void setSessionServer(const std::string& host);
    // True when the peer at address (text, as the listener reports it) is a managed host.
    bool accepts(const std::string& address);
    // True when a refusal of address should be written now: at most once a minute per address.
    bool reportRefusal(const std::string& address);

    static std::vector<SenderAddress> resolveHost(const std::string& host);

    static constexpr std::chrono::seconds RESOLVE_INTERVAL{60};
    // How often an accepted sender makes the files be looked at again.
    static constexpr std::chrono::seconds RECHECK_INTERVAL{1};
    static constexpr std::chrono::seconds REFUSAL_REPORT_INTERVAL{60};
    // Addresses whose last refusal is remembered; beyond it, further refusals go unreported until
    // entries expire, so a flood from many addresses cannot grow memory or the log.
    static constexpr std::size_t MAX_REPORTED_SENDERS = 4096;

  private:
    // What a file looked like when it was read; all zero when it was absent.
    struct FileStamp {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        std::int64_t modifiedNs = 0;
        bool operator==(const FileStamp&) const = default;
    };
    struct Snapshot {
        std::unordered_set<SenderAddress, SenderAddressHash> hosts;
        std::vector<SenderNetwork> networks;
        FileStamp knownServers, alertSenders;
        std::uint64_t sessionGeneration = 0;
        bool hasNames = false;
        // When the oldest of the names' resolutions was made.
        std::chrono::steady_clock::time_point resolvedAt;
    };
    struct Resolution {
        std::vector<SenderAddress> addresses;
        std::chrono::steady_clock::time_point at;
    };

    static FileStamp stampOf(const std::string& path);
    bool holds(const SenderAddress& address) const;
    // With _buildMutex held: whether the files or the session's server changed since the last build,
    // or (namesToo) the names were resolved longer than RESOLVE_INTERVAL ago.
    bool staleLocked(bool namesToo) const;
    // With _buildMutex held: whether a name was last resolved longer than RESOLVE_INTERVAL ago.
    bool namesStaleLocked() const;
    // With _buildMutex held. resolveAgain: every name afresh; otherwise only names not resolved
    // within RESOLVE_INTERVAL.
    void rebuildLocked(bool resolveAgain);
    Snapshot build(bool resolveAgain);

    const std::string _knownServersPath, _alertSendersPath;
    const Resolver _resolver;

    mutable std::shared_mutex _mutex;  // guards _current
    Snapshot _current;
    std::mutex _buildMutex;  // one rebuild at a time; guards _resolved
    std::unordered_map<std::string, Resolution> _resolved;  // the names of the last build
    std::atomic<std::int64_t> _nextRecheck{0};  // steady_clock ticks
    mutable std::mutex _sessionMutex;           // guards _sessionServer and _sessionGeneration
    std::string _sessionServer;
    std::uint64_t _sessionGeneration = 0;

    std::mutex _reportMutex;
    std::unordered_map<SenderAddress, std::chrono::steady_clock::time_point, SenderAddressHash> _reported;
};
