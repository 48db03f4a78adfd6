#pragma once

#include "liboxcan/stack/can_object.h"

// An object over a fixed block of memory held elsewhere; reads and writes copy whole
// blocks (a write may be shorter than the block, a read needs room for all of it).
class CanRefObject : public ICanObject {
public:
    CanRefObject() = default;
    CanRefObject(void* pointer, unsigned int size) : m_pointer(pointer), m_size(size) {}

    unsigned int write(unsigned char* data, unsigned int len) override;
    unsigned int read(unsigned char* data, unsigned int len) override;
    unsigned int getObjectMemSize() override { return m_size; }
    unsigned int getObjectDataSize() override { return m_size; }

private:
    void* m_pointer = nullptr;
    unsigned int m_size = 0;
};
