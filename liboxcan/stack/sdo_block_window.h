#pragma once

#include "liboxcan/stack/sdo_block_frame.h"

#include <bit>
#include <cstdint>

// The sequence numbers 1 to 64 a block receiver has seen in the current block. Segments may
// arrive with gaps; a confirmation names only those received without one.
class SdoBlockWindow {
public:
    void clear() { m_bits = 0; }
    // `sequence` 1 to 64; anything else is ignored (callers refuse it before).
    void mark(unsigned int sequence)
    {
        if (sequence >= 1 && sequence <= SdoBlockFrame::BLOCK_SIZE) {
            m_bits |= uint64_t{1} << (sequence - 1);
        }
    }
    // Sequence numbers received without a gap from 1, at most `limit`.
    unsigned int ackseq(unsigned int limit) const
    {
        auto run = static_cast<unsigned int>(std::countr_one(m_bits));
        return run < limit ? run : limit;
    }
    bool complete(unsigned int upTo) const { return ackseq(upTo) == upTo; }
    uint64_t bits() const { return m_bits; }

private:
    uint64_t m_bits = 0;
};
