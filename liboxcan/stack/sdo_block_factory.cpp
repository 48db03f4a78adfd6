#include "liboxcan/stack/sdo_block_factory.h"

std::unique_ptr<SdoClient> sdoBlockClientFactory(IServiceAccess& /*access*/, SdoProtocol /*protocol*/,
    unsigned long /*address*/, unsigned long /*canId*/, unsigned char* /*data*/, unsigned int /*len*/)
{
    return nullptr;
}

std::unique_ptr<SdoServer> sdoBlockServerFactory(IServiceAccess& /*access*/, const can_msg& /*request*/,
    unsigned long /*canId*/, unsigned char* /*buffer*/, unsigned int /*size*/)
{
    return nullptr;
}
