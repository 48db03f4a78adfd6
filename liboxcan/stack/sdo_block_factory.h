#pragma once

#include "liboxcan/stack/can_msg.h"
#include "liboxcan/stack/i_service_access.h"
#include "liboxcan/stack/sdo_client.h"
#include "liboxcan/stack/sdo_server.h"
#include "liboxcan/stack/sdo_transfer_state.h"

#include <memory>

// The block transfers' entries into the two channel factories: the client's for protocols
// 3 (block download) and 4 (block upload), created without reconnect on time-out, and the
// server's for requests with command specifier 6 (block download) and 5 (block upload).
// Null for anything else.
std::unique_ptr<SdoClient> sdoBlockClientFactory(IServiceAccess& access, SdoProtocol protocol, unsigned long address,
    unsigned long canId, unsigned char* data, unsigned int len);
std::unique_ptr<SdoServer> sdoBlockServerFactory(IServiceAccess& access, const can_msg& request, unsigned long canId,
    unsigned char* buffer, unsigned int size);
