// SPDX-License-Identifier: Apache-2.0
// The encoder and decoder workers with their faster loops chosen, for tests that check every choice
// gives the same results. Hidden inside the shared library; callers outside the codec use b64.h.
#pragma once

#include <cstddef>

#include "codec/b64.h"

namespace b64internal {

// General: the byte-by-byte loop alone. Scalar: with the portable loop for runs of clean groups.
// Fast: with the best loop the processor allows (what b64_decode uses).
enum class DecodePath { General, Scalar, Fast };

// b64_decode2 through the chosen path; badChar and rc may be null.
size_t decode(const char* src, size_t srcLen, void* dest, size_t destSize, unsigned int flags,
              const char** badChar, B64_RC* rc, DecodePath path);

enum class EncodePath { Scalar, Fast };

// The encoder behind b64_encode2 at line length lineLen (0: unbroken); rc must not be null.
size_t encode(const void* src, size_t srcSize, char* dest, size_t destLen, size_t lineLen, B64_RC* rc,
              EncodePath path);

}  // namespace b64internal
