#include "liboxio/marshal/schema_validator_slot.h"

// The schema engine is not part of the tree yet: until it is, every document counts as
// valid and the marshallers rely on their own type checks.

namespace oxio::internal {

SchemaValidatorSlot::SchemaValidatorSlot(const char* schemaName) : m_schemaName(schemaName) {}

SchemaValidatorSlot::~SchemaValidatorSlot() = default;

bool SchemaValidatorSlot::validate(const nlohmann::json& document)
{
    return !document.is_discarded();
}

} // namespace oxio::internal
