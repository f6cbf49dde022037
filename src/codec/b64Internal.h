// The base64 decoder with its clean-input fast path switched on or off, for tests that check both give
// the same results. Hidden inside the shared library; callers outside the codec use b64.h.
#pragma once

#include <cstddef>

#include "codec/b64.h"

namespace b64internal {

enum class DecodePath { General, Fast };

// b64_decode2 through the chosen path.
size_t decode(const char* src, size_t srcLen, void* dest, size_t destSize, unsigned int flags,
              const char** badChar, B64_RC* rc, DecodePath path);

}  // namespace b64internal
