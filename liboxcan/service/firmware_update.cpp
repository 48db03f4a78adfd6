#include "liboxcan/service/firmware_update.h"

#include "liboxcan/service/mqtt_cb.h"
#include "liboxcan/service/tmp_file_writer.h"
#include "liboxcan/stack/can_cb_obj.h"
#include "liboxcan/stack/can_interface.h"
#include "liboxio/marshal/marshaller_system.h"
#include "liboxio/runtime/log.h"

using oxio::Log;

// An empty path falls back to oxcan::tmpfile::fromEnv with the environment variable name and the
// default file.
FirmwareUpdate::FirmwareUpdate(std::string imagePath)
    : m_imagePath(imagePath.empty() ? oxcan::tmpfile::fromEnv(ENV_FWFILE, TMP_FWFILE) : std::move(imagePath))
{
}

bool FirmwareUpdate::setup(MqttCb& binding)
{
    m_binding = &binding;
    CanInterface* core = binding.canIf();
    if (core == nullptr) {
        return true; // no dictionary to serve the objects from
    }
    // Both objects get only a write callback (the read slot is nullptr), so neither can be read.
    core->objectDictionary().addObject(CanObjectDictionary::address(INDEX, 6),
        std::make_unique<CanCbObj>(nullptr,
            [this](char* buffer, unsigned int size) { return canRecvFirmware(buffer, size); }));
    core->objectDictionary().addObject(CanObjectDictionary::address(INDEX, 7),
        std::make_unique<CanCbObj>(nullptr,
            [this](char* buffer, unsigned int size) { return canRecvPwCrc(buffer, size); }));
    return true;
}

unsigned int FirmwareUpdate::canRecvFirmware(char* buffer, unsigned int size)
{
    if (buffer == nullptr) {
        // With a null buffer the caller is asking for the capacity, which is 4096 bytes.
        return MAX_IMAGE_SIZE;
    }
    // An oversized image is refused with 0 and leaves any earlier buffered image untouched.
    if (size > MAX_IMAGE_SIZE) {
        return 0;
    }
    Log::printOxSystemLog(5, "firmware_update: recv firmware with size %u!\n", size);
    // This replaces any earlier image, so only the last accepted write is used by the trigger.
    m_firmware.assign(buffer, buffer + size);
    return size;
}

unsigned int FirmwareUpdate::canRecvPwCrc(char* buffer, unsigned int size)
{
    if (buffer == nullptr) {
        // The trigger's capacity is 4 bytes; its content is not examined.
        return 4;
    }
    // A trigger with no buffered image is refused.
    if (m_firmware.empty()) {
        return 0;
    }
    Log::printOxSystemLog(7, "firmware_update: recv pw crc with size: %u\n", size);
    const bool started = startFirmwareUpdate(m_firmware);
    // The buffer is cleared whether or not the request was published.
    m_firmware.clear();
    return started ? size : 0;
}

bool FirmwareUpdate::startFirmwareUpdate(std::vector<char>& image)
{
    if (image.empty() || m_binding == nullptr) {
        return false;
    }
    // The file is written before the request is published, so it is in place when the request
    // names it.
    if (!oxcan::tmpfile::writeReplacing(m_imagePath, image.data(), image.size())) {
        return false;
    }
    std::string request;
    if (!MarshallerSystem::serializeUpdateManualReq("file://" + m_imagePath, request)) {
        Log::printOxSystemLog(3, "failed to serialize manual update request\n");
        return false;
    }
    const int rc = m_binding->mqtt()->publish(nullptr, MarshallerSystem::TOPICSTR_UPDATE_MANUAL_REQ,
        static_cast<int>(request.size()), request.data(), 0, false);
    // A non-zero return from publish counts as failure; the written image file is left on disk.
    if (rc != 0) {
        Log::printOxSystemLog(3, "failed to publish firmware update request: %s\n",
            MarshallerSystem::TOPICSTR_UPDATE_MANUAL_REQ);
        return false;
    }
    Log::printOxSystemLog(5, "triggered RVK firmwareupdate via CAN\n");
    return true;
}
