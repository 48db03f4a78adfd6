#pragma once

// The CAN service as the CAN daemon builds it, without the driver: the facade's services
// (SDO client, servers and connections, PDO I/O, log read-out, heartbeat, time) and default
// objects, the MQTT binding on a broker-less client, and the features of both device
// variants at once (firmware and function data over CAN, log read-out, CoE inputs, node
// information, controller messages). Received frames and ticks are handed in by the
// harness; sent frames are read whole and counted.
//
// Two things differ from the daemon: the function-data package object (0x4FF5/1) keeps its
// write side only, since reading it runs the shell, and the SDO server buffers are small,
// so that the fuzzer reaches their ends.

#include "fuzz/support/fuzz_env.h"
#include "fuzz/support/fuzz_mqtt.h"
#include "liboxcan/service/can_log_handler.h"
#include "liboxcan/service/feature.h"
#include "liboxcan/service/functiondata_k5.h"
#include "liboxcan/service/galvori.h"
#include "liboxcan/service/k5_meldungen.h"
#include "liboxcan/service/mqtt_cb.h"
#include "liboxcan/stack/can_cb_obj.h"
#include "liboxcan/stack/can_interface.h"
#include "liboxcan/stack/can_ref_object.h"
#include "liboxcan/stack/pdo_io.h"
#include "liboxcan/stack/sdo_services.h"
#include "liboxcan/stack/wide_string_ref_obj.h"

#include <cstdint>
#include <list>
#include <memory>
#include <string>

namespace oxfuzz {

// The binding, reading its configuration file from memory.
class RigBinding : public MqttCb {
public:
    std::string configuration;
    std::string readConfigurationFile() override { return configuration; }
};

class CanServiceRig : public CanInterface {
public:
    static constexpr unsigned int SDO_BUFFER = 2048;

    explicit CanServiceRig(std::shared_ptr<RigBinding> binding)
        : CanInterface(binding), m_binding(std::move(binding))
    {
        clearCanServiceFiles();
        client = new FuzzMqtt("busgated");
        m_binding->mqtt(client);
        sdo = installSdoServices(*this, Galvori::SDO_SERVER_CHANNELS, SDO_BUFFER);
        Pdo_IO::install(*this);
        CanLogHandler::install(*this, sdo.client);
        CanSettings& settings = settingsRef();
        objectDictionary().addObject(Galvori::OBJ_DEVICE_CODE, std::make_unique<CanRefObject>(&settings.deviceCode, 1));
        objectDictionary().addObject(Galvori::OBJ_DESIGNATION,
            std::make_unique<WideStringRefObj>(settings.designation, Galvori::DESIGNATION_MAX_CHARS));
        objectDictionary().addObject(CanObjectDictionary::address(K5Meldungen::INDEX, K5Meldungen::SUBINDEX),
            std::make_unique<K5Meldungen>(*this, sdo.client.get()));
    }

    ~CanServiceRig() override
    {
        m_otherFeatures.clear();
        releaseCallback();
        delServices();
        sdo = SdoServices{};
        m_binding.reset();
    }

    // Sets the service up as device `code` (164 or 165) and adds the other variant's features.
    bool start(oxio::DeviceCode code)
    {
        if (!setup(CanSettings(code))) {
            return false;
        }
        const auto other = static_cast<oxio::DeviceCode>(static_cast<uint32_t>(code) == 164 ? 165 : 164);
        if (!Feature::setupDefaultFeatureList(*m_binding, m_otherFeatures, other)) {
            return false;
        }
        keepPackageObjectWriteOnly();
        return true;
    }

    int sendCanMsg(can_msg* msg) override
    {
        volatile uint32_t sink = msg->msg_id ^ msg->data_a ^ msg->data_b ^ msg->frame;
        (void)sink;
        if (Digest& digest = Digest::instance(); digest.enabled()) {
            const uint32_t frame[] = {msg->msg_id, msg->data_a, msg->data_b, static_cast<uint32_t>(msg->frame)};
            digest.add(frame, sizeof(frame));
        }
        ++sent;
        return sendFails ? -1 : 16;
    }
    int driver_setCanBaudRate(CanBusRate) override { return 0; }

    RigBinding& binding() { return *m_binding; }

    FuzzMqtt* client = nullptr; // owned by the binding
    SdoServices sdo;
    unsigned long sent = 0;
    bool sendFails = false;

private:
    void keepPackageObjectWriteOnly()
    {
        FunctiondataK5* functiondata = nullptr;
        auto find = [&functiondata](const std::list<std::unique_ptr<Feature>>& features) {
            for (const auto& feature : features) {
                if (auto* candidate = dynamic_cast<FunctiondataK5*>(feature.get())) {
                    functiondata = candidate;
                }
            }
        };
        find(m_binding->featureList());
        find(m_otherFeatures);
        if (functiondata == nullptr) {
            return;
        }
        const unsigned int address = CanObjectDictionary::address(FunctiondataK5::INDEX, 1);
        objectDictionary().removeObject(address);
        objectDictionary().addObject(address,
            std::make_unique<CanCbObj>(nullptr, [functiondata](char* buffer, unsigned int size) {
                return functiondata->canRecvFunctiondata(buffer, size);
            }));
    }

    std::shared_ptr<RigBinding> m_binding;
    std::list<std::unique_ptr<Feature>> m_otherFeatures;
};

} // namespace oxfuzz
