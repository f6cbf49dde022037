// The context handed to an indication consumer with each indication. It carries nothing yet;
// it exists so that consumers keep one signature as the listener learns more about senders.
#pragma once

namespace cim {

class OperationContext {};

}  // namespace cim
