/*
 * Turns a block-transfer request into the matching channel object. The client side chooses by the
 * caller's protocol and the server side by the command specifier of the frame that opened the
 * transfer; anything else gives null.
 */
#include "liboxcan/stack/sdo_block_factory.h"

#include "liboxcan/stack/sdo_block_download_client.h"
#include "liboxcan/stack/sdo_block_download_server.h"
#include "liboxcan/stack/sdo_block_upload_client.h"
#include "liboxcan/stack/sdo_block_upload_server.h"
#include "liboxcan/stack/sdo_frame.h"

std::unique_ptr<SdoClient> sdoBlockClientFactory(IServiceAccess& access, SdoProtocol protocol, unsigned long address,
    unsigned long canId, unsigned char* data, unsigned int len)
{
    // The object address is narrowed to the unsigned int that the channels keep as multiplexer.
    auto multiplexer = static_cast<unsigned int>(address);
    switch (protocol) {
    case SDO_PROTOCOL_BLOCK_DOWNLOAD:
        // A download reads the caller's data, so a null pointer is refused unless there is nothing
        // to send; an upload is passed its buffer as given, null or not.
        if (data == nullptr && len != 0) {
            return nullptr;
        }
        return std::make_unique<SdoBlockDownloadClient>(access, data, len, canId, multiplexer, false);
    case SDO_PROTOCOL_BLOCK_UPLOAD:
        return std::make_unique<SdoBlockUploadClient>(access, data, len, canId, multiplexer, false);
    default:
        return nullptr;
    }
}

std::unique_ptr<SdoServer> sdoBlockServerFactory(IServiceAccess& access, const can_msg& request, unsigned long canId,
    unsigned char* buffer, unsigned int size)
{
    unsigned int multiplexer = SdoFrame::multiplexer(request);
    switch (SdoFrame::specifier(request)) {
    case SdoFrame::BLOCK_DOWNLOAD:
        return std::make_unique<SdoBlockDownloadServer>(access, buffer, size, canId, multiplexer);
    case SdoFrame::BLOCK_UPLOAD:
        return std::make_unique<SdoBlockUploadServer>(access, buffer, size, canId, multiplexer);
    default:
        return nullptr;
    }
}
