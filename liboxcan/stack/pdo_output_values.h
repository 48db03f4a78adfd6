#pragma once

#include "liboxcan/stack/output_pdo_io.h"
#include "liboxio/marshal/marshaller_coe.h"

#include <concepts>
#include <set>
#include <vector>

// The output values one sender puts on the bus, as the send paths of Pdo_IO read them, so
// that one send function serves the gateway's own channels and the nodes it represents:
// - node(): the sender's node number;
// - value(analog, number): the value, with its unit, of analog or digital output `number`
//   (1 to 64), or null where that output has none;
// - sent(analog, first, last): a frame carrying outputs `first` to `last` of that kind went out.
template <typename T>
concept OutputValues = requires(T& values, const T& view, bool analog, unsigned int number) {
    { view.node() } -> std::convertible_to<unsigned int>;
    { view.value(analog, number) } -> std::same_as<const IoValue*>;
    values.sent(analog, number, number);
};

// The gateway's own 64 + 64 output channels under its own node number. A channel has a value
// while it is configured and holds one; a frame that carried it counts as its send, which
// reports the value and starts its blocking time and interval again.
class OwnOutputValues {
public:
    OwnOutputValues(unsigned int node, std::vector<OutputPdoIo<double>>& analog,
        std::vector<OutputPdoIo<bool>>& digital)
        : m_node(node), m_analog(analog), m_digital(digital)
    {
    }

    unsigned int node() const { return m_node; }
    const IoValue* value(bool analog, unsigned int number) const
    {
        return analog ? valueOf(m_analog, number) : valueOf(m_digital, number);
    }
    void sent(bool analog, unsigned int first, unsigned int last)
    {
        if (analog) {
            markSent(m_analog, first, last);
        } else {
            markSent(m_digital, first, last);
        }
    }

private:
    template <typename Channel>
    static const IoValue* valueOf(const std::vector<Channel>& channels, unsigned int number)
    {
        if (number < 1 || number > channels.size() || !channels[number - 1].hasValidValue()) {
            return nullptr;
        }
        return &channels[number - 1].current;
    }
    template <typename Channel>
    static void markSent(std::vector<Channel>& channels, unsigned int first, unsigned int last)
    {
        for (unsigned int number = first; number >= 1 && number <= last && number <= channels.size(); ++number) {
            if (channels[number - 1].hasValidValue()) {
                channels[number - 1].updateValueAfterSent();
            }
        }
    }

    unsigned int m_node;
    std::vector<OutputPdoIo<double>>& m_analog;
    std::vector<OutputPdoIo<bool>>& m_digital;
};

// The values of one node that the gateway represents (CAN over Ethernet), looked up in the
// set of such values. They have no send state of their own: nothing is reported when they
// go out.
class RepresentedOutputValues {
public:
    RepresentedOutputValues(unsigned int node, const std::set<oxio::CoeIoValue>& values)
        : m_node(node), m_values(values)
    {
    }

    unsigned int node() const { return m_node; }
    const IoValue* value(bool analog, unsigned int number) const;
    void sent(bool /*analog*/, unsigned int /*first*/, unsigned int /*last*/) {}

private:
    unsigned int m_node;
    const std::set<oxio::CoeIoValue>& m_values;
};
