// SPDX-License-Identifier: Apache-2.0
#include "cim/http/TrustStore.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "cim/Exception.h"
#include "log/logLine.h"

namespace cim::http {

std::string fingerprintSha256(std::string_view der) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(der.data(), der.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        throw SSLException("cannot compute the SHA-256 fingerprint of the server certificate");
    }
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string text = "sha256:";
    for (unsigned int i = 0; i < length; ++i) {
        if (i > 0) text += ':';
        text += HEX[digest[i] >> 4];
        text += HEX[digest[i] & 0x0F];
    }
    return text;
}

namespace {

std::atomic<PinsRename> pinsRename{nullptr};

// The lock that makes each change of the known-servers file at path whole among processes and
// threads: an flock on path + ".lock" (never the file itself, which a replacement swaps for
// another), held from the reading of the file to its last write, so that no change is made from
// a text another change has replaced meanwhile. The lock file is left in place: removing it could
// let two processes lock two different files.
class PinsLock {
  public:
    explicit PinsLock(const std::string& path) : _path(path + ".lock") {
        _fd = ::open(_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (_fd < 0) {
            _error = errno;
            return;
        }
        while (::flock(_fd, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            _error = errno;
            ::close(_fd);
            _fd = -1;
            return;
        }
    }
    ~PinsLock() {
        // Closing the descriptor releases the lock.
        if (_fd >= 0) ::close(_fd);
    }
    PinsLock(const PinsLock&) = delete;
    PinsLock& operator=(const PinsLock&) = delete;

    // Before a write: throws SSLException "cannot <what>: cannot lock ..." unless the lock is held.
    // Reading needs no lock, so a file in a folder where no lock can be made still matches pins.
    void require(const std::string& what) const {
        if (_fd < 0) throw SSLException("cannot " + what + ": cannot lock " + _path + ": " + std::strerror(_error));
    }

  private:
    std::string _path;
    int _fd = -1;
    int _error = 0;
};

// One entry from a line of the file, or nothing for a blank line, a comment or a line that is
// not an entry.
std::optional<KnownServer> parseLine(const std::string& line) {
    std::istringstream fields(line);
    KnownServer entry;
    if (!(fields >> entry.hostPort >> entry.fingerprint) || entry.hostPort.front() == '#')
        return std::nullopt;
    return entry;
}

std::string readWhole(const std::string& path) {
    std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) {
        if (errno == ENOENT) return {};
        throw SSLException("cannot read " + path + ": " + std::strerror(errno));
    }
    std::string text;
    char chunk[4096];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) text.append(chunk, got);
    if (std::ferror(file.get())) throw SSLException("cannot read " + path + ": " + std::strerror(errno));
    return text;
}

std::optional<std::string> recordedFingerprint(const std::string& text, const std::string& hostPort) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::optional<KnownServer> entry = parseLine(line);
        if (entry && entry->hostPort == hostPort) return entry->fingerprint;
    }
    return std::nullopt;
}

// Appends hostPort's line, on a line of its own even when the file does not end in a line end.
void appendPin(const std::string& path, const std::string& text, const std::string& hostPort,
               const std::string& fingerprint) {
    std::ofstream out(path, std::ios::app | std::ios::binary);
    if (!text.empty() && text.back() != '\n') out << '\n';
    out << hostPort << ' ' << fingerprint << '\n';
    out.flush();
    if (!out) {
        throw SSLException("cannot record the certificate of " + hostPort + " in " + path + ": " +
                           std::strerror(errno));
    }
}

// Rewrites the file with hostPort's entries replaced by one with fingerprint; every other line
// (comments included) stays as it was. The new text replaces the file in one rename.
void replacePin(const std::string& path, const std::string& text, const std::string& hostPort,
                const std::string& fingerprint) {
    std::string updated;
    std::istringstream lines(text);
    std::string line;
    bool written = false;
    while (std::getline(lines, line)) {
        std::optional<KnownServer> entry = parseLine(line);
        if (entry && entry->hostPort == hostPort) {
            if (written) continue;
            line = hostPort + ' ' + fingerprint;
            written = true;
        }
        updated += line;
        updated += '\n';
    }
    auto failed = [&](int error, const std::string& temporary) {
        if (!temporary.empty()) ::unlink(temporary.c_str());
        return SSLException("cannot update the certificate of " + hostPort + " in " + path + ": " +
                            std::strerror(error));
    };
    // A name of its own, made with O_EXCL: never a file or link that is there already.
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) throw failed(errno, "");
    // The file keeps the permissions it had (mkstemp makes it readable by its owner alone).
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) ::fchmod(fd, st.st_mode & 07777);
    std::string_view rest = updated;
    while (!rest.empty()) {
        const ssize_t written = ::write(fd, rest.data(), rest.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            const int error = written < 0 ? errno : EIO;
            ::close(fd);
            throw failed(error, temporary);
        }
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    // On disk before the rename makes it the file, so that a crash leaves the old pins or the new.
    if (::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        throw failed(error, temporary);
    }
    if (::close(fd) != 0) throw failed(errno, temporary);
    PinsRename rename = pinsRename.load();
    if ((rename != nullptr ? rename : &::rename)(temporary.c_str(), path.c_str()) != 0) {
        throw failed(errno, temporary);
    }
}

}  // namespace

std::vector<KnownServer> readKnownServers(const std::string& path) {
    std::vector<KnownServer> entries;
    std::istringstream lines(readWhole(path));
    std::string line;
    while (std::getline(lines, line)) {
        if (std::optional<KnownServer> entry = parseLine(line)) entries.push_back(std::move(*entry));
    }
    return entries;
}

std::string hostOfEntry(std::string_view hostPort) {
    if (hostPort.empty()) return {};
    if (hostPort.front() == '[') {
        std::size_t close = hostPort.find(']');
        if (close == std::string_view::npos) return {};
        return std::string(hostPort.substr(1, close - 1));
    }
    return std::string(hostPort.substr(0, hostPort.rfind(':')));
}

std::vector<std::string> knownServerHosts(const std::string& path) {
    std::vector<std::string> hosts;
    try {
        for (const KnownServer& entry : readKnownServers(path)) {
            std::string host = hostOfEntry(entry.hostPort);
            if (!host.empty() && std::find(hosts.begin(), hosts.end(), host) == hosts.end()) {
                hosts.push_back(std::move(host));
            }
        }
    } catch (const SSLException&) {
        hosts.clear();
    }
    return hosts;
}

std::string pinnedFingerprint(const std::string& path, const std::string& hostPort) {
    return recordedFingerprint(readWhole(path), hostPort).value_or("");
}

void setPinsRenameForTesting(PinsRename rename) { pinsRename = rename; }

PinResult checkKnownServer(const std::string& path, const std::string& hostPort,
                           const std::string& fingerprint) {
    PinsLock lock(path);
    std::string text = readWhole(path);
    if (std::optional<std::string> recorded = recordedFingerprint(text, hostPort)) {
        if (*recorded == fingerprint) return PinResult::Matched;
        throw SSLException("the certificate of " + hostPort + " has changed: " + path + " records " +
                           *recorded + ", the server presented " + fingerprint +
                           "; if the change is expected, remove the line for " + hostPort + " from " + path);
    }
    lock.require("record the certificate of " + hostPort + " in " + path);
    appendPin(path, text, hostPort, fingerprint);
    logLine("Trusting the certificate of " + hostPort + " on first use (" + fingerprint + "), recorded in " +
            path);
    return PinResult::Recorded;
}

PinResult pinVerifiedServer(const std::string& path, const std::string& hostPort,
                            const std::string& fingerprint) {
    PinsLock lock(path);
    std::string text = readWhole(path);
    std::optional<std::string> recorded = recordedFingerprint(text, hostPort);
    if (!recorded) {
        lock.require("record the certificate of " + hostPort + " in " + path);
        appendPin(path, text, hostPort, fingerprint);
        return PinResult::Recorded;
    }
    if (*recorded == fingerprint) return PinResult::Matched;
    lock.require("update the certificate of " + hostPort + " in " + path);
    replacePin(path, text, hostPort, fingerprint);
    logLine("The certificate of " + hostPort + " changed and verifies against a trusted CA; the pin in " +
            path + " is updated from " + *recorded + " to " + fingerprint);
    return PinResult::Updated;
}

}  // namespace cim::http
