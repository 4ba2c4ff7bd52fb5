/*
 * Builds the demo service's options from build-time defaults and the command line. The macros
 * supply the defaults and can be overridden when compiling. parseServiceOptions walks the
 * arguments once, and each option that takes a value consumes the next argument. A repeated option
 * overwrites its earlier value, except --fault, whose names accumulate. Errors are thrown as
 * std::invalid_argument with a message for the caller to print, and serviceUsage writes the help
 * text, listing every fault name that Faults offers.
 */
#include "service_options.h"

#include <charconv>
#include <stdexcept>

#include "faults.h"

#ifndef LKS_LOCAL_PORT_BASE
#define LKS_LOCAL_PORT_BASE 47100
#endif
#ifndef LKS_DEMO_DIR
#define LKS_DEMO_DIR "demo"
#endif
#ifndef LKS_DEMO_PKI_DIR
// Adjacent string literals join, so with the defaults this is "demo/pki".
#define LKS_DEMO_PKI_DIR LKS_DEMO_DIR "/pki"
#endif

namespace lks::demo {
namespace {

// The whole text must be a decimal number within the inclusive range [low, high]. For example,
// "80x" fails the end check, "-1" fails against a low of 0, and from_chars refuses a leading "+"
// or whitespace.
long long number(const std::string& option, const std::string& text, long long low,
                 long long high) {
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < low || value > high) {
        throw std::invalid_argument(option + " wants a whole number from " + std::to_string(low) +
                                    " to " + std::to_string(high));
    }
    return value;
}

} // namespace

ServiceOptions parseServiceOptions(const std::vector<std::string>& arguments) {
    const std::filesystem::path demo = LKS_DEMO_DIR;
    const std::filesystem::path pki = LKS_DEMO_PKI_DIR;
    ServiceOptions options;
    options.portBase = LKS_LOCAL_PORT_BASE;
    options.certFile = pki / "server.pem";
    options.keyFile = pki / "server.key";
    options.mirrorDir = demo / "mirror";
    options.manifestFile = demo / "patchmanifest.txt";
    options.stateFile = demo / "state" / "service.json";
    options.cookieFile = demo / "state" / "cookies.txt";

    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        // Advances i past the value it returns, so the loop never treats a value as an option. An
        // option given last with no value after it throws.
        auto value = [&]() -> std::string {
            if (i + 1 >= arguments.size()) {
                throw std::invalid_argument(option + " wants a value");
            }
            return arguments[++i];
        };
        // --help only sets a flag and parsing goes on, so a later unknown or malformed option
        // still throws.
        if (option == "--help" || option == "-h") {
            options.help = true;
        } else if (option == "--port-base") {
            // The upper bound leaves room for six consecutive ports: a base of 65530 puts the last
            // port at 65535.
            options.portBase = static_cast<int>(number(option, value(), 0, 65535 - 5));
        } else if (option == "--cert") {
            options.certFile = value();
        } else if (option == "--key") {
            options.keyFile = value();
        } else if (option == "--mirror-dir") {
            options.mirrorDir = value();
        } else if (option == "--manifest") {
            options.manifestFile = value();
        } else if (option == "--state-file") {
            options.stateFile = value();
        } else if (option == "--cookie-file") {
            // An empty argument gives an empty path, which keeps the cookies in memory only.
            options.cookieFile = value();
        } else if (option == "--queue-steps") {
            options.queueSteps = static_cast<int>(number(option, value(), 0, 100));
        } else if (option == "--mirror-rate") {
            options.mirrorBytesPerSecond =
                static_cast<std::size_t>(number(option, value(), 0, 1LL << 40));
        } else if (option == "--launcher-version") {
            options.launcherVersion = value();
        } else if (option == "--fault") {
            const std::string fault = value();
            // The name is checked by switching it on in a temporary Faults object, and a false
            // result counts as an unknown name. Only the name itself is kept in the options.
            if (!Faults().set(fault, true)) {
                throw std::invalid_argument("unknown fault: " + fault);
            }
            options.faults.push_back(fault);
        } else if (option == "--quiet") {
            options.quiet = true;
        } else {
            throw std::invalid_argument("unknown option: " + option);
        }
    }
    return options;
}

std::string serviceUsage() {
    std::string faults;
    for (const auto& name : Faults::names()) {
        // Each fault name goes on its own line, indented to the column where the option
        // descriptions start.
        faults += "                         " + name + "\n";
    }
    return "Usage: lks-demo-service [options]\n"
           "The Larkspire demo service: every host role of the local profile over HTTPS on\n"
           "loopback, from the port base on (web, site, download, content, status, mirror 2).\n"
           "  --port-base N          first port; 0 picks any free run of six ports\n"
           "  --cert FILE --key FILE server certificate and key (PEM)\n"
           "  --mirror-dir DIR       the published release tree served below /patches/\n"
           "  --manifest FILE        the patch manifest served as /content/patchmanifest.txt\n"
           "  --state-file FILE      where the ports and the pid are written once listening\n"
           "  --cookie-file FILE     hashes of issued play cookies; \"\" keeps them in memory\n"
           "  --queue-steps N        \"delayed\" replies before the queued account gets in\n"
           "  --mirror-rate BYTES    bytes per second each mirror sends; 0 for no limit\n"
           "  --launcher-version V   the version the launcher-information files announce\n"
           "  --fault NAME           switch a fault on (repeatable):\n" +
           faults +
           "  --quiet                no request log\n"
           "While running, the status host answers POST /control/fault?name=NAME&on=1|0\n"
           "(name=stall&path=PREFIX for a stall), "
           "POST /control/reset, GET /control/faults and GET /control/requests.\n";
}

} // namespace lks::demo
