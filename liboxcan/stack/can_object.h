#pragma once

// One object of the dictionary that the gateway serves through its SDO server.
class ICanObject {
public:
    virtual ~ICanObject() = default;
    // Bytes accepted; 0 = refused.
    virtual unsigned int write(unsigned char* data, unsigned int len) = 0;
    // Bytes delivered into `data` (capacity `len`); 0 = nothing or refused.
    virtual unsigned int read(unsigned char* data, unsigned int len) = 0;
    // Most bytes a write may bring; 0 = cannot be written (missing for the SDO server).
    virtual unsigned int getObjectMemSize() = 0;
    // Bytes a read delivers now.
    virtual unsigned int getObjectDataSize() = 0;
};
