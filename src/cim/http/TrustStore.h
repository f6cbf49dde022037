// Trust on first use for servers whose certificate does not verify against a CA: the SHA-256
// fingerprint of a server's leaf certificate is pinned per host:port in a known-servers file
// (one "host:port sha256:AB:CD:..." line each), and a different certificate later is refused.
// Not thread-safe across processes beyond what appending one line at a time gives.
#pragma once

#include <string>
#include <string_view>

namespace cim::http {

// The file, in the working directory, where first-use certificates are recorded.
inline constexpr const char* KNOWN_SERVERS_FILE = "known_servers";
// Extra trusted certificates (PEM), in the working directory, read when present.
inline constexpr const char* TRUSTED_SERVERS_FILE = "trusted_servers.pem";

// "sha256:" and the digest of der as upper-case hex pairs joined by ':'.
std::string fingerprintSha256(std::string_view der);

enum class PinResult { Recorded, Matched };

// Looks hostPort up in the known-servers file at path. Unknown: appends its line, writes one
// line on standard output and returns Recorded. Known with the same fingerprint: Matched.
// Throws SSLException when the recorded fingerprint differs (the message names hostPort and
// both fingerprints) or when the file cannot be read or written.
PinResult checkKnownServer(const std::string& path, const std::string& hostPort, const std::string& fingerprint);

}  // namespace cim::http
