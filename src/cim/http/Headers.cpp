// SPDX-License-Identifier: Apache-2.0
#include "cim/http/Headers.h"

#include <algorithm>

namespace cim::http {

bool equalNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

const std::string* findHeader(const Headers& headers, std::string_view name) {
    for (const auto& [field, value] : headers) {
        if (equalNoCase(field, name)) return &value;
    }
    return nullptr;
}

}  // namespace cim::http

#include <openssl/evp.h>

namespace cim::http {

std::string basicAuthorization(const std::string& userName, const std::string& password) {
    std::string credentials = userName + ":" + password;
    std::string encoded(4 * ((credentials.size() + 2) / 3) + 1, '\0');
    int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                 reinterpret_cast<const unsigned char*>(credentials.data()),
                                 static_cast<int>(credentials.size()));
    encoded.resize(static_cast<std::size_t>(length));
    std::fill(credentials.begin(), credentials.end(), '\0');
    return "Basic " + encoded;
}

std::string percentDecode(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && text.size() - i > 2 && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace cim::http
