#pragma once

#include "liboxcan/service/feature.h"

#include <string>
#include <vector>

// Firmware over CAN (the RVK gateway): a device writes an image into object 0x4FF5/6 and
// the trigger word into 0x4FF5/7; the image is left in "/tmp/can_firmware.bin"
// (OX_CAN_FIRMWARE_FILE or the constructor) and the update daemon is asked to install it
// with a manual update request on "system/update/manual".
class FirmwareUpdate : public Feature {
public:
    static constexpr unsigned int INDEX = 0x4FF5;
    static constexpr const char* TMP_FWFILE = "/tmp/can_firmware.bin";
    static constexpr const char* ENV_FWFILE = "OX_CAN_FIRMWARE_FILE";
    static constexpr unsigned int MAX_IMAGE_SIZE = 4096;

    explicit FirmwareUpdate(std::string imagePath = {});

    bool setup(MqttCb& binding) override;
    unsigned int canRecvFirmware(char* buffer, unsigned int size);
    unsigned int canRecvPwCrc(char* buffer, unsigned int size);
    bool startFirmwareUpdate(std::vector<char>& image);

    const std::vector<char>& firmware() const { return m_firmware; }
    const std::string& imagePath() const { return m_imagePath; }

private:
    MqttCb* m_binding = nullptr;
    std::vector<char> m_firmware;
    std::string m_imagePath;
};
