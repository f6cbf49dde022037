// SPDX-License-Identifier: Apache-2.0
// Bounded reads over the bytes of a request buffer (see cimJni.h). Nothing here reads outside the
// span it is given, whatever the offsets ask for. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

// The text of the field of width bytes at offset: up to its first NUL, else the whole field. A
// field that reaches past the end of buffer is cut there; one that starts past it is "".
std::string readText(std::span<const unsigned char> buffer, std::size_t offset, std::size_t width);

// Little-endian integers at offset; the caller has checked that they fit.
std::uint16_t readU16(std::span<const unsigned char> buffer, std::size_t offset);
std::uint32_t readU32(std::span<const unsigned char> buffer, std::size_t offset);

// The texts of a connection block at the start of buffer.
struct CimomTexts {
    std::string IpAddress;
    std::string port;
    std::string userName;
    std::string password;
};
CimomTexts readCimomInfo(std::span<const unsigned char> buffer);
