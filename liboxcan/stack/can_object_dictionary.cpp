/*
 * Keeps the dictionary's objects in an ordered map by address and hands out pointers that the map
 * still owns.
 */
#include "liboxcan/stack/can_object_dictionary.h"

void CanObjectDictionary::addObject(unsigned int address, std::unique_ptr<ICanObject> object)
{
    m_objects.try_emplace(address, std::move(object));
}

ICanObject* CanObjectDictionary::getObject(unsigned int address) const
{
    auto it = m_objects.find(address);
    return it == m_objects.end() ? nullptr : it->second.get();
}

void CanObjectDictionary::removeObject(unsigned int address)
{
    // Erasing an address that holds no object does nothing.
    m_objects.erase(address);
}
