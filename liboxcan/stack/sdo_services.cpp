/*
 * Builds the SDO services of one interface in a fixed order: a logger, the client, the server
 * container, then the connection handler that needs both, and only then fills the interface's
 * service slots.
 */
#include "liboxcan/stack/sdo_services.h"

SdoServices installSdoServices(CanInterface& canInterface, unsigned char channels, unsigned int bufferSize)
{
    SdoServices services;
    services.logger = std::make_shared<SdoLogger>();
    services.client = std::make_shared<CanClient>(canInterface);
    services.servers = std::make_shared<CanServerContainer>(canInterface, channels, bufferSize);
    services.connections = std::make_shared<MpdoAdressHandler>(canInterface, services.client, services.servers);
    // Both sides get the same logger, so its per-node block stream flags see client and server
    // frames alike.
    services.client->setSdoLogger(services.logger);
    services.servers->setSdoLogger(services.logger);
    canInterface.setService(CanInterface::Service::Client, services.client);
    canInterface.setService(CanInterface::Service::ServerContainer, services.servers);
    canInterface.setService(CanInterface::Service::MpdoAdressHandler, services.connections);
    return services;
}
