#pragma once

#include <cstdint>
#include <iosfwd>

// One classic CAN frame as the stack builds and parses it. Payload byte k lives in bits
// 8k..8k+7 of data_a (k < 4) or of data_b (k >= 4).
struct can_msg {
    uint8_t frame = 0;      // data length code, 0 to 8
    uint8_t controller = 0; // 1 for frames received from the bus, 0 for frames built here
    uint8_t reserved[2] = {0, 0};
    uint32_t msg_id = 0;    // identifier as the socket layer carries it, flag bits included
    uint32_t data_a = 0;    // bytes 0 to 3
    uint32_t data_b = 0;    // bytes 4 to 7

    can_msg() = default;
    can_msg(unsigned char frameLength, unsigned int msgId, unsigned int dataA, unsigned int dataB)
        : frame(frameLength), msg_id(msgId), data_a(dataA), data_b(dataB)
    {
    }
    can_msg(const can_msg&) = default;
    can_msg& operator=(const can_msg&) = default;

    void setFrame(unsigned char value) { frame = value; }
    void setController(unsigned char value) { controller = value; }
    void setMsgID(unsigned int value) { msg_id = value; }
    void setDataA(unsigned int value) { data_a = value; }
    void setDataB(unsigned int value) { data_b = value; }

    unsigned char get_Frame() const { return frame; }
    unsigned char get_Controller() const { return controller; }
    unsigned int get_MsgID() const { return msg_id; }
    unsigned int get_DataA() const { return data_a; }
    unsigned int get_DataB() const { return data_b; }

    // Payload byte `index` (0 to 7).
    uint8_t byte(unsigned int index) const
    {
        uint32_t word = index < 4 ? data_a : data_b;
        return static_cast<uint8_t>(word >> (8 * (index % 4)));
    }
    void setByte(unsigned int index, uint8_t value)
    {
        uint32_t& word = index < 4 ? data_a : data_b;
        unsigned int shift = 8 * (index % 4);
        word = (word & ~(0xFFu << shift)) | (static_cast<uint32_t>(value) << shift);
    }
};

// Text form used by every log line of the stack: " 0x" identifier (3 digits), then the
// payload bytes 0-3 and 4-7 as two groups of 8 hex digits, byte 0 and byte 4 first.
// Padding uses the stream's fill character; the stream's other format flags are kept.
std::ostream& operator<<(std::ostream& out, const can_msg& msg);
