#pragma once

#include "liboxcan/stack/can_client.h"
#include "liboxcan/stack/can_interface.h"
#include "liboxcan/stack/can_server_container.h"
#include "liboxcan/stack/mpdo_adress_handler.h"
#include "liboxcan/stack/sdo_logger.h"

#include <memory>

// The three SDO services of an interface, created together and sharing one SdoLogger.
struct SdoServices {
    std::shared_ptr<CanClient> client;
    std::shared_ptr<CanServerContainer> servers;
    std::shared_ptr<MpdoAdressHandler> connections;
    std::shared_ptr<SdoLogger> logger;
};

// Creates the client channel, the server container (`channels` channels of `bufferSize`
// bytes each) and the connection handler, and puts them into the interface's slots.
SdoServices installSdoServices(CanInterface& canInterface,
    unsigned char channels = CanServerContainer::DEFAULT_CHANNELS,
    unsigned int bufferSize = CanServerContainer::DEFAULT_BUFFER_SIZE);
