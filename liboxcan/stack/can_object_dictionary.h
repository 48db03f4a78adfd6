#pragma once

#include "liboxcan/stack/can_object.h"

#include <map>
#include <memory>

// The gateway's object dictionary, keyed by index + subindex * 65536 (the 24-bit value an
// SDO frame carries in its bytes 1 to 3).
class CanObjectDictionary {
public:
    static constexpr unsigned int address(unsigned int index, unsigned int subindex)
    {
        return (index & 0xFFFFu) | ((subindex & 0xFFu) << 16);
    }

    // An address already taken keeps its object; the new one is destroyed.
    void addObject(unsigned int address, std::unique_ptr<ICanObject> object);
    ICanObject* getObject(unsigned int address) const;
    void removeObject(unsigned int address);
    size_t size() const { return m_objects.size(); }

private:
    std::map<unsigned int, std::unique_ptr<ICanObject>> m_objects;
};
