// SPDX-License-Identifier: Apache-2.0
// OpenSSL is started when the library is loaded, before anything else can start it implicitly,
// and without the exit handler it would otherwise register. That handler (run by exit(), in the
// exiting thread) frees OpenSSL's locks, tables and per-thread state while other threads may
// still be using them: a console thread blocked in a TLS handshake with a silent host when the
// JVM exits, or the listener's threads. Without it, OpenSSL's state stays in place until the
// process is gone; it stays reachable from OpenSSL's own globals, so it is no leak.
//
// This file is linked into every executable and shared library that links cim_http (as an
// object, not from the archive), so that its initialiser runs even where nothing refers to it.
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <cstdint>

namespace {

// The same parts as OpenSSL's own implicit start (the configuration file, the error strings),
// plus the request not to register the exit handler.
constexpr std::uint64_t START =
    OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS;
[[maybe_unused]] const int gStarted = OPENSSL_init_ssl(START, nullptr);

}  // namespace
