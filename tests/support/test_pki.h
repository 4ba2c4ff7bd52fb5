#pragma once
// A throw-away public key infrastructure for HTTPS tests, made once per test process with the
// openssl command line tool in a temporary directory that is removed at exit.
//
//   const auto& pki = lks::testing::TestPki::instance();
//   options.caFile = pki.caFile();            // trust only the test CA

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace lks::testing {

class TestPki {
public:
    // Made on first use (a few hundred milliseconds); throws if openssl fails.
    static const TestPki& instance();

    // The CA every test trusts.
    std::string caFile() const;
    // Server certificate for "localhost" (DNS:localhost, IP:127.0.0.1) signed by caFile().
    std::string serverCertFile() const;
    std::string serverKeyFile() const;
    // A second, unrelated CA and its own "localhost" server certificate: refused by a client
    // that trusts caFile().
    std::string otherCaFile() const;
    std::string otherCaServerCertFile() const;
    std::string otherCaServerKeyFile() const;
    // Signed by caFile() but issued to "wrong.invalid": fails the host-name check.
    std::string wrongNameCertFile() const;
    std::string wrongNameKeyFile() const;

    const std::filesystem::path& directory() const { return directory_.path(); }

    ~TestPki();
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;

private:
    TestPki();
    std::string file(const char* name) const;

    TemporaryDirectory directory_;
};

} // namespace lks::testing
