/*
 * Keeps the retained list of bus nodes and the designations read from the nodes. Node events, the
 * load request and the daily timer each mark nodes in m_pendingNodes and call
 * startReadDesignation. That call starts the coroutine readDesignation unless it is already
 * running. The coroutine drains the pending set batch by batch, reads each node's designation by
 * SDO upload, and republishes the list after each batch. publishCanNodes snapshots the core's node
 * table and serializes it, together with the stored designations, through serializeNodeInfo.
 */
#include "liboxcan/service/node_info_handler.h"

#include "liboxcan/service/mqtt_cb.h"
#include "liboxcan/service/sdo_buffer_callback.h"
#include "liboxcan/stack/can_client.h"
#include "liboxcan/stack/can_interface.h"
#include "liboxcan/stack/utf16.h"
#include "liboxio/marshal/marshaller_can.h"
#include "liboxio/marshal/marshaller_misc.h"
#include "liboxio/runtime/epoll.h"
#include "liboxio/runtime/log.h"
#include "liboxio/runtime/semaphore_cb_await.h"

#include <set>

using oxio::Log;

NodeInfoHandler::~NodeInfoHandler()
{
    // Stopping here as well means a handler destroyed without stop() still ends the coroutine
    // before the subscription and the timer it refers to.
    stop();
}

void NodeInfoHandler::stop()
{
    // The reader's frame goes before the subscription and the time-out it may refer to.
    m_reader.reset();
    m_subLoad.reset();
    m_daily.reset();
}

bool NodeInfoHandler::setup(MqttCb& binding)
{
    // Every later call reaches the core and the retained documents through the binding, and
    // publishCanNodes answers false while it is null.
    m_binding = &binding;
    m_subLoad = binding.mqtt()->subscribeCb(MarshallerCan::TOPICSTR_NODE_LOAD_DESIGNATION,
        [this](const char* topic, const char* payload, unsigned len) { subNodesLoadDesignation(topic, payload, len); },
        0);
    // The timer fires once after DAILY_MS (86400000 ms, 24 h); dailyRefresh rearms it, which makes
    // the refresh repeat.
    m_daily = Timeout::createTimeoutCb(DAILY_MS, [this] { dailyRefresh(); }, *Epoll::getDefaultHandle());
    // The node table is published as it stands, before any designation is known.
    publishCanNodes();
    return true;
}

bool NodeInfoHandler::designationLoadSupportedFor(oxio::DeviceCode code)
{
    const auto value = static_cast<uint32_t>(code);
    // Only device codes 135 through 146, 164 and 165 qualify; any other code, for example 147, is
    // never read.
    return (value >= 135 && value <= 146) || value == 164 || value == 165;
}

void NodeInfoHandler::handleCanNodeEvent(const CanNodeInfoEvent* events, unsigned int count)
{
    if (events == nullptr) {
        return;
    }
    for (unsigned int i = 0; i < count; ++i) {
        const CanNodeInfoEvent& event = events[i];
        // Timed-out events are skipped, and so are node numbers of 63 or more, because the bitset
        // holds nodes 0 to 62.
        if (event.timeout || event.node >= NODE_COUNT) {
            continue;
        }
        // Any event drops the node's old designation, so a changed node is listed without one
        // until a new read succeeds.
        m_designations.erase(event.node);
        if (event.state == DEVICE_CAN_STATE_OPERATIONAL &&
            designationLoadSupportedFor(oxio::deviceCodeFromInteger(event.deviceId))) {
            // Only operational nodes of a supported device are queued; other events are merely
            // republished.
            m_pendingNodes.set(event.node);
        }
    }
    // The read is started for the queued nodes, and the list is published at once without the
    // dropped designations; the reader publishes again after its batch.
    startReadDesignation();
    publishCanNodes();
}

void NodeInfoHandler::subNodesLoadDesignation(const char*, const char* payload, unsigned int len)
{
    bool load = false;
    // A payload that does not parse as a boolean is logged and ignored; false parses but does
    // nothing.
    if (!MarshallerMisc::parseBoolean(payload, len, load)) {
        Log::printOxSystemLog(3, "node_info: error parsing nodes-load-designation request\n");
        return;
    }
    if (load) {
        // set() with no argument marks all 63 bits, node 0 included, but readDesignation starts at
        // node 1, so node 0 is never read.
        m_pendingNodes.set();
        startReadDesignation();
    }
}

void NodeInfoHandler::dailyRefresh()
{
    m_pendingNodes.set();
    startReadDesignation();
    // The timer is gone after stop(); otherwise it is rearmed for the next day.
    if (m_daily) {
        m_daily->rearm(DAILY_MS);
    }
}

void NodeInfoHandler::startReadDesignation()
{
    // Only one reader runs at a time. Nodes marked while it runs are picked up by its while loop,
    // which checks m_pendingNodes again after each batch.
    if (m_pendingNodes.none() || m_reader.running()) {
        return;
    }
    m_reader = readDesignation();
}

std::string NodeInfoHandler::decodeDesignation(const unsigned char* data, unsigned int len)
{
    std::u16string text;
    // Reading starts at byte 2, past the type word, and stops at a zero unit or when fewer than
    // two bytes remain. For example, len 7 reads bytes 2-3 and 4-5 and drops byte 6.
    for (unsigned int i = 2; data != nullptr && i + 1 < len; i += 2) {
        // Units are little-endian: bytes 0x41, 0x00 give 'A'.
        const auto unit = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (unit == 0) {
            break;
        }
        text.push_back(unit);
    }
    return oxcan::utf16ToUtf8(text);
}

CanTask NodeInfoHandler::readDesignation()
{
    CanInterface* core = m_binding != nullptr ? m_binding->canIf() : nullptr;
    CanClient* client =
        core != nullptr ? dynamic_cast<CanClient*>(core->service(CanInterface::Service::Client).get()) : nullptr;
    // Without a core, or without a client service of type CanClient, the task ends at once and
    // m_pendingNodes stays set for a later start.
    if (core == nullptr || client == nullptr) {
        co_return;
    }
    while (m_pendingNodes.any()) {
        // The pending set is copied as one batch and then cleared, so nodes marked during the
        // awaits below form the next batch.
        const std::bitset<NODE_COUNT> nodes = m_pendingNodes;
        m_pendingNodes.reset();
        std::map<unsigned int, std::string> fresh;
        for (unsigned int node = 1; node < NODE_COUNT; ++node) {
            const CanNodeInfo* info = core->getCanNodeInfo(static_cast<unsigned char>(node));
            // Each node is checked again against the core's current table, because its state may
            // have changed since it was queued.
            if (!nodes.test(node) || info == nullptr || info->state != DEVICE_CAN_STATE_OPERATIONAL ||
                info->hasTimeout() || !designationLoadSupportedFor(oxio::deviceCodeFromInteger(info->deviceId))) {
                continue;
            }
            // The callback owns the buffer and is shared with the client, so the buffer lives
            // until the transfer ends, even if this coroutine is destroyed first.
            auto callback = std::make_shared<SdoBufferCallback>(DESIGNATION_BUFFER);
            // The reader waits on the client's lock before each transfer, so its transfers do not
            // overlap those of other holders of that lock.
            co_await oxio::SemaphoreCbAwait(client->canlock(), 0);
            client->createSdoTransfer(CanObjectDictionary::address(DESIGNATION_INDEX, DESIGNATION_SUBINDEX),
                static_cast<unsigned char>(node), SDO_PROTOCOL_UPLOAD, callback, callback->buffer.data(),
                DESIGNATION_BUFFER, {});
            co_await callback->wait();
            SdoCallbackInfo result = callback->getCallbackInfo();
            if (result.state == SDO_FINISHED) {
                // result.done is clamped to the 68-byte buffer before decoding.
                fresh[node] = decodeDesignation(callback->buffer.data(), std::min(result.done, DESIGNATION_BUFFER));
            } else {
                info = core->getCanNodeInfo(static_cast<unsigned char>(node));
                Log::printOxSystemLog(4,
                    "node_info: failed to load CAN designation from node:%u, device:%hhu, timeout:%hu, "
                    "transfer-state:%u\n",
                    node, info->deviceId, info->remainingTime, static_cast<unsigned>(result.state));
            }
        }
        // Successful reads replace the stored text only after the whole batch. A node whose read
        // failed keeps whatever it had, for example its text from the previous daily refresh.
        for (auto& [node, designation] : fresh) {
            m_designations[node] = std::move(designation);
        }
        // The list is published once per batch, not once per node.
        publishCanNodes();
    }
}

bool NodeInfoHandler::publishCanNodes()
{
    CanInterface* core = m_binding != nullptr ? m_binding->canIf() : nullptr;
    if (core == nullptr || m_binding->retained() == nullptr) {
        return false;
    }
    // The table is copied whole, nodes 0 through 62, so serialization works on one snapshot.
    CanNodeInfo table[NODE_COUNT];
    for (unsigned int node = 0; node < NODE_COUNT; ++node) {
        table[node] = *core->getCanNodeInfo(static_cast<unsigned char>(node));
    }
    std::string document;
    if (!serializeNodeInfo(table, NODE_COUNT, document)) {
        return false;
    }
    // The list goes through the retained documents, so it is sent again after a reconnection.
    const int rc = m_binding->retained()->publish(MarshallerCan::TOPICSTR_NODE_ACTIVITY, document);
    if (rc != 0) {
        Log::printOxSystemLog(3, "node_info: error publishing node info change (%i)\n", rc);
        return false;
    }
    return true;
}

bool NodeInfoHandler::serializeNodeInfo(const CanNodeInfo* table, unsigned int count, std::string& out) const
{
    if (table == nullptr || count == 0) {
        return false;
    }
    // The set orders the entries and drops duplicates according to CanNodeActivity's own ordering.
    std::set<CanNodeActivity> nodes;
    for (unsigned int i = 0; i < count; ++i) {
        const CanNodeInfo& info = table[i];
        // Nodes in the unknown state are left out of the list.
        if (info.state == DEVICE_CAN_STATE_UNKNOWN) {
            continue;
        }
        CanNodeActivity activity;
        activity.nodeNr = static_cast<uint16_t>(i);
        const oxio::DeviceCode code = oxio::deviceCodeFromInteger(info.deviceId);
        activity.deviceType = static_cast<uint16_t>(code);
        activity.deviceName = oxio::deviceCodeToString(code);
        auto designation = m_designations.find(i);
        if (designation != m_designations.end()) {
            activity.deviceDesignation = designation->second;
        }
        if (info.state == DEVICE_CAN_STATE_OPERATIONAL) {
            // An operational node with remainingTime 0 is reported as timed out; every other known
            // state is reported as pre-operational.
            activity.status = info.remainingTime == 0 ? CAN_NODE_ACTIVITY_TIMEOUT : CAN_NODE_ACTIVITY_ACTIVE;
        } else {
            activity.status = CAN_NODE_ACTIVITY_PRE_OPERATIONAL;
        }
        nodes.insert(std::move(activity));
    }
    return MarshallerCan::serializeNodeActivity(nodes, out);
}
