// SPDX-License-Identifier: Apache-2.0
// Every cap the library puts on input read from the network, in one place. A peer that sends more
// gets a clear exception (or, for the listener, an error answer), never an unbounded allocation.
#pragma once

#include <cstddef>

namespace cim {

// HTTP: the status line and all header lines of one message together.
inline constexpr std::size_t MAX_HTTP_HEADER_BYTES = 64 * 1024;

// HTTP: the body of one CIM operation answer (after de-chunking). Command answers carry the
// management library's data area as base64 text (4/3 of the bytes) or as a uint8 VALUE.ARRAY
// (about 17 bytes of XML per byte), and a data area may reach several MiB; 96 MiB leaves room for
// the largest such answer while still refusing a runaway peer.
inline constexpr std::size_t MAX_RESPONSE_BODY = 96 * 1024 * 1024;

// HTTP: the body of one export request received by the listener. An alert indication is a few KiB
// of XML; 1 MiB is generous and bounds what an unauthenticated sender on the network can make us
// hold per connection.
inline constexpr std::size_t MAX_EXPORT_BODY = 1024 * 1024;

// CIM-XML: element nesting depth of one document. The deepest legitimate answer (a reference key
// holding a path whose key is again a reference) stays well under 30 levels.
inline constexpr std::size_t MAX_XML_DEPTH = 64;

// CIM-XML: elements in one document. A uint8 array of MAX_RESPONSE_BODY bytes of XML has about
// 6 million VALUE elements; this cap is above that.
inline constexpr std::size_t MAX_XML_ELEMENTS = 8 * 1024 * 1024;

// CIM-XML: what decoding one document may allocate for the objects it builds (instances,
// properties, names, strings, array items), in bytes per byte of its text, plus DECODE_BASE_BYTES.
// The text is read as it streams, so nothing else grows with it. Each object is charged what it
// holds (a property about 210 bytes, a string 32 plus its text past 15 bytes, a uint8 item 1): the
// densest real answers take well under 4 per byte (30,000 small properties in one instance about
// 3.5, an array of empty strings about 2), a uint8 array 1/16; text made to cost more is refused
// once its objects outgrow the bound.
inline constexpr std::size_t MAX_DECODE_BYTES_PER_BODY_BYTE = 8;
inline constexpr std::size_t DECODE_BASE_BYTES = 256 * 1024;

// Listener over TLS: the certificate chain a sender may present in its handshake. A sender's own
// certificate, or one with its CA's, is a few KiB.
inline constexpr std::size_t MAX_TLS_CLIENT_CERTIFICATE_BYTES = 64 * 1024;

// Listener: connections served at once. When a further one arrives, the connection that has waited
// longest for a request is closed to make room; when none is waiting, the one whose request has
// been read the longest (a good sender's request is read within milliseconds, a slow sender's goes
// on); when every one is being answered, the new one is closed at once. Idle peers and slow senders
// therefore cannot keep senders out.
inline constexpr std::size_t MAX_LISTENER_CONNECTIONS = 64;
// Listener: seconds a new connection has for the headers of its first request, and a request
// from its first byte to the end of its body. A minute, as web servers commonly allow: on a lossy
// network TCP resends a lost segment after 0.2 to 3 s and doubles the wait each time, so a good
// sender's first segment can arrive many seconds late, and a shorter limit would close its
// connection with nothing answered. These limits are not what keeps slow or silent peers from
// holding the slots: at the cap a new connection takes the place of the one that waited longest
// (see MAX_LISTENER_CONNECTIONS).
inline constexpr unsigned LISTENER_FIRST_REQUEST_TIMEOUT_SECONDS = 60;
inline constexpr unsigned LISTENER_REQUEST_TIMEOUT_SECONDS = 60;
// Listener: seconds a kept-alive connection may stay silent between two requests, and the time
// for writing an answer.
inline constexpr unsigned LISTENER_IDLE_TIMEOUT_SECONDS = 30;
// Listener: the Retry-After of an indication answered as not delivered (its consumer could not take it):
// soon, since the console may be turning its alerts off and on.
inline constexpr unsigned LISTENER_RETRY_AFTER_SECONDS = 5;
// Listener: what it remembers of the alerts it handed on, to know a host's retry of one from a new
// alert (by sequence identifier): the last numbers of each context, the contexts a host used last
// (a host that restarts starts a new one), the hosts heard from last; and the longest context text
// it keeps (a longer one is not tracked). At most about 1 MiB in all.
inline constexpr std::size_t LISTENER_REPEAT_NUMBERS_PER_CONTEXT = 128;
inline constexpr std::size_t LISTENER_REPEAT_CONTEXTS_PER_SENDER = 4;
inline constexpr std::size_t LISTENER_REPEAT_SENDERS = 64;
inline constexpr std::size_t MAX_LISTENER_SEQUENCE_CONTEXT_BYTES = 256;

// SLP: attributes kept of one server, and of all the servers of one lookup. Each attribute counts
// its text plus SLP_ATTRIBUTE_COST_BYTES (what holding one costs besides its text), so that many
// tiny attributes are bounded as well as a few long ones. A server's attributes are kept in order
// while they fit; past the lookup's cap, later servers keep none. A real server advertises a few
// hundred bytes; one hostile responder can otherwise make a lookup hold gigabytes.
inline constexpr std::size_t MAX_SLP_ATTRIBUTE_BYTES_PER_SERVER = 32 * 1024;
inline constexpr std::size_t MAX_SLP_ATTRIBUTE_BYTES_PER_LOOKUP = 4 * 1024 * 1024;
inline constexpr std::size_t SLP_ATTRIBUTE_COST_BYTES = 32;

// SLP: servers (service URLs) one lookup keeps, from every responder together; further URLs are
// ignored, a bound on what a crowd of responders can make a lookup hold.
inline constexpr std::size_t MAX_SLP_SERVERS = 4096;
// SLP: URLs one lookup takes from one responder (by address) other than a configured directory
// agent. A service agent lists the few services of its own host; a directory agent that answers
// the multicast lists every server registered with it, and a thousand is above a large site's
// count. A quarter of MAX_SLP_SERVERS, so one responder cannot take every place of a lookup.
inline constexpr std::size_t MAX_SLP_URLS_PER_RESPONDER = 1024;

// SLP: what a lookup sends to a responder because of what the responder answered (an attribute
// request for each URL it listed, their retransmissions, a reply fetched again over TCP). A reply's
// source address is not authenticated, so a forged reply could otherwise turn the console into an
// amplifier aimed at that address: one datagram listing thousands of URLs used to bring thousands
// of requests, each sent up to seven times. These requests may total SLP_REQUEST_BYTES_PER_REPLY_BYTE
// times the bytes of the replies received from that address (three, as RFC 9000 section 8.1 allows
// a server towards an address it has not yet validated), plus an unearned allowance of
// SLP_UNEARNED_REQUEST_BYTES_PER_RESPONDER so that a small host whose answers are lost still gets
// its attribute request's whole retransmission schedule (seven sends of about 70 bytes against the
// 3 x 67 bytes its one-URL reply earns). The allowances of all responders together stay within
// SLP_UNEARNED_REQUEST_BYTES_PER_LOOKUP, so that replies forged from many addresses cannot add up
// either. A responder that answers earns more as its replies come in. One datagram of D bytes
// therefore brings at most 3 D + 512 bytes (a full 1400-byte one 3.4 times its size) and a whole
// lookup at most three times what it received plus 64 KiB. Configured directory agents are asked
// as configured and are not counted.
inline constexpr std::size_t SLP_REQUEST_BYTES_PER_REPLY_BYTE = 3;
inline constexpr std::size_t SLP_UNEARNED_REQUEST_BYTES_PER_RESPONDER = 512;
inline constexpr std::size_t SLP_UNEARNED_REQUEST_BYTES_PER_LOOKUP = 64 * 1024;
// SLP: what a reply fetched again over TCP counts besides its request: the segments of a TCP
// connection (handshake, acknowledgements, close: five of 52 to 60 bytes), or the SYN the system
// sends three times within a fetch's wait when nothing answers.
inline constexpr std::size_t SLP_TCP_FETCH_COST_BYTES = 256;
// SLP: replies one lookup fetches over TCP at once (each holds a socket); a reply cut short while
// as many are under way is treated as lost, and its request is sent again on its schedule.
inline constexpr std::size_t MAX_SLP_TCP_FETCHES = 16;

}  // namespace cim
