// SPDX-License-Identifier: Apache-2.0
/* Base64 conversion between bytes and text: the RFC 4648 alphabet ("+" and "/" last), "=" padding,
 * optional CR LF line breaking as in RFC 2045. Stateless and allocation-free: every call works only on
 * its arguments, so any thread may call any function at any time.
 *
 * Size query: with a null destination a function writes nothing, sets B64_RC_OK and returns the size
 * the output needs (exact when encoding, an upper bound when decoding). A destination smaller than that
 * is left untouched: the result is 0 with B64_RC_INSUFFICIENT_BUFFER. No function writes or counts a
 * terminating NUL. Sources must be readable for the whole given size. */
#ifndef CIMPLUGIN_CODEC_B64_H
#define CIMPLUGIN_CODEC_B64_H

#include <stddef.h>

#define B64_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

typedef enum B64_RC {
    B64_RC_OK = 0,
    B64_RC_INSUFFICIENT_BUFFER = 1,
    B64_RC_TRUNCATED_INPUT = 2,
    B64_RC_DATA_ERROR = 3,
    B64_max_RC_value = 4
} B64_RC;

/* Line length of b64_encode2, in the low 4 bits of its flags (the other bits are ignored). */
enum {
    B64_LINES_BY_ARGUMENT = 0, /* the lineLen argument; a negative lineLen means 64, 0 no breaks */
    B64_LINES_UNBROKEN = 1,
    B64_LINES_64 = 2,
    B64_LINES_76 = 3
};

/* Checks of b64_decode2, in any combination (other bits are ignored). CR and LF are always skipped. */
enum {
    B64_REJECT_FOREIGN = 0x100, /* a byte outside the alphabet, "=", CR, LF and the blanks is an error */
    B64_REJECT_BLANKS = 0x200   /* space, tab, backspace or vertical tab is an error */
};

/* Encodes without line breaks. Returns the characters written (or needed, with a null dest), 0 when
 * destLen is too small. */
B64_EXPORT size_t b64_encode(const void* src, size_t srcSize, char* dest, size_t destLen);

/* Encodes with the line length that flags chooses. The flag must be one of B64_LINES_* and the line
 * length a multiple of 4; anything else is a programming error and aborts the process. rc may be
 * null. */
B64_EXPORT size_t b64_encode2(const void* src, size_t srcSize, char* dest, size_t destLen, unsigned int flags,
                              int lineLen, B64_RC* rc);

/* Decodes, skipping every byte outside the alphabet. Returns the bytes written (or the bound needed,
 * with a null dest); 0 when dest is too small, when the text holds no complete group, or when its
 * padding is malformed ("=" followed by an alphabet character within a group, or a group of three or
 * four "="). Decoding ends after the first group that carries padding. dest may be src itself (a
 * text decoded in place, in a buffer of at least the bound): each byte is written only after the
 * characters it comes from were read, and never over a character still to be read. The same holds
 * for b64_decode2. */
B64_EXPORT size_t b64_decode(const char* src, size_t srcLen, void* dest, size_t destSize);

/* Decodes with the checks that flags chooses. On B64_RC_DATA_ERROR the result is 0, *badChar points at
 * the rejected byte (for malformed padding: the first "=" of the group), and what was decoded before it
 * stays in dest; otherwise *badChar is null. badChar and rc may be null. */
B64_EXPORT size_t b64_decode2(const char* src, size_t srcLen, void* dest, size_t destSize, unsigned int flags,
                              const char** badChar, B64_RC* rc);

/* The text of a result code and its length without terminator; "" and 0 for an unknown code. The texts
 * are static. */
B64_EXPORT const char* b64_getErrorString(B64_RC code);
B64_EXPORT size_t b64_getErrorStringLength(B64_RC code);

#ifdef __cplusplus
}
#endif

#endif
