/*
 * Serves log read requests that arrive over MQTT. setup subscribes to the read topic. subCbLogRead
 * checks each request and hands the named nodes to the CAN core's log handler. readLogdataResp
 * runs when that read completes: it publishes each finished node's header as a retained document
 * only when its checksum differs from the one last published, clears the header of nodes whose
 * read did not finish, and then answers on the request's response topic with every node's status
 * and values. m_publishedHeaders carries the published checksums from one read to the next, and
 * every reply goes out non-retained through answer.
 */
#include "liboxcan/service/logdata_k5.h"

#include "liboxcan/service/can_log_handler.h"
#include "liboxcan/service/mqtt_cb.h"
#include "liboxcan/stack/can_interface.h"
#include "liboxio/runtime/log.h"

using oxio::Log;

// Keeps the binding for all later publishes and subscribes with a callback that also receives the
// response topic; the subscription lasts as long as m_subRead, and the result is always true.
bool LogdataK5::setup(MqttCb& binding)
{
    m_binding = &binding;
    m_subRead = binding.mqtt()->subscribeCb<MqttSubRespCb>(MarshallerCan::TOPICSTR_LOG_READ,
        [this](const char* topic, const char* payload, unsigned len, const char* responseTopic) {
            subCbLogRead(topic, payload, len, responseTopic);
        },
        0);
    return true;
}

// Maps the raw CAN log status to an entry status in pairs (2 and 3, 4 and 5, 6 and 7 each share a
// result); 1, and any value past 7, fall to the internal error case, e.g. 5 yields
// LOGDATA_ENTRY_NODE_INACTIVE.
LogdataEntryStatus LogdataK5::convertToLogdataEntryStatus(CanLogStatus status)
{
    switch (static_cast<uint32_t>(status)) {
    case 0:
        return LOGDATA_ENTRY_OK;
    case 2:
    case 3:
        return LOGDATA_ENTRY_INVALID_DEVICE;
    case 4:
    case 5:
        return LOGDATA_ENTRY_NODE_INACTIVE;
    case 6:
    case 7:
        return LOGDATA_ENTRY_CAN_ERROR;
    default:
        return LOGDATA_ENTRY_INTERNAL_ERROR;
    }
}

// Publishes non-retained on the caller's response topic; when serialization fails nothing is sent,
// so the requester gets no reply at all.
void LogdataK5::answer(const std::string& responseTopic, const Logdata& logdata)
{
    std::string document;
    if (!MarshallerCan::serializeLogdata(logdata, document)) {
        Log::printOxSystemLog(3, "error failed to serialize logdata\n");
        return;
    }
    if (m_binding->mqtt()->publish(nullptr, responseTopic.c_str(), static_cast<int>(document.size()), document.data(),
            0, false) != 0) {
        Log::printOxSystemLog(3, "error failed to publish logdata\n");
    }
}

// Requests without a response topic are dropped silently, since no answer could be delivered;
// parse failures and empty node lists are answered with LOGDATA_INVALID straight away.
void LogdataK5::subCbLogRead(const char*, const char* payload, unsigned int len, const char* responseTopic)
{
    if (responseTopic == nullptr) {
        return;
    }
    if (m_binding == nullptr) {
        Log::printOxSystemLog(3, "error logdata mqtt handle invalid!\n");
        return;
    }
    // Copied into a string so the completion lambda below can hold its own copy of the topic.
    const std::string response = responseTopic;
    DataRequest request;
    if (!MarshallerCan::parseDataRequest(payload, len, request)) {
        Log::printOxSystemLog(3, "error parsing logdata read request\n");
        Logdata invalid;
        invalid.status = LOGDATA_INVALID;
        answer(response, invalid);
        return;
    }
    if (request.nodes.empty()) {
        // A request that names no node cannot start a read. "busy" would invite the caller
        // to ask again, which never helps; the request itself is what is wrong.
        Log::printOxSystemLog(3, "error logdata read request names no node\n");
        Logdata invalid;
        invalid.status = LOGDATA_INVALID;
        answer(response, invalid);
        return;
    }
    CanInterface* core = m_binding->canIf();
    CanLogHandler* handler = core != nullptr ? CanLogHandler::of(*core) : nullptr;
    // Shared ownership keeps the vector alive for the completion lambda, which reads the same
    // vector that is handed to the handler.
    auto results = std::make_shared<std::vector<NodeLogData>>();
    for (unsigned node : request.nodes) {
        // Each entry starts from its node number cast to uint16_t, so only the low 16 bits of the
        // requested number are kept.
        results->emplace_back(static_cast<uint16_t>(node));
    }
    // A missing core or handler, or a read the handler refuses to start, is answered as
    // LOGDATA_BUSY at once; on success the answer comes later from readLogdataResp.
    if (handler == nullptr ||
        !handler->readLoggingData(*results, [this, results, response] { readLogdataResp(*results, response); })) {
        Logdata busy;
        busy.status = LOGDATA_BUSY;
        answer(response, busy);
    }
}

// Without a retained set this returns before anything is sent, not even the answer to the request.
void LogdataK5::readLogdataResp(const std::vector<NodeLogData>& results, const std::string& responseTopic)
{
    if (m_binding->retained() == nullptr) {
        return;
    }
    // Retained through the binding's set: a broker that comes back gets the headers again.
    oxio::RetainedDocuments& headers = *m_binding->retained();
    CanInterface* core = m_binding->canIf();
    for (const NodeLogData& entry : results) {
        const std::string topic = MarshallerCan::TOPICSTR_LOG_HEADER + std::to_string(entry.node);
        // A node whose read did not reach CAN_LOG_DONE has its retained header cleared and its
        // remembered checksum dropped, so its next good read publishes the header afresh.
        if (entry.status != CAN_LOG_DONE) {
            if (headers.clear(topic) != 0) {
                Log::printOxSystemLog(3, "error failed to clear logheader node: %hu\n", entry.node);
            }
            m_publishedHeaders.erase(entry.node);
            continue;
        }
        // Skips nodes whose header with this same checksum was already published.
        auto published = m_publishedHeaders.find(entry.node);
        if (published != m_publishedHeaders.end() && published->second == entry.headerChecksum) {
            continue;
        }
        Logheader header;
        header.checksum = entry.headerChecksum;
        // The device id is filled only for node numbers below NODE_COUNT; other nodes keep the
        // header's default.
        if (core != nullptr && entry.node < CanInterface::NODE_COUNT) {
            header.deviceID = core->getCanNodeInfo(static_cast<unsigned char>(entry.node))->deviceId;
        }
        for (const K5LogValue& value : entry.values) {
            LogheaderValue described;
            described.designation = value.descriptionToString();
            described.unit = static_cast<uint32_t>(value.value.unit);
            // Indices below 256 are analog; 256 and above are digital, rebased to zero, e.g. index
            // 260 becomes digital index 4.
            if (value.index < 256) {
                described.index = value.index;
                header.analog.push_back(std::move(described));
            } else {
                described.index = value.index - 256;
                header.digital.push_back(std::move(described));
            }
        }
        std::string document;
        if (!MarshallerCan::serializeLogheader(header, document)) {
            Log::printOxSystemLog(3, "error failed to serialize logheader node: %hu\n", entry.node);
            continue;
        }
        if (headers.publish(topic, document) != 0) {
            Log::printOxSystemLog(3, "error failed to publish logheader node: %hu\n", entry.node);
            continue;
        }
        // Recorded only after a successful publish, so a failed serialize or publish is tried
        // again on the next read.
        m_publishedHeaders[entry.node] = entry.headerChecksum;
    }

    // The overall status is OK even when nodes failed: each requested node gets an entry, and a
    // failure travels in that entry's own status.
    Logdata logdata;
    logdata.status = LOGDATA_OK;
    for (const NodeLogData& entry : results) {
        LogdataEntry out;
        out.node = entry.node;
        out.status = convertToLogdataEntryStatus(entry.status);
        out.headerChecksum = entry.headerChecksum;
        // Values keep their order and are split by the same 256 boundary as the header, but only
        // the value itself is carried, not its index.
        for (const K5LogValue& value : entry.values) {
            (value.index < 256 ? out.analog : out.digital).push_back(value.value);
        }
        logdata.data.push_back(std::move(out));
    }
    answer(responseTopic, logdata);
}
