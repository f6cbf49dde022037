// The receiving end of indications: CIMListener calls consumeIndication on its own threads,
// possibly several at once. An exception thrown by a consumer becomes an error answer to the sender.
#pragma once

#include "cim/model/CIMInstance.h"
#include "cim/model/OperationContext.h"

namespace cim {

class CIMIndicationConsumer {
public:
    virtual ~CIMIndicationConsumer() = default;
    // url: the request target the indication was posted to (for example "/test").
    virtual void consumeIndication(const OperationContext& context, const String& url,
                                   const CIMInstance& indicationInstance) = 0;
};

}  // namespace cim
