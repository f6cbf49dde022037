// SPDX-License-Identifier: Apache-2.0
// The settings of a lookup (parseSLPConfiguration, loadSLPConfiguration of SlpUserAgent.h), read
// like an SLP user agent's configuration file.
#include <boost/asio/ip/address.hpp>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <utility>

#include "cim/Exception.h"
#include "cim/slp/SlpUserAgent.h"

namespace cim {

namespace {

namespace asio = boost::asio;

std::string lowerAscii(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

std::string trimmed(const std::string& s) {
    std::size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    std::size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

std::vector<std::string> splitList(const std::string& value) {
    // Split by hand: a stream's getline would take a failed allocation for the end of the list.
    std::vector<std::string> out;
    for (std::size_t at = 0; at < value.size();) {
        const std::size_t end = std::min(value.find(',', at), value.size());
        std::string item = trimmed(value.substr(at, end - at));
        at = end + 1;
        if (!item.empty()) out.push_back(std::move(item));
    }
    return out;
}

[[noreturn]] void badValue(const std::string& source, unsigned line, const std::string& key,
                           const std::string& value, const std::string& expected) {
    throw DiscoveryException("SLP configuration " + source + " line " + std::to_string(line) +
                             ": bad value for " + key + ": '" + value + "' (" + expected + ")");
}

unsigned readNumber(const std::string& source, unsigned line, const std::string& key,
                    const std::string& value, unsigned low, unsigned high) {
    const std::string range = "a whole number from " + std::to_string(low) + " to " + std::to_string(high);
    if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos || value.size() > 9) {
        badValue(source, line, key, value, range);
    }
    unsigned long n = std::stoul(value);
    if (n < low || n > high) badValue(source, line, key, value, range);
    return static_cast<unsigned>(n);
}

std::vector<unsigned> readTimeouts(const std::string& source, unsigned line, const std::string& key,
                                   const std::string& value) {
    std::vector<unsigned> out;
    for (const std::string& item : splitList(value))
        out.push_back(readNumber(source, line, key, item, 1, 60000));
    if (out.empty() || out.size() > 32)
        badValue(source, line, key, value, "1 to 32 wait times in milliseconds");
    return out;
}

std::vector<std::string> readAddresses(const std::string& source, unsigned line, const std::string& key,
                                       const std::string& value, bool v4Only) {
    std::vector<std::string> out;
    for (const std::string& item : splitList(value)) {
        boost::system::error_code ec;
        asio::ip::address a = asio::ip::make_address(item, ec);
        if (ec || (v4Only && !a.is_v4())) {
            badValue(source, line, key, value,
                     v4Only ? "IPv4 addresses separated by commas" : "IP addresses separated by commas");
        }
        out.push_back(item);
    }
    return out;
}

}  // namespace

SLPClientOptions parseSLPConfiguration(const std::string& text, const std::string& source) {
    SLPClientOptions o;
    // Line by line without a stream, whose getline would take a failed allocation for the end of
    // the text and drop the settings after it.
    unsigned lineNo = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string raw = text.substr(at, end - at);
        at = end + 1;
        ++lineNo;
        std::string line = trimmed(raw);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        std::size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = trimmed(line.substr(0, eq));
        const std::string name = lowerAscii(key);
        const std::string value = trimmed(line.substr(eq + 1));
        if (name == "net.slp.daaddresses") {
            o.daAddresses = readAddresses(source, lineNo, key, value, true);
        } else if (name == "net.slp.multicastmaximumwait") {
            o.multicastMaximumWait = readNumber(source, lineNo, key, value, 1, 600000);
        } else if (name == "net.slp.multicasttimeouts") {
            o.multicastTimeouts = readTimeouts(source, lineNo, key, value);
        } else if (name == "net.slp.unicastmaximumwait") {
            o.unicastMaximumWait = readNumber(source, lineNo, key, value, 1, 600000);
        } else if (name == "net.slp.unicasttimeouts") {
            o.unicastTimeouts = readTimeouts(source, lineNo, key, value);
        } else if (name == "net.slp.interfaces") {
            o.interfaces = readAddresses(source, lineNo, key, value, true);
        } else if (name == "net.slp.usescopes") {
            if (value.empty() || value.size() > 1024)
                badValue(source, lineNo, key, value, "a list of scopes");
            o.scopes = value;
        } else if (name == "net.slp.mtu") {
            o.mtu = readNumber(source, lineNo, key, value, 128, 65507);
        } else if (name == "net.slp.multicastttl") {
            o.multicastTTL = readNumber(source, lineNo, key, value, 1, 255);
        }
    }
    return o;
}

SLPClientOptions loadSLPConfiguration() {
    std::string path;
    bool mustExist = false;
    if (const char* env = std::getenv("CIMPLUGIN_SLP_CONF"); env && *env) {
        path = env;
        mustExist = true;
    } else {
        path = "/etc/slp.conf";
    }
    std::ifstream file(path);
    if (!file) {
        if (mustExist) throw DiscoveryException("cannot read the SLP configuration " + path);
        return SLPClientOptions{};
    }
    // Read in blocks into a string of our own: a stream copy (`<< file.rdbuf()`) swallows a failed
    // allocation and hands on the file cut short, whose later settings would then be lost.
    std::string text;
    char block[4096];
    while (file.read(block, sizeof block) || file.gcount() > 0) text.append(block, static_cast<std::size_t>(file.gcount()));
    if (file.bad()) throw DiscoveryException("cannot read the SLP configuration " + path);
    return parseSLPConfiguration(text, path);
}

}  // namespace cim
