#pragma once

// A callback that keeps the process-data reports of the CAN stack: every published or
// withdrawn input and output value, in order.

#include "liboxcan/stack/can_io_id.h"
#include "support/can_test_interface.h"

#include <optional>
#include <vector>

namespace oxtest {

class PdoRecorder : public RecordingCanCallback {
public:
    struct InputReport {
        CanInputId id;
        std::optional<IoValue> value; // empty: withdrawn
    };
    struct OutputReport {
        CanOutputId id;
        std::optional<IoValue> value;
    };

    std::vector<InputReport> inputs;
    std::vector<OutputReport> outputs;

    void publishInputValue(const CanInputId& id, const IoValue* value) override
    {
        inputs.push_back({id, value != nullptr ? std::optional<IoValue>(*value) : std::nullopt});
    }
    void publishOutputValue(const CanOutputId& id, const IoValue* value) override
    {
        outputs.push_back({id, value != nullptr ? std::optional<IoValue>(*value) : std::nullopt});
    }

    // The reports of one input channel.
    std::vector<std::optional<IoValue>> inputValues(bool digital, unsigned int numb) const
    {
        std::vector<std::optional<IoValue>> found;
        for (const InputReport& report : inputs) {
            if (report.id.isDigital() == digital && report.id.numb == numb) {
                found.push_back(report.value);
            }
        }
        return found;
    }
    void clear()
    {
        inputs.clear();
        outputs.clear();
    }
};

} // namespace oxtest
