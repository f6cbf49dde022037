// SPDX-License-Identifier: Apache-2.0
#include "listener/ManagedSenders.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <utility>

#include "cim/http/TrustStore.h"
#include "log/logLine.h"

namespace {

constexpr unsigned char V4_MAPPED_PREFIX[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
// Longest line of the alert-senders file quoted in a message about it.
constexpr std::size_t MAX_QUOTED_LINE = 80;

std::string_view trim(std::string_view text) {
    auto begin = text.find_first_not_of(" \t\r");
    if (begin == std::string_view::npos) return {};
    auto end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

bool isV4(const SenderAddress& address) {
    return std::memcmp(address.bytes.data(), V4_MAPPED_PREFIX, sizeof V4_MAPPED_PREFIX) == 0;
}

}  // namespace

std::optional<SenderAddress> SenderAddress::parse(std::string_view text) {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    // A link-local peer comes with its interface ("fe80::1%eth0"); the address alone names the host.
    if (auto zone = text.find('%'); zone != std::string_view::npos && text.find(':') < zone) {
        text = text.substr(0, zone);
    }
    if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
    char buffer[INET6_ADDRSTRLEN + 1];
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    SenderAddress address;
    if (inet_pton(AF_INET6, buffer, address.bytes.data()) == 1) return address;
    unsigned char v4[4];
    if (inet_pton(AF_INET, buffer, v4) == 1) {
        std::memcpy(address.bytes.data(), V4_MAPPED_PREFIX, sizeof V4_MAPPED_PREFIX);
        std::memcpy(address.bytes.data() + 12, v4, sizeof v4);
        return address;
    }
    return std::nullopt;
}

std::string SenderAddress::toString() const {
    char buffer[INET6_ADDRSTRLEN];
    if (isV4(*this)) return inet_ntop(AF_INET, bytes.data() + 12, buffer, sizeof buffer);
    return inet_ntop(AF_INET6, bytes.data(), buffer, sizeof buffer);
}

std::size_t SenderAddressHash::operator()(const SenderAddress& address) const {
    std::uint64_t high, low;
    std::memcpy(&high, address.bytes.data(), sizeof high);
    std::memcpy(&low, address.bytes.data() + 8, sizeof low);
    return std::hash<std::uint64_t>()(low * 0x9E3779B97F4A7C15ULL ^ high);
}

std::optional<SenderNetwork> SenderNetwork::parse(std::string_view text) {
    auto slash = text.find('/');
    std::optional<SenderAddress> base = SenderAddress::parse(text.substr(0, slash));
    if (!base) return std::nullopt;
    SenderNetwork network{*base, 128};
    if (slash == std::string_view::npos) return network;
    std::string_view digits = text.substr(slash + 1);
    if (digits.empty() || digits.size() > 3 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    unsigned bits = 0;
    for (char c : digits) bits = bits * 10 + static_cast<unsigned>(c - '0');
    // An IPv4 network's length counts IPv4 bits; "::ffff:a.b.c.d/n" counts IPv6 bits.
    const bool v4Text = text.substr(0, slash).find(':') == std::string_view::npos;
    if (bits > (v4Text ? 32u : 128u)) return std::nullopt;
    network.bits = v4Text ? 96 + bits : bits;
    for (unsigned i = 0; i < 16; ++i) {
        unsigned keep = network.bits >= (i + 1) * 8 ? 8 : network.bits > i * 8 ? network.bits - i * 8 : 0;
        network.base.bytes[i] &= static_cast<unsigned char>(0xFF00u >> keep);
    }
    return network;
}

bool SenderNetwork::contains(const SenderAddress& address) const {
    unsigned whole = bits / 8, rest = bits % 8;
    if (std::memcmp(address.bytes.data(), base.bytes.data(), whole) != 0) return false;
    if (rest == 0) return true;
    auto mask = static_cast<unsigned char>(0xFF00u >> rest);
    return (address.bytes[whole] & mask) == base.bytes[whole];
}

ManagedSenders::ManagedSenders(std::string knownServersPath, std::string alertSendersPath, Resolver resolver)
    : _knownServersPath(std::move(knownServersPath)),
      _alertSendersPath(std::move(alertSendersPath)),
      _resolver(resolver) {}

std::vector<SenderAddress> ManagedSenders::resolveHost(const std::string& host) {
    std::vector<SenderAddress> out;
    if (std::optional<SenderAddress> numeric = SenderAddress::parse(host)) {
        out.push_back(*numeric);
        return out;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return out;
    for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        SenderAddress address;
        if (ai->ai_family == AF_INET6) {
            std::memcpy(address.bytes.data(), &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
        } else if (ai->ai_family == AF_INET) {
            std::memcpy(address.bytes.data(), V4_MAPPED_PREFIX, sizeof V4_MAPPED_PREFIX);
            std::memcpy(address.bytes.data() + 12, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
        } else {
            continue;
        }
        out.push_back(address);
    }
    freeaddrinfo(found);
    return out;
}

ManagedSenders::FileStamp ManagedSenders::stampOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return {st.st_dev, st.st_ino, st.st_size,
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

ManagedSenders::Snapshot ManagedSenders::build(Resolve resolve, std::vector<std::string>& wanted, bool report) {
    Snapshot next;
    const auto now = std::chrono::steady_clock::now();
    next.resolvedAt = now;
    // Stamped before reading, so that a change made while reading shows as a change next time.
    next.knownServers = stampOf(_knownServersPath);
    next.alertSenders = stampOf(_alertSendersPath);
    std::vector<std::string> hosts;
    {
        std::lock_guard lock(_sessionMutex);
        next.sessionGeneration = _sessionGeneration;
        if (!_sessionServer.empty()) hosts.push_back(_sessionServer);
    }
    for (std::string& host : cim::http::knownServerHosts(_knownServersPath)) hosts.push_back(std::move(host));
    std::sort(hosts.begin(), hosts.end());
    hosts.erase(std::unique(hosts.begin(), hosts.end()), hosts.end());
    // A name resolved less than RESOLVE_INTERVAL ago keeps its addresses, so that a rebuild for a
    // new pin or an edited file asks only about names it has not seen. The names to resolve are
    // only listed here: the caller resolves them with no lock held.
    std::unordered_map<std::string, Resolution> resolved;
    wanted.clear();
    for (const std::string& host : hosts) {
        if (std::optional<SenderAddress> numeric = SenderAddress::parse(host)) {
            next.hosts.insert(*numeric);
            continue;
        }
        next.hasNames = true;
        auto cached = _resolved.find(host);
        const bool known = cached != _resolved.end();
        const bool fresh = known && now - cached->second.at < RESOLVE_INTERVAL;
        if (resolve == Resolve::all || (resolve == Resolve::stale && !fresh)) wanted.push_back(host);
        if (!known) {
            // Not resolved yet: the names count as stale until it is.
            next.resolvedAt = std::chrono::steady_clock::time_point{};
            continue;
        }
        next.hosts.insert(cached->second.addresses.begin(), cached->second.addresses.end());
        next.resolvedAt = std::min(next.resolvedAt, cached->second.at);
        resolved.emplace(host, cached->second);
    }
    _resolved = std::move(resolved);

    std::ifstream in(_alertSendersPath);
    std::string line;
    for (unsigned number = 1; std::getline(in, line); ++number) {
        std::string_view text = line;
        text = trim(text.substr(0, text.find('#')));
        if (text.empty()) continue;
        if (std::optional<SenderNetwork> network = SenderNetwork::parse(text)) {
            if (network->bits == 128) {
                next.hosts.insert(network->base);
            } else {
                next.networks.push_back(*network);
            }
            continue;
        }
        if (!report) continue;
        std::string quoted(text.substr(0, MAX_QUOTED_LINE));
        logLine(_alertSendersPath + " line " + std::to_string(number) + " ignored: \"" + quoted +
                "\" is not an address or a network");
    }
    return next;
}

void ManagedSenders::load() {
    std::unique_lock build(_buildMutex);
    // A lookup another thread makes now would not see what changed before this load.
    _resolvedAll.wait(build, [this] { return !_resolving; });
    rebuild(build, Resolve::all);
}

void ManagedSenders::setSessionServer(const std::string& host) {
    std::lock_guard lock(_sessionMutex);
    if (host == _sessionServer) return;
    _sessionServer = host;
    ++_sessionGeneration;
}

bool ManagedSenders::holds(const SenderAddress& address) const {
    std::shared_lock lock(_mutex);
    if (_current.hosts.count(address) != 0) return true;
    return std::any_of(_current.networks.begin(), _current.networks.end(),
                       [&](const SenderNetwork& network) { return network.contains(address); });
}

bool ManagedSenders::staleLocked(bool namesToo) const {
    FileStamp known = stampOf(_knownServersPath), senders = stampOf(_alertSendersPath);
    std::uint64_t generation;
    {
        std::lock_guard lock(_sessionMutex);
        generation = _sessionGeneration;
    }
    {
        std::shared_lock lock(_mutex);
        if (!(known == _current.knownServers) || !(senders == _current.alertSenders) ||
            generation != _current.sessionGeneration) {
            return true;
        }
    }
    return namesToo && namesStaleLocked();
}

bool ManagedSenders::namesStaleLocked() const {
    std::shared_lock lock(_mutex);
    return _current.hasNames && std::chrono::steady_clock::now() - _current.resolvedAt >= RESOLVE_INTERVAL;
}

void ManagedSenders::rebuild(std::unique_lock<std::mutex>& lock, Resolve resolve, const SenderAddress* enough) {
    std::vector<std::string> wanted;
    Snapshot next = build(_resolving ? Resolve::none : resolve, wanted, true);
    {
        std::unique_lock current(_mutex);
        _current = std::move(next);
    }
    if (wanted.empty() || (enough != nullptr && holds(*enough))) return;
    // A slow name server must not hold up anyone else: the lookups are made with no lock held, by
    // this thread alone; others that need one meanwhile are told to ask again.
    _resolving = true;
    lock.unlock();
    std::vector<std::pair<std::string, Resolution>> results;
    try {
        for (const std::string& host : wanted) {
            std::vector<SenderAddress> addresses = _resolver(host);
            results.emplace_back(host, Resolution{std::move(addresses), std::chrono::steady_clock::now()});
        }
    } catch (...) {
        lock.lock();
        _resolving = false;
        _resolvedAll.notify_all();
        throw;
    }
    lock.lock();
    _resolving = false;
    _resolvedAll.notify_all();
    for (auto& [host, resolution] : results) _resolved[host] = std::move(resolution);
    // Again, with the addresses found (and whatever changed meanwhile); its lines were written.
    next = build(Resolve::none, wanted, false);
    std::unique_lock current(_mutex);
    _current = std::move(next);
}

ManagedSenders::Verdict ManagedSenders::check(const std::string& text) {
    std::optional<SenderAddress> address = SenderAddress::parse(text);
    if (!address) return Verdict::refused;
    if (holds(*address)) {
        // An accepted sender looks at the files at most once a second, never waits for a rebuild
        // another thread is making, and never resolves a name: an address taken out of a file is
        // refused soon after.
        const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
        if (now < _nextRecheck.load(std::memory_order_relaxed)) return Verdict::accepted;
        std::unique_lock build(_buildMutex, std::try_to_lock);
        if (!build.owns_lock()) return Verdict::accepted;
        _nextRecheck.store(
            now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(RECHECK_INTERVAL).count(),
            std::memory_order_relaxed);
        if (staleLocked(false)) rebuild(build, Resolve::none);
        return holds(*address) ? Verdict::accepted : Verdict::refused;
    }
    std::unique_lock build(_buildMutex);
    // Another thread may have rebuilt while this one waited.
    if (holds(*address)) return Verdict::accepted;
    const bool changed = staleLocked(false);
    if (_resolving) {
        // What needs no lookup (a new session server given by address, say) counts at once.
        if (changed) rebuild(build, Resolve::none);
        return holds(*address) ? Verdict::accepted : Verdict::notYetKnown;
    }
    if (!changed && !namesStaleLocked()) return Verdict::refused;
    rebuild(build, Resolve::stale, &*address);
    return holds(*address) ? Verdict::accepted : Verdict::refused;
}

bool ManagedSenders::reportRefusal(const std::string& text) {
    std::optional<SenderAddress> address = SenderAddress::parse(text);
    // A peer the listener could not name is reported under the all-zero address.
    SenderAddress key = address ? *address : SenderAddress{};
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(_reportMutex);
    auto found = _reported.find(key);
    if (found != _reported.end()) {
        if (now - found->second < REFUSAL_REPORT_INTERVAL) return false;
        found->second = now;
        return true;
    }
    if (_reported.size() >= MAX_REPORTED_SENDERS) {
        std::erase_if(_reported,
                      [&](const auto& entry) { return now - entry.second >= REFUSAL_REPORT_INTERVAL; });
        if (_reported.size() >= MAX_REPORTED_SENDERS) return false;
    }
    _reported.emplace(key, now);
    return true;
}
