/*
 * Finds one represented node's output value in the shared set by node, number and kind, or null
 * when it has none.
 */
#include "liboxcan/stack/pdo_output_values.h"

const IoValue* RepresentedOutputValues::value(bool analog, unsigned int number) const
{
    oxio::CoeIoValue key;
    key.canNode = static_cast<uint16_t>(m_node);
    key.ioNumb = static_cast<uint16_t>(number);
    key.analog = analog;
    auto found = m_values.find(key);
    return found == m_values.end() ? nullptr : &found->value;
}
