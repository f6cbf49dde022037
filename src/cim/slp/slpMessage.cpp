// SPDX-License-Identifier: Apache-2.0
#include "cim/slp/slpMessage.h"

#include <stdexcept>

#include "cim/limits.h"

namespace cim::slp {

namespace {

// Bounded big-endian reads over [pos, end); every read checks what remains first.
class Reader {
  public:
    Reader(std::span<const std::uint8_t> data, std::size_t pos, std::size_t end)
        : _data(data), _pos(pos), _end(end) {}

    std::size_t pos() const { return _pos; }
    std::size_t remaining() const { return _end - _pos; }

    bool u8(std::uint8_t& v) {
        if (remaining() < 1) return false;
        v = _data[_pos++];
        return true;
    }
    bool u16(std::uint16_t& v) {
        if (remaining() < 2) return false;
        v = static_cast<std::uint16_t>((_data[_pos] << 8) | _data[_pos + 1]);
        _pos += 2;
        return true;
    }
    bool u32(std::uint32_t& v) {
        if (remaining() < 4) return false;
        v = (std::uint32_t{_data[_pos]} << 24) | (std::uint32_t{_data[_pos + 1]} << 16) |
            (std::uint32_t{_data[_pos + 2]} << 8) | std::uint32_t{_data[_pos + 3]};
        _pos += 4;
        return true;
    }
    // A <string>: 16-bit length, then that many bytes.
    bool string(std::string& v) {
        std::uint16_t len = 0;
        if (!u16(len) || len > remaining()) return false;
        v.assign(reinterpret_cast<const char*>(_data.data() + _pos), len);
        _pos += len;
        return true;
    }
    bool skip(std::size_t n) {
        if (n > remaining()) return false;
        _pos += n;
        return true;
    }

  private:
    std::span<const std::uint8_t> _data;
    std::size_t _pos;
    std::size_t _end;
};

std::uint32_t u24At(std::span<const std::uint8_t> d, std::size_t at) {
    return (std::uint32_t{d[at]} << 16) | (std::uint32_t{d[at + 1]} << 8) | std::uint32_t{d[at + 2]};
}

const char* functionName(std::uint8_t f) {
    switch (f) {
        case SrvRqst:
            return "SrvRqst";
        case SrvRply:
            return "SrvRply";
        case SrvReg:
            return "SrvReg";
        case SrvDeReg:
            return "SrvDeReg";
        case SrvAck:
            return "SrvAck";
        case AttrRqst:
            return "AttrRqst";
        case AttrRply:
            return "AttrRply";
        case DAAdvert:
            return "DAAdvert";
        case SrvTypeRqst:
            return "SrvTypeRqst";
        case SrvTypeRply:
            return "SrvTypeRply";
        case SAAdvert:
            return "SAAdvert";
        default:
            return "unknown function";
    }
}

// The header checks shared by every reply. Returns Ok with `reader` positioned at the body and
// limited to it (up to the first extension, when there is one).
DecodeStatus readReplyHeader(std::span<const std::uint8_t> data, std::uint8_t function,
                             std::uint16_t expectedXid, Header& header, std::size_t& bodyEnd,
                             std::string& why) {
    if (data.size() < HEADER_FIXED_BYTES) {
        why = "message of " + std::to_string(data.size()) + " bytes is shorter than an SLP header";
        return DecodeStatus::Rejected;
    }
    if (data[0] != SLP_VERSION) {
        why = "SLP version " + std::to_string(data[0]) + ", expected 2";
        return DecodeStatus::Rejected;
    }
    header.function = data[1];
    header.length = u24At(data, 2);
    header.flags = static_cast<std::uint16_t>((data[5] << 8) | data[6]);
    header.nextExtensionOffset = u24At(data, 7);
    header.xid = static_cast<std::uint16_t>((data[10] << 8) | data[11]);
    if (header.function != function) {
        why = std::string("function ") + std::to_string(header.function) + " (" +
              functionName(header.function) + "), expected " + functionName(function);
        return DecodeStatus::Rejected;
    }
    if (header.xid != expectedXid) {
        why = "XID " + std::to_string(header.xid) + ", expected " + std::to_string(expectedXid);
        return DecodeStatus::Rejected;
    }
    if (header.length < HEADER_FIXED_BYTES || header.length > MAX_SLP_MESSAGE_BYTES) {
        why = "length field " + std::to_string(header.length) + " is out of range";
        return DecodeStatus::Rejected;
    }
    if (header.length > data.size()) {
        why = "length field says " + std::to_string(header.length) + " bytes, only " +
              std::to_string(data.size()) + " arrived";
        return (header.flags & FLAG_OVERFLOW) ? DecodeStatus::Overflow : DecodeStatus::Rejected;
    }
    if (header.length < data.size()) {
        why = "length field says " + std::to_string(header.length) + " bytes, " +
              std::to_string(data.size()) + " arrived";
        return DecodeStatus::Rejected;
    }
    std::size_t langLen = (std::size_t{data[12]} << 8) | data[13];
    if (langLen > header.length - HEADER_FIXED_BYTES) {
        why = "language tag of " + std::to_string(langLen) + " bytes runs past the message";
        return DecodeStatus::Rejected;
    }
    header.languageTag.assign(reinterpret_cast<const char*>(data.data() + HEADER_FIXED_BYTES), langLen);
    header.bodyOffset = HEADER_FIXED_BYTES + langLen;
    bodyEnd = header.length;
    if (header.nextExtensionOffset != 0) {
        if (header.nextExtensionOffset < header.bodyOffset || header.nextExtensionOffset >= header.length) {
            why = "extension offset " + std::to_string(header.nextExtensionOffset) +
                  " lies outside the message";
            return DecodeStatus::Rejected;
        }
        bodyEnd = header.nextExtensionOffset;
    }
    return DecodeStatus::Ok;
}

// The error code that opens every reply body; a non-zero one ends decoding before the rest of
// the body, which need not be valid.
DecodeStatus readErrorCode(Reader& r, std::uint16_t& error, std::string& why) {
    if (!r.u16(error)) {
        why = "body too short for the error code";
        return DecodeStatus::Rejected;
    }
    if (error != 0) {
        why = "error code " + std::to_string(error);
        return DecodeStatus::Rejected;
    }
    return DecodeStatus::Ok;
}

// <# of auth blocks> and the blocks (RFC 2608 section 9.2); each block's length counts its
// own 4-byte head (descriptor and length).
bool skipAuthBlocks(Reader& r) {
    std::uint8_t count = 0;
    if (!r.u8(count)) return false;
    for (unsigned i = 0; i < count; ++i) {
        std::uint16_t bsd = 0;
        std::uint16_t len = 0;
        if (!r.u16(bsd) || !r.u16(len) || len < 4 || !r.skip(len - 4u)) return false;
    }
    return true;
}

DecodeStatus finish(Reader& r, std::string& why) {
    if (r.remaining() != 0) {
        why = std::to_string(r.remaining()) + " bytes after the end of the body";
        return DecodeStatus::Rejected;
    }
    return DecodeStatus::Ok;
}

bool hasControlCharacter(const std::string& s) {
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
}

void putU16(std::vector<std::uint8_t>& out, std::size_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void putString(std::vector<std::uint8_t>& out, const std::string& s) {
    if (s.size() > 0xFFFF) throw std::length_error("SLP string field longer than 65535 bytes");
    putU16(out, s.size());
    out.insert(out.end(), s.begin(), s.end());
}

std::vector<std::uint8_t> beginMessage(std::uint8_t function, std::uint16_t xid, bool multicast) {
    std::vector<std::uint8_t> out;
    out.reserve(128);
    out.push_back(SLP_VERSION);
    out.push_back(function);
    out.insert(out.end(), 3, 0);  // length, set by endMessage
    putU16(out, multicast ? FLAG_MCAST : 0);
    out.insert(out.end(), 3, 0);  // no extensions
    putU16(out, xid);
    putString(out, LANGUAGE_TAG);
    return out;
}

void endMessage(std::vector<std::uint8_t>& out) {
    if (out.size() > MAX_SLP_MESSAGE_BYTES) throw std::length_error("SLP request longer than 65535 bytes");
    out[2] = static_cast<std::uint8_t>(out.size() >> 16);
    out[3] = static_cast<std::uint8_t>(out.size() >> 8);
    out[4] = static_cast<std::uint8_t>(out.size());
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes "\xx" escapes, except in an opaque value ("\FF" first, RFC 2608 section 5), which is
// binary and stays as written, and except those that would give a control character (NUL
// included), which also stay as written so that the text remains text.
std::string unescape(const std::string& s) {
    std::size_t eq = s.find('=');
    if (eq != std::string::npos && s.size() >= eq + 4 && s[eq + 1] == '\\' &&
        (s[eq + 2] == 'f' || s[eq + 2] == 'F') && (s[eq + 3] == 'f' || s[eq + 3] == 'F')) {
        return s;
    }
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
            int v = hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]);
            if (v >= 0x20 && v != 0x7f) {
                out.push_back(static_cast<char>(v));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

std::string trim(const std::string& s) {
    std::size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    std::size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

}  // namespace

bool decodeHeader(std::span<const std::uint8_t> data, Header& out, std::string& why) {
    if (data.size() < HEADER_FIXED_BYTES) {
        why = "message of " + std::to_string(data.size()) + " bytes is shorter than an SLP header";
        return false;
    }
    if (data[0] != SLP_VERSION) {
        why = "SLP version " + std::to_string(data[0]) + ", expected 2";
        return false;
    }
    out.function = data[1];
    out.length = u24At(data, 2);
    out.flags = static_cast<std::uint16_t>((data[5] << 8) | data[6]);
    out.nextExtensionOffset = u24At(data, 7);
    out.xid = static_cast<std::uint16_t>((data[10] << 8) | data[11]);
    std::size_t langLen = (std::size_t{data[12]} << 8) | data[13];
    if (langLen > data.size() - HEADER_FIXED_BYTES) {
        why = "language tag runs past the message";
        return false;
    }
    out.languageTag.assign(reinterpret_cast<const char*>(data.data() + HEADER_FIXED_BYTES), langLen);
    out.bodyOffset = HEADER_FIXED_BYTES + langLen;
    return true;
}

DecodeStatus decodeSrvRply(std::span<const std::uint8_t> data, std::uint16_t expectedXid, SrvRplyMessage& out,
                           std::string& why) {
    out = SrvRplyMessage{};
    std::size_t bodyEnd = 0;
    DecodeStatus st = readReplyHeader(data, SrvRply, expectedXid, out.header, bodyEnd, why);
    if (st != DecodeStatus::Ok) return st;
    Reader r(data, out.header.bodyOffset, bodyEnd);
    if ((st = readErrorCode(r, out.errorCode, why)) != DecodeStatus::Ok) return st;
    std::uint16_t count = 0;
    if (!r.u16(count)) {
        why = "body too short for the URL count";
        return DecodeStatus::Rejected;
    }
    for (unsigned i = 0; i < count; ++i) {
        std::uint8_t reserved = 0;
        std::uint16_t lifetime = 0;
        std::string url;
        if (!r.u8(reserved) || !r.u16(lifetime) || !r.string(url) || !skipAuthBlocks(r)) {
            why =
                "URL entry " + std::to_string(i) + " of " + std::to_string(count) + " runs past the message";
            return DecodeStatus::Rejected;
        }
        if (hasControlCharacter(url)) {
            why = "URL entry " + std::to_string(i) + " holds a control character";
            return DecodeStatus::Rejected;
        }
        if (!url.empty()) out.urls.push_back(std::move(url));
    }
    return finish(r, why);
}

DecodeStatus decodeAttrRply(std::span<const std::uint8_t> data, std::uint16_t expectedXid,
                            AttrRplyMessage& out, std::string& why) {
    out = AttrRplyMessage{};
    std::size_t bodyEnd = 0;
    DecodeStatus st = readReplyHeader(data, AttrRply, expectedXid, out.header, bodyEnd, why);
    if (st != DecodeStatus::Ok) return st;
    Reader r(data, out.header.bodyOffset, bodyEnd);
    if ((st = readErrorCode(r, out.errorCode, why)) != DecodeStatus::Ok) return st;
    if (!r.string(out.attrList)) {
        why = "attribute list runs past the message";
        return DecodeStatus::Rejected;
    }
    if (!skipAuthBlocks(r)) {
        why = "authentication blocks run past the message";
        return DecodeStatus::Rejected;
    }
    return finish(r, why);
}

DecodeStatus decodeDAAdvert(std::span<const std::uint8_t> data, std::uint16_t expectedXid,
                            DAAdvertMessage& out, std::string& why) {
    out = DAAdvertMessage{};
    std::size_t bodyEnd = 0;
    DecodeStatus st = readReplyHeader(data, DAAdvert, expectedXid, out.header, bodyEnd, why);
    if (st != DecodeStatus::Ok) return st;
    Reader r(data, out.header.bodyOffset, bodyEnd);
    std::uint16_t error = 0;
    if ((st = readErrorCode(r, error, why)) != DecodeStatus::Ok) return st;
    if (!r.u32(out.bootTimestamp) || !r.string(out.url) || !r.string(out.scopeList) ||
        !r.string(out.attrList) || !r.string(out.spiList) || !skipAuthBlocks(r)) {
        why = "DAAdvert body runs past the message";
        return DecodeStatus::Rejected;
    }
    if (hasControlCharacter(out.url)) {
        why = "DAAdvert URL holds a control character";
        return DecodeStatus::Rejected;
    }
    return finish(r, why);
}

std::vector<std::uint8_t> encodeSrvRqst(std::uint16_t xid, bool multicast, const std::string& prList,
                                        const std::string& serviceType, const std::string& scopeList,
                                        const std::string& predicate, const std::string& spi) {
    std::vector<std::uint8_t> out = beginMessage(SrvRqst, xid, multicast);
    putString(out, prList);
    putString(out, serviceType);
    putString(out, scopeList);
    putString(out, predicate);
    putString(out, spi);
    endMessage(out);
    return out;
}

std::vector<std::uint8_t> encodeAttrRqst(std::uint16_t xid, bool multicast, const std::string& prList,
                                         const std::string& url, const std::string& scopeList,
                                         const std::string& tagList, const std::string& spi) {
    std::vector<std::uint8_t> out = beginMessage(AttrRqst, xid, multicast);
    putString(out, prList);
    putString(out, url);
    putString(out, scopeList);
    putString(out, tagList);
    putString(out, spi);
    endMessage(out);
    return out;
}

std::string fitPrList(const std::vector<std::string>& responders, std::size_t room) {
    std::string out;
    for (const std::string& r : responders) {
        std::size_t need = r.size() + (out.empty() ? 0 : 1);
        if (need > room - out.size()) break;
        if (!out.empty()) out.push_back(',');
        out += r;
    }
    return out;
}

bool parseAttributeList(const std::string& attrList, std::vector<std::string>& out, std::string& why) {
    out.clear();
    std::vector<std::string> entries;
    std::size_t i = 0;
    const std::size_t n = attrList.size();
    while (i < n) {
        while (i < n &&
               (attrList[i] == ' ' || attrList[i] == '\t' || attrList[i] == '\r' || attrList[i] == '\n'))
            ++i;
        if (i == n) break;
        if (attrList[i] == ',') {
            ++i;
            continue;
        }
        if (attrList[i] == '(') {
            std::size_t close = attrList.find_first_of("()", i + 1);
            if (close == std::string::npos || attrList[close] == '(') {
                why = "attribute at offset " + std::to_string(i) + " has no closing parenthesis";
                return false;
            }
            std::string entry = trim(unescape(attrList.substr(i + 1, close - i - 1)));
            if (!entry.empty()) entries.push_back(std::move(entry));
            i = close + 1;
            while (i < n &&
                   (attrList[i] == ' ' || attrList[i] == '\t' || attrList[i] == '\r' || attrList[i] == '\n'))
                ++i;
            if (i < n && attrList[i] != ',') {
                why = "unexpected '" + std::string(1, attrList[i]) +
                      "' after the attribute ending at offset " + std::to_string(close);
                return false;
            }
            continue;
        }
        std::size_t end = attrList.find(',', i);
        if (end == std::string::npos) end = n;
        std::string keyword = attrList.substr(i, end - i);
        if (keyword.find_first_of("()") != std::string::npos) {
            why = "stray parenthesis in the keyword at offset " + std::to_string(i);
            return false;
        }
        keyword = trim(unescape(keyword));
        if (!keyword.empty()) entries.push_back(std::move(keyword));
        i = end;
    }
    out = std::move(entries);
    return true;
}

std::size_t attributesWithinCaps(const std::vector<std::string>& entries, std::size_t& lookupBytes) {
    std::size_t kept = 0, serverBytes = 0;
    for (; kept < entries.size(); ++kept) {
        // Each entry costs its text and what holding one costs besides; compared with what is left
        // of each cap, so that no sum can wrap.
        const std::size_t cost = entries[kept].size() + SLP_ATTRIBUTE_COST_BYTES;
        if (cost > MAX_SLP_ATTRIBUTE_BYTES_PER_SERVER - serverBytes ||
            lookupBytes > MAX_SLP_ATTRIBUTE_BYTES_PER_LOOKUP ||
            cost > MAX_SLP_ATTRIBUTE_BYTES_PER_LOOKUP - lookupBytes) {
            break;
        }
        serverBytes += cost;
        lookupBytes += cost;
    }
    return kept;
}

bool splitHostPort(std::string_view text, std::string_view& host, std::string_view& port) {
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == text.size()) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return !host.empty();
}

}  // namespace cim::slp
