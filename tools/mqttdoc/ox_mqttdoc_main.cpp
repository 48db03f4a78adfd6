/*
 * Renders the gateway's MQTT API reference as Markdown from the topic catalogue and the schema
 * files in the given directory. Without a second argument it prints to stdout, otherwise it writes
 * the named file. It exits with 0 on success, 1 when rendering or writing fails, and 2 on bad
 * usage.
 */
#include "tools/mqttdoc/mqtt_api_reference.h"

#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3 || std::string(argv[1]) == "-h") {
        std::fprintf(stderr, "usage: %s <schema dir> [<output file>]\n"
                             "Writes the MQTT API reference (Markdown) of the gateway's daemons.\n",
            argv[0]);
        // With "-h" as the only argument the usage is what was asked for, so the status is 0.
        // Wrong argument counts, or "-h" followed by more, give 2.
        return argc == 2 ? 0 : 2;
    }
    std::string schemaDir = argv[1];
    if (schemaDir.back() != '/') {
        schemaDir += '/';
    }
    std::string text;
    try {
        text = oxmqttdoc::renderMqttApiReference(oxmqttdoc::mqttTopicCatalogue(), schemaDir);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ox-mqttdoc: %s\n", e.what());
        return 1;
    }
    if (argc == 2) {
        std::cout << text;
        return std::cout ? 0 : 1;
    }
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
        std::fprintf(stderr, "ox-mqttdoc: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
