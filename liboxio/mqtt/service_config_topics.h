#pragma once

#include <string>

namespace oxio {

// The topics of the configuration protocol between a service and the function-data daemon,
// for the service named `service` (its first topic level, e.g. "can"). Both sides build
// them here: the service publishes and answers (FunctiondataInterface and its own
// configuration documents), the function-data daemon asks and collects.
struct ServiceConfigTopics {
    // The service's state, retained.
    static std::string state(const std::string& service) { return service + "/state"; }
    // Tells the service to read its configuration file again.
    static std::string reload(const std::string& service) { return service + "/config/reload"; }
    // A candidate configuration; the answer goes to the request's response topic.
    static std::string validate(const std::string& service) { return service + "/config/validate"; }
    // The response topic of the function-data daemon's `number`th validate request.
    static std::string validateReply(const std::string& service, unsigned long number)
    {
        return validate(service) + "/reply/" + std::to_string(number);
    }
    // Prefix of the retained configuration documents the service publishes, one per topic;
    // the file's "configuration" is keyed by these full topics.
    static std::string configGet(const std::string& service) { return service + "/config/get/"; }
    // Filter of all of them.
    static std::string configGetAll(const std::string& service) { return configGet(service) + "#"; }
};

} // namespace oxio
