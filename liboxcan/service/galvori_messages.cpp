// The facade's operations on the log read-out and the controller-message table.
#include "liboxcan/service/galvori.h"
#include "liboxcan/service/can_log_handler.h"
#include "liboxcan/service/k5_meldungen.h"
#include "liboxio/runtime/cond_var.h"

namespace {

// Finds the message table in the core's dictionary at its index and subindex; the dynamic_cast
// gives null when that address holds no object or one of another type, and every caller treats
// null as no table.
K5Meldungen* messageTable(CanInterface& core)
{
    return dynamic_cast<K5Meldungen*>(
        core.getCanObject(CanObjectDictionary::address(K5Meldungen::INDEX, K5Meldungen::SUBINDEX)));
}

} // namespace

int Galvori::readLoggingData(std::vector<NodeLogData>& list)
{
    // The caller's vector is captured by pointer, so the CAN-thread job fills that same list in
    // place; no completion callback is passed on.
    std::vector<NodeLogData>* request = &list;
    return postAndMaybeWait(
        [this, request](const std::function<void()>& finished) {
            CanLogHandler* handler = logHandler();
            // Without a handler, or when it declines the request, each entry is marked
            // CAN_LOG_REQUESTED and finished is still called, so the operation completes.
            if (handler == nullptr || !handler->readLoggingData(*request, finished)) {
                for (NodeLogData& entry : *request) {
                    entry.status = CAN_LOG_REQUESTED;
                }
                finished();
            }
        },
        {});
}

int Galvori::getActiveK5Messages(std::vector<CanMeldungStruct>* list, const std::function<void()>& done)
{
    // A null list posts nothing and returns 0.
    if (list == nullptr) {
        return 0;
    }
    return postAndMaybeWait(
        [this, list](const std::function<void()>& finished) {
            // With no table the list stays as it was, but finished is still called.
            if (K5Meldungen* table = messageTable(*this)) {
                table->getCanMeldungStructs(list);
            }
            finished();
        },
        done);
}

int Galvori::doK5MessageAction(unsigned char node, unsigned int id, MeldungActionStatus action,
    const std::function<void(bool)>& done)
{
    auto run = [this, node, id, action](const std::function<void(bool)>& report) {
        K5Meldungen* table = messageTable(*this);
        if (table == nullptr) {
            report(false);
            return;
        }
        table->meldungButtonAction(node, id, action, report);
    };
    // With a callback this returns at once; 1 means only that the job was posted, and the node's
    // answer goes to done.
    if (done) {
        return post([run, done] { run(done); }) ? 1 : 0;
    }
    // The outcome is shared, so both the posted job and this waiting thread keep it alive; 1 is
    // returned only when the action reported true.
    struct Outcome {
        std::shared_ptr<oxio::CondVar> finished = oxio::CondVar::createSharedCondVar();
        bool result = false;
    };
    auto outcome = std::make_shared<Outcome>();
    if (!post([run, outcome] {
            run([outcome](bool result) {
                outcome->result = result;
                outcome->finished->notify();
            });
        })) {
        // The job never runs when posting fails, so waiting would never end.
        return 0;
    }
    outcome->finished->wait();
    return outcome->result ? 1 : 0;
}
