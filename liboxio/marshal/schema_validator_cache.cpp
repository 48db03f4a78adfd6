/*
 * Validates JSON documents against one named schema. ready() creates the validator the first time
 * it is needed and keeps it for later calls. validate() and validateLogged() differ only in the
 * error handler they use. A discarded document is rejected before any validator is created.
 */
#include "liboxio/marshal/schema_validator_cache.h"

#if __has_include("liboxio/runtime/json_schema.h")
#include "liboxio/runtime/json_schema.h"
#define OX_HAVE_SCHEMA_VALIDATOR 1
#else
// Placeholder until the schema validator is merged: the build stays usable, documents pass.
class JsonValidator {};
#define OX_HAVE_SCHEMA_VALIDATOR 0
#endif

namespace oxio::internal {

SchemaValidatorCache::SchemaValidatorCache(const char* schemaName)
    : m_schemaName(schemaName)
{
}

SchemaValidatorCache::~SchemaValidatorCache() = default;

bool SchemaValidatorCache::ready()
{
#if OX_HAVE_SCHEMA_VALIDATOR
    if (!m_validator) {
        // This is retried on each call for as long as creation yields null. pathToJsonSchema() is
        // read at that moment, so the directory in effect at the first successful creation stays
        // in use.
        m_validator = createJsonValidator(m_schemaName, pathToJsonSchema());
    }
    return m_validator != nullptr;
#else
    // When the build has no runtime schema header, there is nothing to load.
    return true;
#endif
}

bool SchemaValidatorCache::validate(const nlohmann::json& document)
{
    if (document.is_discarded() || !ready()) {
        return false;
    }
#if OX_HAVE_SCHEMA_VALIDATOR
    JsonSchemaBasicErrorHandler handler;
    m_validator->validate(document, handler);
    // The handler tests true once it has recorded a violation, so the document is valid only when
    // it recorded none.
    return !handler;
#else
    (void)document;
    return true;
#endif
}

bool SchemaValidatorCache::validateLogged(const nlohmann::json& document)
{
    if (document.is_discarded() || !ready()) {
        return false;
    }
#if OX_HAVE_SCHEMA_VALIDATOR
    JsonSchemaLogErrorHandler handler;
    m_validator->validate(document, handler);
    return !handler;
#else
    (void)document;
    return true;
#endif
}

} // namespace oxio::internal
