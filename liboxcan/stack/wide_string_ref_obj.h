#pragma once

#include "liboxcan/stack/can_object.h"

#include <cstdint>
#include <string>

// A UTF-8 text held elsewhere, exchanged on the bus as PRE_DATA (16-bit little-endian),
// the text in UTF-16 little-endian and a 16-bit NUL.
class WideStringRefObj : public ICanObject {
public:
    static constexpr uint16_t PRE_DATA = 31;

    WideStringRefObj(std::string& text, unsigned int maxChars) : m_text(text), m_maxChars(maxChars) {}

    unsigned int write(unsigned char* data, unsigned int len) override;
    unsigned int read(unsigned char* data, unsigned int len) override;
    unsigned int getObjectMemSize() override { return (m_maxChars + 1) * 2; }
    unsigned int getObjectDataSize() override { return static_cast<unsigned int>(m_text.size() + 1) * 2; }

private:
    std::string& m_text;
    unsigned int m_maxChars;
};
