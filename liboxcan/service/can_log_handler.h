#pragma once

#include "liboxcan/service/can_task.h"
#include "liboxcan/service/log_task.h"
#include "liboxcan/stack/can_service.h"
#include "liboxio/device/device_code.h"

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <utility>
#include <vector>

class CanClient;

// The log read-out of the CAN core: tells each requested node to freeze its logged values
// (an MPDO to 0x4FF4/1), waits 200 ms, then reads over SDO the header checksum (0x4FF4/2),
// the header when the checksum changed (0x4FF4/3, block upload) and the values (0x4FF4/4,
// block upload). One run at a time, as a coroutine on the CAN thread.
class CanLogHandler : public CanService {
public:
    static constexpr unsigned int LOG_INDEX = 0x4FF4;
    static constexpr unsigned int FREEZE_WAIT_MS = 200;
    using Candidates = std::list<std::pair<LogTask*, NodeLogData*>>;

    // `client` reads the nodes' logs (the core's client channel).
    CanLogHandler(CanInterface& core, std::shared_ptr<CanClient> client);
    ~CanLogHandler() override;
    // Creates the handler and puts it into the core's log-handler slot.
    static std::shared_ptr<CanLogHandler> install(CanInterface& core, std::shared_ptr<CanClient> client);
    static CanLogHandler* of(CanInterface& core);

    // Starts a run over `request` (which must live until `done` has been called); false when
    // a run is in progress, `request` is empty or `done` is empty.
    bool readLoggingData(std::vector<NodeLogData>& request, const std::function<void()>& done);
    bool running() const { return m_running; }

    static bool checkDeviceLogSupport(oxio::DeviceCode code);
    // The freeze command for `target` sent by node `own`.
    static can_msg buildFreezeCommand(unsigned char own, unsigned char target);

    Candidates createLoggingCandidates();
    void checkLoggingSelection(Candidates& candidates);
    void sendMpdoSaveCriteria(Candidates& candidates);
    void processLoggingData(Candidates& candidates);
    void finishLoggingCoroutine();

    void handleRecvCanMsg(can_msg*) override {}
    const std::map<unsigned int, LogTask>& tasks() const { return m_tasks; }

private:
    CanTask loggingCoroutine();

    CanInterface* m_core;
    std::shared_ptr<CanClient> m_client;
    // The run in progress, and finished runs whose frames are still to be freed (a run
    // that ends may start the next one from its own completion).
    std::list<CanTask> m_runs;
    bool m_running = false;
    std::map<unsigned int, LogTask> m_tasks;
    Candidates m_candidates;
    std::vector<NodeLogData>* m_request = nullptr;
    std::function<void()> m_done;
};
