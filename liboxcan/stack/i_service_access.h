#pragma once

#include "liboxcan/stack/can_msg.h"
#include "liboxcan/stack/can_object.h"
#include "liboxcan/stack/can_settings.h"

// What an SDO transfer needs from the channel that carries it: a way to send, the
// interface settings (bus rate, own node number) and the object dictionary.
class IServiceAccess {
public:
    virtual ~IServiceAccess() = default;
    virtual int handleSendMsg(can_msg* msg) = 0;
    virtual CanSettings getCanSettings() = 0;
    virtual ICanObject* getCanObject(unsigned long address) = 0;
};
