#pragma once

#include "liboxcan/service/feature.h"
#include "liboxcan/service/log_task.h"
#include "liboxio/marshal/marshaller_can.h"
#include "liboxio/mqtt/mqtt_subscription.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

// The log read-out over MQTT (the GWX2 gateway): a request on "can/log/read" names nodes;
// the CAN core's CanLogHandler reads them, each node's header is published retained on
// "can/log/header/<node>" when its checksum changed, and the values answer the request.
class LogdataK5 : public Feature {
public:
    LogdataK5() = default;

    bool setup(MqttCb& binding) override;
    void subCbLogRead(const char* topic, const char* payload, unsigned int len, const char* responseTopic);
    void readLogdataResp(const std::vector<NodeLogData>& results, const std::string& responseTopic);
    static LogdataEntryStatus convertToLogdataEntryStatus(CanLogStatus status);

    const std::map<unsigned int, uint32_t>& publishedHeaders() const { return m_publishedHeaders; }

private:
    void answer(const std::string& responseTopic, const Logdata& logdata);

    MqttCb* m_binding = nullptr;
    std::unique_ptr<MqttSubRespCb> m_subRead;
    std::map<unsigned int, uint32_t> m_publishedHeaders;
};
