#include "cim/http/TrustStore.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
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

PinResult checkKnownServer(const std::string& path, const std::string& hostPort, const std::string& fingerprint) {
    {
        std::ifstream in(path);
        if (!in && ::access(path.c_str(), F_OK) == 0) {
            throw SSLException("cannot read " + path);
        }
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string name, recorded;
            if (!(fields >> name >> recorded) || name != hostPort) continue;
            if (recorded == fingerprint) return PinResult::Matched;
            throw SSLException("the certificate of " + hostPort + " has changed: " + path + " records " +
                               recorded + ", the server presented " + fingerprint +
                               "; if the change is expected, remove the line for " + hostPort + " from " + path);
        }
    }
    std::ofstream out(path, std::ios::app);
    out << hostPort << ' ' << fingerprint << '\n';
    out.flush();
    if (!out) {
        throw SSLException("cannot record the certificate of " + hostPort + " in " + path + ": " +
                           std::strerror(errno));
    }
    logLine("Trusting the certificate of " + hostPort + " on first use (" + fingerprint + "), recorded in " +
            path);
    return PinResult::Recorded;
}

}  // namespace cim::http
