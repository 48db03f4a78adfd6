#pragma once

#include <array>
#include <cstdio>
#include <string>

// The value topics of one kind of channel, written once: a value is published for every
// received change, and formatting its topic each time would cost more than the payload.
// Channel numbers outside 1..COUNT are formatted on each call into the caller's buffer.
template <unsigned int COUNT>
class CanValueTopics {
public:
    static constexpr size_t TOPIC_SIZE = 48;

    explicit CanValueTopics(const char* format) : m_format(format)
    {
        for (unsigned int n = 1; n <= COUNT; ++n) {
            std::snprintf(m_topics[n - 1].data(), TOPIC_SIZE, format, n);
        }
    }

    const char* topic(unsigned int channel, std::array<char, TOPIC_SIZE>& scratch) const
    {
        if (channel >= 1 && channel <= COUNT) {
            return m_topics[channel - 1].data();
        }
        std::snprintf(scratch.data(), TOPIC_SIZE, m_format, channel);
        return scratch.data();
    }

private:
    const char* m_format;
    std::array<std::array<char, TOPIC_SIZE>, COUNT> m_topics{};
};
