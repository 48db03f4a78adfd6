#include "liboxcan/stack/can_msg.h"

#include <iomanip>
#include <ostream>

namespace {
// The payload word with its first byte in the most significant position, so that the
// bytes print in frame order.
uint32_t inFrameOrder(uint32_t word)
{
    return __builtin_bswap32(word);
}
} // namespace

std::ostream& operator<<(std::ostream& out, const can_msg& msg)
{
    std::ios_base::fmtflags flags = out.flags();
    out << " 0x" << std::hex << std::setw(3) << msg.msg_id << ' ' << std::setw(8) << inFrameOrder(msg.data_a)
        << ' ' << std::setw(8) << inFrameOrder(msg.data_b);
    out.flags(flags);
    return out;
}
