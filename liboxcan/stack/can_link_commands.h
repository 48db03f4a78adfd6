#pragma once

// How the driver runs the commands that set up the CAN link ("ip link ...", "tc ...").
class ICanLinkCommands {
public:
    virtual ~ICanLinkCommands() = default;
    // Runs one command line; the result is that of system(3): negative when it could not be
    // run, otherwise a wait status.
    virtual int run(const char* command) = 0;
};

// Runs each command through the system shell.
class ShellLinkCommands : public ICanLinkCommands {
public:
    int run(const char* command) override;
};
