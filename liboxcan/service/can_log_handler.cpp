/*
 * Reads the log memory of CAN nodes. readLoggingData() takes a list of nodes and starts a
 * coroutine that filters them and sends each a freeze command. After a wait, it uploads a
 * checksum, a header and the data over SDO, one node at a time. Per-node tasks in m_tasks outlive
 * a run, so a header whose checksum is unchanged is not uploaded again. Statuses are written into
 * the caller's list, done runs when the coroutine ends, and only one run is active at a time.
 */
#include "liboxcan/service/can_log_handler.h"

#include "liboxcan/service/sdo_buffer_callback.h"
#include "liboxcan/stack/can_client.h"
#include "liboxcan/stack/can_interface.h"
#include "liboxio/runtime/log.h"
#include "liboxio/runtime/semaphore_cb_await.h"
#include "liboxio/runtime/time_await.h"
#include "liboxio/runtime/timer_fd.h"

#include <algorithm>
#include <cstring>

using oxio::Log;

CanLogHandler::CanLogHandler(CanInterface& core, std::shared_ptr<CanClient> client)
    : CanService(core), m_core(&core), m_client(std::move(client))
{
}

CanLogHandler::~CanLogHandler()
{
    // The coroutines are destroyed first, while the members they use still exist.
    m_runs.clear();
}

std::shared_ptr<CanLogHandler> CanLogHandler::install(CanInterface& core, std::shared_ptr<CanClient> client)
{
    auto handler = std::make_shared<CanLogHandler>(core, std::move(client));
    // The core keeps a shared reference, and of() finds the handler through it again.
    core.setService(CanInterface::Service::LogHandler, handler);
    return handler;
}

CanLogHandler* CanLogHandler::of(CanInterface& core)
{
    // nullptr when no service is registered or it is of another type.
    return dynamic_cast<CanLogHandler*>(core.service(CanInterface::Service::LogHandler).get());
}

bool CanLogHandler::checkDeviceLogSupport(oxio::DeviceCode code)
{
    const auto value = static_cast<uint32_t>(code);
    // Supported codes are 135 to 137 and 139 to 146; 138 is not among them.
    return (value >= 135 && value <= 137) || (value >= 139 && value <= 146);
}

can_msg CanLogHandler::buildFreezeCommand(unsigned char own, unsigned char target)
{
    // Destination-address form: bit 7 of byte 0 marks the node number that follows.
    const uint32_t dataA = static_cast<uint32_t>(0x80 | (target & 0x7F)) | (LOG_INDEX << 8) | (1u << 24);
    // E.g. own node 1 and target 5: byte 0 is 0x85, LOG_INDEX sits from bit 8, 1 sits at bit 24,
    // and the second argument becomes 0x481.
    return can_msg(8, 0x480 + (own & 0x7F), dataA, 1);
}

bool CanLogHandler::readLoggingData(std::vector<NodeLogData>& request, const std::function<void()>& done)
{
    // A call during an active run is refused, as are an empty list and a missing callback. The
    // list is kept by pointer, so the caller must keep it alive until done runs.
    if (m_running || request.empty() || !done) {
        return false;
    }
    m_request = &request;
    m_done = done;
    m_running = true;
    // Finished coroutines are dropped before the new one is added, so the list does not grow with
    // each run.
    m_runs.remove_if([](const CanTask& run) { return !run.running(); });
    m_runs.push_back(loggingCoroutine());
    return true;
}

CanLogHandler::Candidates CanLogHandler::createLoggingCandidates()
{
    Candidates candidates;
    for (NodeLogData& entry : *m_request) {
        // A task per node number is created on first use and reused later, keeping the cached
        // header and its checksum; duplicate nodes in one request share a task.
        LogTask& task = m_tasks[entry.node];
        task.node = entry.node;
        candidates.emplace_back(&task, &entry);
    }
    return candidates;
}

void CanLogHandler::checkLoggingSelection(Candidates& candidates)
{
    for (auto it = candidates.begin(); it != candidates.end();) {
        auto [task, entry] = *it;
        CanLogStatus status = CAN_LOG_DONE;
        // Node numbers outside 1 to 62 are refused without asking the core.
        if (entry->node < 1 || entry->node > 62) {
            status = CAN_LOG_NODE_RANGE;
        } else {
            const CanNodeInfo* info = m_core->getCanNodeInfo(static_cast<unsigned char>(entry->node));
            // With no remaining time, a device id of zero gives CAN_LOG_UNKNOWN_NODE and any other
            // id CAN_LOG_NOT_PRESENT.
            if (info->remainingTime == 0) {
                status = info->deviceId == 0 ? CAN_LOG_UNKNOWN_NODE : CAN_LOG_NOT_PRESENT;
            } else if (!checkDeviceLogSupport(oxio::deviceCodeFromInteger(info->deviceId))) {
                status = CAN_LOG_UNSUPPORTED;
            }
        }
        // Refused entries get their status in both the request and the task and leave the
        // candidate list.
        if (status != CAN_LOG_DONE) {
            entry->status = status;
            task->result = status;
            it = candidates.erase(it);
        } else {
            ++it;
        }
    }
}

void CanLogHandler::sendMpdoSaveCriteria(Candidates& candidates)
{
    const auto own = static_cast<unsigned char>(m_core->getCanSettings().nodeNumber);
    for (auto it = candidates.begin(); it != candidates.end();) {
        auto [task, entry] = *it;
        can_msg freeze = buildFreezeCommand(own, static_cast<unsigned char>(entry->node));
        // A negative send result counts as failure; only nodes that got the freeze stay
        // candidates.
        if (m_core->sendCanMsg(&freeze) >= 0) {
            entry->status = CAN_LOG_REQUESTED;
            task->result = CAN_LOG_REQUESTED;
            ++it;
        } else {
            entry->status = CAN_LOG_FREEZE_FAILED;
            task->result = CAN_LOG_FREEZE_FAILED;
            it = candidates.erase(it);
        }
    }
}

namespace {

// One upload of the log objects into a buffer of the callback's own.
struct Upload {
    std::shared_ptr<SdoBufferCallback> callback;
    SdoCallbackInfo result;
};

} // namespace

CanTask CanLogHandler::loggingCoroutine()
{
    m_candidates = createLoggingCandidates();
    checkLoggingSelection(m_candidates);
    sendMpdoSaveCriteria(m_candidates);
    CanClient* client = m_client.get();
    if (!m_candidates.empty() && client != nullptr) {
        // The wait runs only when some node got the freeze command and a client exists.
        co_await TimeAwait(FREEZE_WAIT_MS, *TimerFd::getDefHighPrecTimer());
    }
    for (auto it = m_candidates.begin(); client != nullptr && it != m_candidates.end();) {
        auto [task, entry] = *it;
        const auto node = static_cast<unsigned char>(entry->node);

        auto checksum = std::make_shared<SdoBufferCallback>(4);
        // Each SDO transfer first waits on the client's CAN lock.
        co_await oxio::SemaphoreCbAwait(client->canlock(), 0);
        client->createSdoTransfer(CanObjectDictionary::address(LOG_INDEX, 2), node, SDO_PROTOCOL_UPLOAD, checksum,
            checksum->buffer.data(), 4, {});
        co_await checksum->wait();
        SdoCallbackInfo result = checksum->getCallbackInfo();
        // A failed upload drops the node; its entry keeps the CAN_LOG_REQUESTED status set when
        // the freeze went out.
        if (result.state != SDO_FINISHED) {
            Log::printOxSystemLog(3, "error read header crc (%i)\n", static_cast<int>(result.state));
            it = m_candidates.erase(it);
            continue;
        }
        Log::printOxSystemLog(7, "read header crc finished successfully\n");
        uint32_t crc = 0;
        // The four bytes are copied in host byte order and compared with the checksum saved at the
        // last header upload.
        std::memcpy(&crc, checksum->buffer.data(), 4);

        // A headerLen of zero means no header is cached yet, so the first run for a node always
        // uploads it.
        if (crc != task->headerChecksum || task->headerLen == 0) {
            Log::printOxSystemLog(5, "header crc and saved crc do not match, read header\n");
            auto header = std::make_shared<SdoBufferCallback>(LogTask::HEADER_SIZE);
            co_await oxio::SemaphoreCbAwait(client->canlock(), 0);
            client->createSdoTransfer(CanObjectDictionary::address(LOG_INDEX, 3), node, SDO_PROTOCOL_BLOCK_UPLOAD,
                header, header->buffer.data(), LogTask::HEADER_SIZE, {});
            co_await header->wait();
            result = header->getCallbackInfo();
            if (result.state != SDO_FINISHED) {
                Log::printOxSystemLog(3, "error read logging header failed (%i)\n", static_cast<int>(result.state));
                it = m_candidates.erase(it);
                continue;
            }
            // result.done is capped at the buffer size, so the copy never exceeds HEADER_SIZE; the
            // checksum is saved only once the header has arrived.
            task->headerLen = std::min<uint32_t>(result.done, LogTask::HEADER_SIZE);
            std::memcpy(task->header, header->buffer.data(), task->headerLen);
            task->headerChecksum = crc;
        }

        auto data = std::make_shared<SdoBufferCallback>(LogTask::DATA_SIZE);
        co_await oxio::SemaphoreCbAwait(client->canlock(), 0);
        client->createSdoTransfer(CanObjectDictionary::address(LOG_INDEX, 4), node, SDO_PROTOCOL_BLOCK_UPLOAD, data,
            data->buffer.data(), LogTask::DATA_SIZE, {});
        co_await data->wait();
        result = data->getCallbackInfo();
        if (result.state != SDO_FINISHED) {
            Log::printOxSystemLog(3, "error read logging data failed (%i)\n", static_cast<int>(result.state));
            it = m_candidates.erase(it);
            continue;
        }
        // Capped the same way at DATA_SIZE before copying.
        task->dataLen = std::min<uint32_t>(result.done, LogTask::DATA_SIZE);
        std::memcpy(task->data, data->buffer.data(), task->dataLen);
        task->result = CAN_LOG_DONE;
        entry->status = CAN_LOG_DONE;
        ++it;
    }
    // Only candidates still in the list reach here: done, or still requested when there is no
    // client.
    processLoggingData(m_candidates);
    finishLoggingCoroutine();
}

void CanLogHandler::processLoggingData(Candidates& candidates)
{
    // Values are copied only for nodes whose upload finished.
    for (auto [task, entry] : candidates) {
        if (task->result != CAN_LOG_DONE) {
            continue;
        }
        entry->headerChecksum = task->headerChecksum;
        entry->values = task->values();
    }
}

void CanLogHandler::finishLoggingCoroutine()
{
    Log::printOxSystemLog(7, "finished reading logggin data\n");
    m_candidates.clear();
    m_request = nullptr;
    m_running = false;
    // done may start the next run: hand it over before calling it.
    std::function<void()> done = std::move(m_done);
    m_done = nullptr;
    if (done) {
        done();
    }
}
