// SPDX-License-Identifier: Apache-2.0
// Whether alerts are asked for over TLS: the environment variable CIMPLUGIN_ALERT_SCHEME, "http"
// (the default, also when unset or empty) or "https", case ignored. The handler a subscription
// creates names that scheme in its destination, and a listener started with "https" serves TLS
// beside plain HTTP on its port. Read anew at every use, from any thread.
#pragma once

#include <cstdlib>
#include <string>
#include <strings.h>

inline constexpr const char* ALERT_SCHEME_VARIABLE = "CIMPLUGIN_ALERT_SCHEME";

struct AlertScheme {
    bool https = false;
    // A value that is neither http nor https, as it was given (the scheme is then http); "" when
    // the value is one of the two or unset.
    std::string invalid;
};

inline AlertScheme alertScheme() {
    AlertScheme scheme;
    const char* value = std::getenv(ALERT_SCHEME_VARIABLE);
    if (value == nullptr || *value == '\0' || ::strcasecmp(value, "http") == 0) return scheme;
    if (::strcasecmp(value, "https") == 0) {
        scheme.https = true;
    } else {
        scheme.invalid = value;
    }
    return scheme;
}
