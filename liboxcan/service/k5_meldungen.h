#pragma once

#include "liboxcan/service/can_meldung_struct.h"
#include "liboxcan/service/can_task.h"
#include "liboxcan/stack/can_object.h"

#include <functional>
#include <list>
#include <vector>

class CanClient;
class CanInterface;

// The table of the messages the controllers report: object 0x57E2/1 of the gateway's
// dictionary, written by a controller with a marker byte (99) and one 88-byte record. A
// record with a new key is added, one with a known key replaces it, and one with status 0
// removes it. An action on a message goes back to its controller as an SDO download; the
// controller then reports the message's new state by writing it again. CAN thread only.
class K5Meldungen : public ICanObject {
public:
    static constexpr unsigned int INDEX = 0x57E2;
    static constexpr unsigned int SUBINDEX = 1;
    static constexpr unsigned int RECORD_SIZE = sizeof(CanMeldungStruct);
    static constexpr unsigned int OBJECT_SIZE = RECORD_SIZE + 1;

    // `client` sends the actions; it belongs to the same core's services, which are taken
    // down before the dictionary holding this object, so it is not owned here.
    K5Meldungen(CanInterface& core, CanClient* client);
    ~K5Meldungen() override;

    unsigned int write(unsigned char* data, unsigned int len) override;
    // Written only.
    unsigned int read(unsigned char*, unsigned int) override { return 0; }
    unsigned int getObjectMemSize() override { return OBJECT_SIZE; }
    unsigned int getObjectDataSize() override { return 0; }

    void updateMeldung(CanMeldungStruct& record);
    unsigned int getCanMeldungStructs(std::vector<CanMeldungStruct>* out) const;
    bool getCanMeldungStructs(CanMeldungStruct* out, unsigned int key) const;

    // Sends `action` (exactly one flag) for the message (node << 24) | id to its node;
    // `done` is told whether the node took it. An action value with no or several flags
    // is answered false at once without CAN traffic.
    void meldungButtonAction(unsigned char node, unsigned int id, MeldungActionStatus action,
        std::function<void(bool)> done);

    uint16_t actionValue() const { return m_actionValue; }

private:
    CanTask actionCoroutine(unsigned char node, unsigned int id, unsigned int code, std::function<void(bool)> done);

    CanInterface* m_core;
    CanClient* m_client;
    std::vector<CanMeldungStruct> m_messages;
    uint16_t m_actionValue = 304;
    uint8_t m_recordMarker = 99;
    std::list<CanTask> m_actions;
};
