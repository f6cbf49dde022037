// SPDX-License-Identifier: Apache-2.0
// HTTP header fields as this library's transport hands them over: name and value pairs in the
// order they came, looked up without regard to the case of the name.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cim::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first field named name (ASCII case ignored), or nullptr.
const std::string* findHeader(const Headers& headers, std::string_view name);

bool equalNoCase(std::string_view a, std::string_view b);

}  // namespace cim::http

namespace cim::http {

// The value of an Authorization header for HTTP Basic authentication (RFC 7617).
std::string basicAuthorization(const std::string& userName, const std::string& password);

// Decodes %HH escapes (DSP0200 header values); anything else is kept as it is.
std::string percentDecode(std::string_view text);

}  // namespace cim::http
