#pragma once

#include <cstdint>

// Processor type of a device; only handed on.
enum class ProcessorType : uint16_t {};
// Connection status of a Vanto device; 0 and 2 forbid a firmware update.
enum class VantoConStatus : uint8_t {};

// The table of the Vanto devices behind a gateway: u16 number of devices, u16 record
// stride, then the records. A view; getters write nothing and return false for an index
// outside the table or a field that would lie beyond the buffer.
class VantoInfo {
public:
    static constexpr unsigned HEADER_SIZE = 4;

    VantoInfo() = default;
    VantoInfo(char* buf, unsigned len) : m_buf(buf), m_len(len) {}

    uint16_t getNumberOfVantoDevices() const;
    uint16_t getInfoStructSize() const;
    bool checkIndexRange(unsigned index) const;

    bool getProcessorType(unsigned index, ProcessorType* type) const;
    bool getVersion(unsigned index, unsigned short* major, unsigned short* minor) const;
    bool getDevType(unsigned index, unsigned char* byteForm, unsigned short* wordForm) const;
    bool getVantoConStatus(unsigned index, VantoConStatus* status) const;
    bool getFwUpdatePossible(unsigned index) const;

private:
    // Address of the field at `offset` of record `index` when `size` bytes of it lie within
    // the buffer, else null.
    const char* field(unsigned index, unsigned offset, unsigned size) const;

    char* m_buf = nullptr;
    unsigned m_len = 0;
};
