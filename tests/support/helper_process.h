#pragma once
// A helper program that a test needs beside it (a stand-in keyring prompter, a silent bus
// name): started, waited for until it prints "ready", and stopped when the object goes.

#include <string>
#include <vector>

#include <sys/types.h>

namespace lks::testing {

class HelperProcess {
public:
    // arguments[0] is the program's path.
    explicit HelperProcess(std::vector<std::string> arguments);
    ~HelperProcess();
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

private:
    pid_t pid_ = -1;
};

} // namespace lks::testing
