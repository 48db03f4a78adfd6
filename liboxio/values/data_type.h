#pragma once

#include <cstdint>

// Type of a fixed-width binary field holding a process value.
enum DataType : uint32_t {
    DATATYPE_BOOL = 0,
    DATATYPE_INT8 = 1,
    DATATYPE_INT16 = 2,
    DATATYPE_INT32 = 3,
    DATATYPE_UINT8 = 4,
    DATATYPE_UINT16 = 5,
    DATATYPE_UINT32 = 6,
    DATATYPE_FLOAT = 7,
    DATATYPE_DOUBLE = 8,
    DATATYPE_INT64 = 9,
    DATATYPE_UINT64 = 10,
};

// Arrangement of a field's bytes relative to the host's little-endian layout.
enum DataByteOrder : uint32_t {
    BYTEORDER_LITTLE_ENDIAN = 0,
    BYTEORDER_BIG_ENDIAN = 1,
    BYTEORDER_SWAP_PAIRS = 2,  // the two bytes of every 16-bit pair swapped
    BYTEORDER_SWAP_GROUPS = 3, // adjacent groups of g bytes swapped pairwise
};
