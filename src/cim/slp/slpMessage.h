// SPDX-License-Identifier: Apache-2.0
// SLPv2 messages (RFC 2608 section 8): pure encoders for the requests a user agent sends and
// decoders for the replies it reads, in network byte order. No I/O; safe to call from any thread.
// A decoder never reads outside the bytes it is given: every length is checked against what
// remains, and a reply that does not hold together is refused with a reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cim::slp {

inline constexpr std::uint8_t SLP_VERSION = 2;
inline constexpr std::uint16_t SLP_PORT = 427;
inline constexpr const char* SLP_MULTICAST_GROUP = "239.255.255.253";
inline constexpr const char* WBEM_SERVICE_TYPE = "service:wbem";
inline constexpr const char* DEFAULT_SCOPE = "DEFAULT";
inline constexpr const char* LANGUAGE_TAG = "en";

// Error codes (RFC 2608 section 7) that a user agent acts on.
inline constexpr std::uint16_t DA_BUSY_NOW = 12;  // the agent asks to be asked again later

// Header flags (RFC 2608 section 8).
inline constexpr std::uint16_t FLAG_OVERFLOW = 0x8000;
inline constexpr std::uint16_t FLAG_FRESH = 0x4000;
inline constexpr std::uint16_t FLAG_MCAST = 0x2000;

// Fixed part of the header before the language tag: version, function, length (3 bytes),
// flags (2), next extension offset (3), XID (2), language tag length (2).
inline constexpr std::size_t HEADER_FIXED_BYTES = 14;
// Largest message a 24-bit length field may announce that a reader accepts (one UDP datagram
// or one TCP reply read whole); anything larger is refused before it is read.
inline constexpr std::size_t MAX_SLP_MESSAGE_BYTES = 65535;

enum FunctionId : std::uint8_t {
    SrvRqst = 1,
    SrvRply = 2,
    SrvReg = 3,
    SrvDeReg = 4,
    SrvAck = 5,
    AttrRqst = 6,
    AttrRply = 7,
    DAAdvert = 8,
    SrvTypeRqst = 9,
    SrvTypeRply = 10,
    SAAdvert = 11,
};

// The header of a message, as read.
struct Header {
    std::uint8_t function = 0;
    std::uint32_t length = 0;  // the length field: the whole message, header included
    std::uint16_t flags = 0;
    std::uint32_t nextExtensionOffset = 0;
    std::uint16_t xid = 0;
    std::string languageTag;
    std::size_t bodyOffset = 0;  // first byte after the language tag
};

struct SrvRplyMessage {
    Header header;
    // The reply's error code, set once the reply holds together up to it: a reply Rejected for
    // a non-zero code still carries the code here.
    std::uint16_t errorCode = 0;
    std::vector<std::string> urls;  // URL entries in the order sent (authentication blocks skipped)
};

struct AttrRplyMessage {
    Header header;
    std::uint16_t errorCode = 0;  // as in SrvRplyMessage
    std::string attrList;         // the attribute list as sent, escapes untouched
};

struct DAAdvertMessage {
    Header header;
    std::uint32_t bootTimestamp = 0;
    std::string url;
    std::string scopeList;
    std::string attrList;
    std::string spiList;
};

enum class DecodeStatus {
    Ok,
    // OVERFLOW set and the datagram shorter than the message it announces: the reply is
    // incomplete and must be asked for again over TCP (RFC 2608 section 6.1).
    Overflow,
    // Malformed, truncated, oversized, an error code, the wrong function or XID: dropped.
    Rejected,
};

// Each decoder checks the header (version 2, the expected function, the expected XID, the
// length field against the bytes given), then the error code (a reply with a non-zero error is
// refused before its body is read: real agents send garbage after one), then the body.
// On Rejected or Overflow, `why` says what was wrong and `out` is unspecified, except for the
// error code of SrvRply and AttrRply (0 when the reply was refused before it).
DecodeStatus decodeSrvRply(std::span<const std::uint8_t> data, std::uint16_t expectedXid, SrvRplyMessage& out,
                           std::string& why);
DecodeStatus decodeAttrRply(std::span<const std::uint8_t> data, std::uint16_t expectedXid,
                            AttrRplyMessage& out, std::string& why);
// XID 0 is what a directory agent's unsolicited advertisement carries; pass the XID of the
// request for a solicited one.
DecodeStatus decodeDAAdvert(std::span<const std::uint8_t> data, std::uint16_t expectedXid,
                            DAAdvertMessage& out, std::string& why);

// Reads just the header (function, XID, flags), so that a reader can route a datagram before
// decoding it. False (with `why`) when even the header does not hold together.
bool decodeHeader(std::span<const std::uint8_t> data, Header& out, std::string& why);

// SrvRqst (RFC 2608 section 8.1), language tag "en". `multicast` sets the MCAST flag.
// Throws std::length_error when a field does not fit its 16-bit length.
std::vector<std::uint8_t> encodeSrvRqst(std::uint16_t xid, bool multicast, const std::string& prList,
                                        const std::string& serviceType, const std::string& scopeList,
                                        const std::string& predicate, const std::string& spi);

// AttrRqst (RFC 2608 section 10.3), language tag "en".
std::vector<std::uint8_t> encodeAttrRqst(std::uint16_t xid, bool multicast, const std::string& prList,
                                         const std::string& url, const std::string& scopeList,
                                         const std::string& tagList, const std::string& spi);

// The previous-responder list for a request that may take `room` bytes of it: as many of the
// responders, in order, as fit (RFC 2608 section 6.3: a request must not exceed the MTU, so the
// responders that do not fit are left out and may answer again).
std::string fitPrList(const std::vector<std::string>& responders, std::size_t room);

// The entries of an attribute list (RFC 2608 section 5): "(name=value)" gives "name=value"
// without the parentheses, a keyword gives its name. A multi-valued attribute stays one entry
// with its values as the server wrote them ("Namespace=a,b"). Escapes ("\2c", RFC 2608 section
// 5) are decoded, so the text reads as the server meant it; a backslash that does not start a
// two-digit hexadecimal escape is kept as it is. Surrounding white space of an entry is
// dropped; empty entries are skipped.
// False (with `why`) for a list whose parentheses do not balance; `out` then holds nothing.
bool parseAttributeList(const std::string& attrList, std::vector<std::string>& out, std::string& why);

// "host" and "port" of a "host:port" text (a service URL's authority, or what a caller names a
// server by): the port is what follows the last colon, brackets around an IPv6 host are removed.
// False when there is no port or no host.
bool splitHostPort(std::string_view text, std::string_view& host, std::string_view& port);

// How many of one server's attribute entries, from the first, a lookup keeps under the caps of
// cim/limits.h (MAX_SLP_ATTRIBUTE_BYTES_PER_SERVER, MAX_SLP_ATTRIBUTE_BYTES_PER_LOOKUP), given the
// bytes the lookup already holds in lookupBytes; lookupBytes grows by what is kept.
std::size_t attributesWithinCaps(const std::vector<std::string>& entries, std::size_t& lookupBytes);

}  // namespace cim::slp
