#pragma once

#include <cstdint>

class VantoNameIt;

// The list of Vanto device names: u16 number of names, then records of u16 length L and
// L bytes of text (no terminator). A view.
class VantoName {
public:
    VantoName() = default;
    VantoName(char* buf, unsigned len) : m_buf(buf), m_len(len) {}

    uint16_t getNumberOfNames() const;
    unsigned getBufSize() const { return m_len; }
    char* getBufPtr() const { return m_buf; }

    VantoNameIt begin() const;
    VantoNameIt end() const;
    // Iterator to the record of name `index`, or end().
    VantoNameIt getVantoName(unsigned index) const;

private:
    char* m_buf = nullptr;
    unsigned m_len = 0;
};

// Forward iterator over the name records. A record that does not fit into the buffer
// yields no name (null, size 0) and ends the iteration.
class VantoNameIt {
public:
    static constexpr uint16_t END_INDEX = 0xFFFF;

    VantoNameIt(const VantoName& list, unsigned position, uint16_t index)
        : m_list(list), m_position(position), m_index(index)
    {
    }

    VantoNameIt& operator++();
    VantoNameIt operator++(int);
    const VantoNameIt& operator*() const { return *this; }

    // Address of the name text; null at the end.
    char* getVantoName() const;
    // Length of the name text; 0 at the end.
    unsigned getSize() const;

    unsigned getPosition() const { return m_position; }
    uint16_t getIndex() const { return m_index; }

    bool operator==(const VantoNameIt& other) const
    {
        return m_list.getBufPtr() == other.m_list.getBufPtr() &&
            m_list.getBufSize() == other.m_list.getBufSize() && m_position == other.m_position;
    }
    bool operator!=(const VantoNameIt& other) const { return !(*this == other); }

private:
    bool atEnd() const { return m_position >= m_list.getBufSize(); }
    // Whether the whole record at the position lies within the buffer.
    bool recordFits() const;
    void becomeEnd();

    VantoName m_list;
    unsigned m_position;
    uint16_t m_index;
};
