// SPDX-License-Identifier: Apache-2.0
// The receiving end of indications: CIMListener calls consumeIndication on its own threads,
// possibly several at once. An exception thrown by a consumer becomes an error answer to the sender:
// a CIMException with its own code and description (CIM_ERR_ACCESS_DENIED for a sender the consumer
// does not accept, say), any other exception as CIM_ERR_FAILED, both in a 200 answer; a
// ConsumerUnavailableException as HTTP 503 with Retry-After, so that the sender delivers it again.
#pragma once

#include "cim/model/CIMInstance.h"
#include "cim/model/OperationContext.h"

namespace cim {

class CIMIndicationConsumer {
public:
    virtual ~CIMIndicationConsumer() = default;
    // url: the request target the indication was posted to (for example "/test"); context names the
    // sender's address.
    virtual void consumeIndication(const OperationContext& context, const String& url,
                                   const CIMInstance& indicationInstance) = 0;
};

}  // namespace cim
