// SPDX-License-Identifier: Apache-2.0
// Pins of the servers this console has accepted: the SHA-256 fingerprint of each server's leaf
// certificate per host:port in a known-servers file (one "host:port sha256:AB:CD:..." line each;
// blank lines, white space around the fields and "#" comment lines are allowed, as in a file
// edited by hand). Every accepted server is pinned, whether its certificate verified against a
// CA or was trusted on first use, so that a later certificate that does not verify is refused.
// Safe to use from several threads and processes at once: every change of the file (an append, or
// a rewrite that replaces it in one rename) is made under an flock on the file's name + ".lock",
// from the reading of the file on, so that no change loses another.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cim::http {

// The file, in the working directory, where first-use certificates are recorded.
inline constexpr const char* KNOWN_SERVERS_FILE = "known_servers";
// Extra trusted certificates (PEM), in the working directory, read when present.
inline constexpr const char* TRUSTED_SERVERS_FILE = "trusted_servers.pem";

// "sha256:" and the digest of der as upper-case hex pairs joined by ':'.
std::string fingerprintSha256(std::string_view der);

struct KnownServer {
    std::string hostPort;     // "10.0.0.5:5989", "[fd00::5]:5989", "esx1.example:5989"
    std::string fingerprint;  // "sha256:..."
};

// The entries of the known-servers file at path, in file order. A missing file has none; one
// that exists but cannot be read throws SSLException.
std::vector<KnownServer> readKnownServers(const std::string& path);

// The host of a known-servers entry's "host:port" (a name or an address, IPv6 without its
// brackets); "" when it has none.
std::string hostOfEntry(std::string_view hostPort);

// The distinct hosts (names or addresses, IPv6 without brackets) the known-servers file at path
// records, in file order. Never throws: a missing or unreadable file gives none.
std::vector<std::string> knownServerHosts(const std::string& path);

// The fingerprint the known-servers file at path records for hostPort, or "" when it records
// none (a missing file records none). Throws SSLException when the file cannot be read.
std::string pinnedFingerprint(const std::string& path, const std::string& hostPort);

enum class PinResult { Recorded, Matched, Updated };

// For a certificate that did not verify against any trusted CA. Looks hostPort up in the
// known-servers file at path. Unknown: appends its line, writes one line on standard output and
// returns Recorded. Known with the same fingerprint: Matched. Throws SSLException when the
// recorded fingerprint differs (the message names hostPort and both fingerprints) or when the
// file cannot be read or written.
PinResult checkKnownServer(const std::string& path, const std::string& hostPort, const std::string& fingerprint);

// For a certificate that verified against a trusted CA: records its fingerprint for hostPort
// (Recorded), leaves a matching pin alone (Matched), or replaces a different one, as after a
// renewal (Updated, with one line on standard output). Throws SSLException when the file
// cannot be read or written.
PinResult pinVerifiedServer(const std::string& path, const std::string& hostPort,
                            const std::string& fingerprint);

// For tests: the call that moves a rewritten known-servers file into place, rename(2) unless
// set (to slow a replacement down or make it fail); nullptr sets rename(2) again.
using PinsRename = int (*)(const char* from, const char* to);
void setPinsRenameForTesting(PinsRename rename);

}  // namespace cim::http
