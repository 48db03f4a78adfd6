/*
 * Connects a test node to the virtual bus over a UNIX SOCK_SEQPACKET socket and converts between
 * can_msg and the 16-byte Linux can_frame. receive() polls for one frame within a timeout.
 * expectFrame() and collectFrames() call receive() repeatedly against a steady_clock deadline: the
 * first stops at the first frame a CanFramePattern matches, the second gathers every frame. Until
 * connect() succeeds, send() fails and the receiving methods return nothing.
 */
#include "tools/vcan/vcan_node.h"

#include <cerrno>
#include <cstring>
#include <iomanip>
#include <linux/can.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
can_msg toMsg(const can_frame& frame)
{
    // All 8 data bytes are copied whatever the length, and every received frame is marked as
    // controller 1.
    can_msg msg(frame.len, frame.can_id, 0, 0);
    for (unsigned int i = 0; i < 8; ++i) {
        msg.setByte(i, frame.data[i]);
    }
    msg.setController(1);
    return msg;
}
} // namespace

bool CanFramePattern::matches(const can_msg& msg) const
{
    // Unset parts are skipped, so withId(0x123).byte(0, 0x05) matches any length with byte 0 equal
    // to 5.
    if (id && *id != msg.msg_id) {
        return false;
    }
    if (length && *length != msg.frame) {
        return false;
    }
    for (unsigned int i = 0; i < 8; ++i) {
        if (bytes[i] && *bytes[i] != msg.byte(i)) {
            return false;
        }
    }
    return true;
}

std::string CanFramePattern::describe() const
{
    std::ostringstream out;
    out << "id=";
    if (id) {
        // The stream is switched back to decimal so the length prints in decimal; for that pattern
        // the text is "id=0x123 len=* data=05" followed by seven "..".
        out << "0x" << std::hex << *id << std::dec;
    } else {
        out << "*";
    }
    out << " len=";
    if (length) {
        out << static_cast<int>(*length);
    } else {
        out << "*";
    }
    out << " data=";
    for (const auto& b : bytes) {
        if (b) {
            out << std::hex << std::setw(2) << std::setfill('0') << static_cast<int>(*b) << std::dec;
        } else {
            out << "..";
        }
    }
    return out.str();
}

VcanNode::~VcanNode()
{
    disconnect();
}

bool VcanNode::connect(const std::string& socketPath)
{
    // Connecting again closes any earlier socket first.
    disconnect();
    sockaddr_un addr{};
    // sun_path needs room for a terminating NUL, which the zeroed addr supplies after the copy.
    if (socketPath.size() >= sizeof(addr.sun_path)) {
        return false;
    }
    m_fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (m_fd < 0) {
        return false;
    }
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, socketPath.c_str(), socketPath.size());
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        disconnect();
        return false;
    }
    return true;
}

void VcanNode::disconnect()
{
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
    }
}

bool VcanNode::send(const can_msg& msg)
{
    can_frame frame{};
    frame.can_id = msg.msg_id;
    frame.len = msg.frame;
    for (unsigned int i = 0; i < 8; ++i) {
        frame.data[i] = msg.byte(i);
    }
    // MSG_NOSIGNAL turns a write to a vanished hub into a false result instead of SIGPIPE.
    return m_fd >= 0 && ::send(m_fd, &frame, sizeof(frame), MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof(frame));
}

std::optional<can_msg> VcanNode::receive(std::chrono::milliseconds timeout)
{
    if (m_fd < 0) {
        return std::nullopt;
    }
    pollfd pfd{m_fd, POLLIN, 0};
    int n = poll(&pfd, 1, static_cast<int>(timeout.count()));
    // A hang-up without readable data counts as nothing received.
    if (n <= 0 || (pfd.revents & POLLIN) == 0) {
        return std::nullopt;
    }
    can_frame frame{};
    // Poll already reported data, so this must not block; a message of another size is consumed
    // and dropped.
    if (recv(m_fd, &frame, sizeof(frame), MSG_DONTWAIT) != static_cast<ssize_t>(sizeof(frame))) {
        return std::nullopt;
    }
    return toMsg(frame);
}

VcanExpectation VcanNode::expectFrame(const CanFramePattern& pattern, std::chrono::milliseconds timeout)
{
    VcanExpectation result;
    std::ostringstream seen;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // With exactly 0 ms left, one non-waiting receive still runs.
        if (left.count() < 0) {
            break;
        }
        std::optional<can_msg> msg = receive(left);
        if (!msg) {
            // An empty result before the deadline retries with the time still left.
            if (std::chrono::steady_clock::now() >= deadline) {
                break;
            }
            continue;
        }
        if (pattern.matches(*msg)) {
            result.found = true;
            result.frame = *msg;
            return result;
        }
        seen << "\n  " << text(*msg);
    }
    // Unmatched frames appear one per line, or " none".
    result.message = "no frame matching " + pattern.describe() + " within " + std::to_string(timeout.count()) +
        " ms; frames seen:" + (seen.str().empty() ? std::string(" none") : seen.str());
    return result;
}

std::vector<can_msg> VcanNode::collectFrames(std::chrono::milliseconds window)
{
    std::vector<can_msg> frames;
    auto deadline = std::chrono::steady_clock::now() + window;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Unlike expectFrame, no read is attempted once 0 ms remain.
        if (left.count() <= 0) {
            return frames;
        }
        if (std::optional<can_msg> msg = receive(left)) {
            frames.push_back(*msg);
        }
    }
}

std::string VcanNode::text(const can_msg& msg)
{
    std::ostringstream out;
    out.fill('0');
    out << msg << " len " << static_cast<int>(msg.frame);
    return out.str();
}
