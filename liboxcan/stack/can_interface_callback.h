#pragma once

#include "liboxcan/stack/can_node_info.h"

#include "liboxio/marshal/marshaller_can.h"

class CanInterface;
class IoValue;
struct CanInputId;
struct CanOutputId;
struct CanMeldungStruct;

// Reports of the CAN stack to the outside. Every report is ignored by default, so a plain
// instance is a valid receiver; setup() fails by default.
class ICanInterfaceCallback {
public:
    virtual ~ICanInterfaceCallback() = default;
    virtual bool setup(CanInterface& /*canInterface*/) { return false; }
    virtual void publishInputValue(const CanInputId& /*id*/, const IoValue* /*value*/) {}
    virtual void publishOutputValue(const CanOutputId& /*id*/, const IoValue* /*value*/) {}
    virtual void publishCanNodeInfoChange(const CanNodeInfoEvent* /*events*/, unsigned int /*count*/) {}
    virtual void publishMeldungChange(const CanMeldungStruct* /*message*/) {}
    // The time of a received time frame (its wall-clock figures taken as UTC) and its
    // daylight-saving flag.
    virtual void publishCanTime(const CanTimestamp& /*time*/) {}
};
