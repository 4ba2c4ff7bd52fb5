// Runs requests the way the launcher does, in a process of its own, so a test can give it the
// environment libproxy reads from birth (the desktop's settings, a PAC address).
//
//   proxy_probe CA_FILE LOOKUP_LIMIT_MS URL...
//
// Writes one line per URL: "ok STATUS" or "failed: MESSAGE"; lines of the client itself
// (a proxy lookup that missed its limit) come in between.

#include "net/proxy.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include <unistd.h>

#include "net/http.h"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "usage: proxy_probe CA_FILE LOOKUP_LIMIT_MS URL...\n";
        return 2;
    }
    lks::http::setDefaultCaFile(argv[1]);
    const std::chrono::milliseconds limit(std::atol(argv[2]));
    lks::http::installProxyEnvironment(lks::http::ProxyEnvironment::fromProcess());
    lks::http::setProxyLookupLimit([limit] { return limit; });
    for (int i = 3; i < argc; ++i) {
        try {
            lks::http::RequestOptions options;
            options.timeout = std::chrono::seconds(10);
            const auto response = lks::http::get(argv[i], options);
            std::cout << "ok " << response.status << std::endl;
        } catch (const std::exception& failure) {
            std::cout << "failed: " << failure.what() << std::endl;
        }
    }
    std::cout.flush();
    // A lookup that missed its limit may still be waiting inside libproxy: leave without
    // running destructors under its feet.
    _exit(0);
}
