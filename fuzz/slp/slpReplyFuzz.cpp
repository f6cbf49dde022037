// SPDX-License-Identifier: Apache-2.0
// Every SLP reply decoder and the attribute-list parser on arbitrary bytes. An input that is a
// pcap capture (the seeds are the reference captures) is taken apart into its UDP datagrams,
// each decoded in turn; any other input is one datagram. The XID expected is the one the
// datagram carries, so that decoding goes past the header.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "cim/slp/slpMessage.h"
#include "pcapReader.h"

namespace {

void decodeAll(std::span<const std::uint8_t> d) {
    using namespace cim::slp;
    std::string why;
    Header header;
    if (!decodeHeader(d, header, why)) return;
    SrvRplyMessage srv;
    decodeSrvRply(d, header.xid, srv, why);
    AttrRplyMessage attr;
    std::vector<std::string> tags;
    if (decodeAttrRply(d, header.xid, attr, why) == DecodeStatus::Ok)
        parseAttributeList(attr.attrList, tags, why);
    DAAdvertMessage da;
    if (decodeDAAdvert(d, header.xid, da, why) == DecodeStatus::Ok)
        parseAttributeList(da.attrList, tags, why);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (pcap::isCapture(data, size)) {
        for (const pcap::Datagram& d : pcap::udpDatagrams(data, size)) decodeAll(d.payload);
        return 0;
    }
    // An exact-size copy, so that a read past the end is caught.
    std::vector<std::uint8_t> copy(data, data + size);
    decodeAll(copy);
    std::vector<std::string> tags;
    std::string why;
    cim::slp::parseAttributeList(std::string(copy.begin(), copy.end()), tags, why);
    return 0;
}
