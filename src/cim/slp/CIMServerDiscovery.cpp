#include "cim/CIMServerDiscovery.h"

#include "cim/slp/SlpUserAgent.h"

namespace cim {

CIMServerDiscovery::CIMServerDiscovery() = default;
CIMServerDiscovery::~CIMServerDiscovery() = default;

Array<CIMServerDescription> CIMServerDiscovery::lookup(const SLPClientOptions* options) {
    SlpUserAgent agent(options ? *options : loadSLPConfiguration());
    return agent.lookup();
}

}  // namespace cim
