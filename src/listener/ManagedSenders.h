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
// elsewhere is found again. A rebuild asks only about names not resolved within the last minute.
// Names are resolved with no lock held, by one thread at a time, and only for a sender not in the
// set once what needs no lookup (files, addresses, names resolved before) has been rebuilt: an
// accepted sender never waits for a lookup, nor does a managed host given by address; another
// unknown sender that comes while a lookup is under way is told to ask again soon.
// All members may be called from any thread, concurrently.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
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

    enum class Verdict {
        accepted,     // a managed host
        refused,      // not one
        notYetKnown,  // not one as far as is known, while the names are being resolved: ask again
    };
    // Whether the peer at address (text, as the listener reports it) is a managed host.
    Verdict check(const std::string& address);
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

    // Which names a rebuild resolves: none (those not resolved within RESOLVE_INTERVAL keep their
    // last addresses, new ones have none yet), those not resolved within RESOLVE_INTERVAL, or all.
    enum class Resolve { none, stale, all };

    static FileStamp stampOf(const std::string& path);
    bool holds(const SenderAddress& address) const;
    // With _buildMutex held: whether the files or the session's server changed since the last build,
    // or (namesToo) the names were resolved longer than RESOLVE_INTERVAL ago.
    bool staleLocked(bool namesToo) const;
    // With _buildMutex held: whether a name was last resolved longer than RESOLVE_INTERVAL ago, or
    // not yet.
    bool namesStaleLocked() const;
    // With lock (on _buildMutex) held: rebuilds the set from the files, the session's server and
    // the names resolved before, then resolves the names `resolve` asks for with the lock
    // released and rebuilds again with their addresses. Resolves nothing when another thread is
    // resolving, or when the set holds `enough` after the first rebuild.
    void rebuild(std::unique_lock<std::mutex>& lock, Resolve resolve, const SenderAddress* enough = nullptr);
    // With _buildMutex held: the set, and in `wanted` the names that `resolve` asks to resolve.
    // report: write a line for each line of the alert-senders file that is ignored.
    Snapshot build(Resolve resolve, std::vector<std::string>& wanted, bool report);

    const std::string _knownServersPath, _alertSendersPath;
    const Resolver _resolver;

    mutable std::shared_mutex _mutex;  // guards _current
    Snapshot _current;
    std::mutex _buildMutex;  // one rebuild at a time; guards _resolved and _resolving
    std::unordered_map<std::string, Resolution> _resolved;  // the names of the last build
    bool _resolving = false;                                // a thread is resolving names
    std::condition_variable _resolvedAll;                   // _resolving was cleared
    std::atomic<std::int64_t> _nextRecheck{0};  // steady_clock ticks
    mutable std::mutex _sessionMutex;           // guards _sessionServer and _sessionGeneration
    std::string _sessionServer;
    std::uint64_t _sessionGeneration = 0;

    std::mutex _reportMutex;
    std::unordered_map<SenderAddress, std::chrono::steady_clock::time_point, SenderAddressHash> _reported;
};
