/*
 * Keeps the table of messages controllers write into object 0x57E2/1 and sends actions on them
 * back to the controllers. write checks the frame, copies the record and hands it to
 * updateMeldung, which adds, replaces or removes by key, and then publishes the change.
 * meldungButtonAction maps the action flag to a code and starts actionCoroutine, whose task is
 * kept in m_actions until it stops running. The coroutine takes the client's CAN lock, checks that
 * the message is still in the table and sends the action value to the node as a 2-byte SDO
 * download.
 */
#include "liboxcan/service/k5_meldungen.h"

#include "liboxcan/service/sdo_buffer_callback.h"
#include "liboxcan/stack/can_client.h"
#include "liboxcan/stack/can_interface.h"
#include "liboxio/runtime/semaphore_cb_await.h"

#include <algorithm>
#include <cstring>

K5Meldungen::K5Meldungen(CanInterface& core, CanClient* client) : m_core(&core), m_client(client) {}

K5Meldungen::~K5Meldungen()
{
    m_actions.clear();
}

unsigned int K5Meldungen::write(unsigned char* data, unsigned int len)
{
    // The frame must be exactly one marker byte plus one record, so 89 bytes for an 88-byte
    // record, and it must start with 99; 0 reports that nothing was written.
    if (data == nullptr || len != OBJECT_SIZE || data[0] != m_recordMarker) {
        return 0;
    }
    CanMeldungStruct record;
    std::memcpy(&record, data + 1, RECORD_SIZE);
    updateMeldung(record);
    // Published after every accepted write, removals with status 0 included.
    m_core->ipc()->publishMeldungChange(&record);
    return OBJECT_SIZE;
}

void K5Meldungen::updateMeldung(CanMeldungStruct& record)
{
    auto known = std::find_if(m_messages.begin(), m_messages.end(),
        [&record](const CanMeldungStruct& message) { return message.key == record.key; });
    // A known key is updated or erased; a status 0 for an unknown key is ignored. Keys stay unique
    // because a record is appended only when none matches.
    if (known != m_messages.end()) {
        if (record.status != 0) {
            *known = record;
        } else {
            m_messages.erase(known);
        }
    } else if (record.status != 0) {
        m_messages.push_back(record);
    }
}

unsigned int K5Meldungen::getCanMeldungStructs(std::vector<CanMeldungStruct>* out) const
{
    if (out == nullptr) {
        return 0;
    }
    *out = m_messages;
    return static_cast<unsigned int>(m_messages.size());
}

bool K5Meldungen::getCanMeldungStructs(CanMeldungStruct* out, unsigned int key) const
{
    // Key 0 is rejected before the search.
    if (out == nullptr || key == 0) {
        return false;
    }
    for (const CanMeldungStruct& message : m_messages) {
        if (message.key == key) {
            *out = message;
            return true;
        }
    }
    return false;
}

void K5Meldungen::meldungButtonAction(unsigned char node, unsigned int id, MeldungActionStatus action,
    std::function<void(bool)> done)
{
    unsigned int code = 0;
    // ACTION_1 gives code 0, ACTION_2 code 1, ACTION_4 code 2; the code is ORed into the
    // transfer's first argument.
    switch (static_cast<unsigned int>(action)) {
    case MELDUNG_ACTION_1:
        code = 0;
        break;
    case MELDUNG_ACTION_2:
        code = 1;
        break;
    case MELDUNG_ACTION_4:
        code = 2;
        break;
    default:
        // Not one single flag: nothing is sent, and the caller must not take it for done.
        if (done) {
            done(false);
        }
        return;
    }
    // Finished tasks are dropped before the new one is added.
    m_actions.remove_if([](const CanTask& task) { return !task.running(); });
    m_actions.push_back(actionCoroutine(node, id, code, std::move(done)));
}

CanTask K5Meldungen::actionCoroutine(unsigned char node, unsigned int id, unsigned int code,
    std::function<void(bool)> done)
{
    // done is a coroutine parameter that lives in the frame, so this reference stays valid across
    // the suspensions below.
    auto tell = [&done](bool result) {
        if (done) {
            done(result);
        }
    };
    CanClient* client = m_client;
    if (client == nullptr) {
        tell(false);
        co_return;
    }
    co_await oxio::SemaphoreCbAwait(client->canlock(), 0);
    // The message is looked up only once the lock is held. Key example: node 5 and id 0x000123
    // give 0x05000123; bits of id above 24 are dropped.
    const unsigned int key = (static_cast<unsigned int>(node) << 24) | (id & 0xFFFFFF);
    CanMeldungStruct message;
    if (!getCanMeldungStructs(&message, key)) {
        client->canlock().release();
        tell(false);
        co_return;
    }
    // The action value goes little-endian: 304 is 0x0130, giving bytes 0x30 and 0x01.
    auto callback = std::make_shared<SdoBufferCallback>(2);
    callback->buffer[0] = static_cast<unsigned char>(m_actionValue & 0xFF);
    callback->buffer[1] = static_cast<unsigned char>(m_actionValue >> 8);
    // For id 0x000120 and code 2 the first argument is 0x000122.
    client->createSdoTransfer((id & 0xFFFFFF) | code, node, SDO_PROTOCOL_DOWNLOAD, callback, callback->buffer.data(),
        2, {});
    co_await callback->wait();
    // done is told true only when the transfer ended in SDO_FINISHED.
    tell(callback->getCallbackInfo().state == SDO_FINISHED);
}
