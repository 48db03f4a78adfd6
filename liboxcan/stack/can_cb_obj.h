#pragma once

#include "liboxcan/stack/can_object.h"

#include <functional>

// An object served by two callbacks. Called with a null buffer and length 0, a callback
// answers its size query (reader: bytes available, writer: most bytes accepted).
class CanCbObj : public ICanObject {
public:
    using Function = std::function<unsigned int(char*, unsigned int)>;

    CanCbObj(Function reader, Function writer) : m_reader(std::move(reader)), m_writer(std::move(writer)) {}

    unsigned int write(unsigned char* data, unsigned int len) override
    {
        return m_writer ? m_writer(reinterpret_cast<char*>(data), len) : 0;
    }
    unsigned int read(unsigned char* data, unsigned int len) override
    {
        return m_reader ? m_reader(reinterpret_cast<char*>(data), len) : 0;
    }
    unsigned int getObjectMemSize() override { return m_writer ? m_writer(nullptr, 0) : 0; }
    unsigned int getObjectDataSize() override { return m_reader ? m_reader(nullptr, 0) : 0; }

private:
    Function m_reader;
    Function m_writer;
};
