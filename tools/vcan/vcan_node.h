#pragma once

#include "liboxcan/stack/can_msg.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What an expected frame must look like; unset parts match anything.
struct CanFramePattern {
    std::optional<uint32_t> id;
    std::optional<uint8_t> length;
    std::array<std::optional<uint8_t>, 8> bytes{};

    static CanFramePattern withId(uint32_t identifier)
    {
        CanFramePattern pattern;
        pattern.id = identifier;
        return pattern;
    }
    CanFramePattern& len(uint8_t value)
    {
        length = value;
        return *this;
    }
    CanFramePattern& byte(unsigned int index, uint8_t value)
    {
        bytes.at(index) = value;
        return *this;
    }
    bool matches(const can_msg& msg) const;
    std::string describe() const;
};

// The outcome of waiting for a frame: the frame when found, otherwise a message that
// names the pattern and every frame seen meanwhile in its text form.
struct VcanExpectation {
    bool found = false;
    can_msg frame;
    std::string message;
    explicit operator bool() const { return found; }
};

// A simulated node on a VcanHub bus, used from one thread.
class VcanNode {
public:
    VcanNode() = default;
    ~VcanNode();
    VcanNode(const VcanNode&) = delete;
    VcanNode& operator=(const VcanNode&) = delete;

    bool connect(const std::string& socketPath);
    void disconnect();
    bool isConnected() const { return m_fd >= 0; }

    bool send(const can_msg& msg);
    // Waits up to `timeout` for a frame that matches; frames that do not match are
    // consumed and listed in the failure message.
    VcanExpectation expectFrame(const CanFramePattern& pattern, std::chrono::milliseconds timeout);
    // Every frame that arrives within `window`.
    std::vector<can_msg> collectFrames(std::chrono::milliseconds window);

    // The next frame, waiting up to `timeout` for it; nothing on time-out or when the hub
    // is gone.
    std::optional<can_msg> receive(std::chrono::milliseconds timeout);

    static std::string text(const can_msg& msg);

private:

    int m_fd = -1;
};
