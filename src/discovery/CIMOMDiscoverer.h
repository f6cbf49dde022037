// SPDX-License-Identifier: Apache-2.0
// CIMOMDiscoverer: finds the CIM servers that advertise the vendor's registered profile, and
// reads from one server's SLP attributes its namespaces and whether it is reached over HTTPS.
// Every use builds a fresh discoverer, makes its calls and drops it; it is not shared between
// threads. discoverCIMOM makes one full SLP lookup; the getSLPAttributes calls of one discoverer
// for the server named by lookFor share one lookup for that server; nothing outlives the object.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cim/CIMServerDiscovery.h"

class CIMOMDiscoverer {
  public:
    CIMOMDiscoverer();

    // Replaces the list with the service URLs of the servers whose registered-profiles
    // attribute holds every further entry of `profiles`, in lookup order. A failure of the SLP
    // client is written to standard output; the URLs listed before it stay.
    void discoverCIMOM(std::vector<std::string>& cimomServerList);

    // Names the server that the getSLPAttributes calls that follow look for: its address and
    // port, and the host name by which SLP may list it instead (empty for none). A call for
    // "address:port" or "hostName:port" then reads from one lookup for that server, made by the
    // first such call and kept for the next; the lookup ends as soon as it settles which server
    // that is (cim::CIMServerDiscovery::lookupServer). Nothing is sent here.
    void lookFor(const std::string& address, const std::string& hostName, unsigned port);

    // `url` is "address:port". 0: the server was found; the outputs the attributes gave are
    // set (the others keep the caller's values). -1: not found, or the lookup or the attribute
    // scan failed (written to standard output; outputs set before the failure stay set).
    // Without lookFor, or for another url, the call makes a lookup for that server alone.
    short getSLPAttributes(std::string& url, std::string& qorNameSpace, std::string& interopNameSpace,
                           bool& useSSL);

    // The first entry marks the registered-profiles attribute; every further one must also be
    // in it.
    std::vector<std::string> profiles;
    std::string cimomProfile;

  private:
    // The servers of the lookup for `url`: the kept one when lookFor named it, else a new one.
    // Throws cim::Exception when the lookup fails (a failed lookup is not kept).
    const cim::Array<cim::CIMServerDescription>& serversFor(const std::string& url);

    std::string _addressUrl;
    std::string _nameUrl;
    std::optional<cim::Array<cim::CIMServerDescription>> _found;
    cim::Array<cim::CIMServerDescription> _other;
};

// The scans behind the two operations, over a lookup's result, so that they run without the
// network.

// Appends the URL of every server once for each of its attributes that holds profiles[0] and
// every further entry of `profiles` (case-sensitive substring tests).
void appendQualifyingServers(const cim::Array<cim::CIMServerDescription>& servers,
                             const std::vector<std::string>& profiles,
                             std::vector<std::string>& cimomServerList);

// Selects the first server with a URL-template attribute whose URL names exactly the host and
// port of `url` ("address:port"; host without regard to case; cim::urlTemplateNames) and reads
// its namespaces and scheme; 0 when found, -1 (outputs unchanged) when not.
// Throws cim::IndexOutOfBoundsException when a namespace token stands so near the start of its
// attribute that the characters before it, which the token rules read, are not there.
short readServerAttributes(const cim::Array<cim::CIMServerDescription>& servers, const std::string& url,
                           std::string& qorNameSpace, std::string& interopNameSpace, bool& useSSL);
