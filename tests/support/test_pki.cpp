/*
 * Builds the throw-away PKI by running the openssl command line tool through the shell. makeCa
 * writes a self-signed CA certificate and its key. makeServer makes a key and a signing request,
 * writes an extension file, and has a named CA sign the request. runOpenssl sends each command's
 * output to openssl.log and throws with that log's text when the command fails. The constructor
 * makes both CAs before the certificates they sign, and the accessors only join a fixed file name
 * to the directory, so every file exists once instance() has returned.
 */
#include "support/test_pki.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace lks::testing {
namespace {

// Quotes are needed for paths and also for subjects such as "/CN=Unrelated Test CA", whose spaces
// would otherwise split them into several shell words.
std::string shellQuoted(const std::filesystem::path& path) {
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on "\"" + string.
    std::string quoted = "\"";
    quoted += path.string();
    quoted += '"';
    return quoted;
}

// The log is rewritten by each command, so a thrown message carries only the failing command's
// output. A non-zero status from std::system also covers a shell that could not run the command at
// all.
void runOpenssl(const std::filesystem::path& directory, const std::string& arguments) {
    const auto log = directory / "openssl.log";
    const std::string command = "openssl " + arguments + " >" + shellQuoted(log) + " 2>&1";
    if (std::system(command.c_str()) != 0) {
        std::ifstream in(log);
        std::stringstream text;
        text << in.rdbuf();
        throw std::runtime_error("test PKI: \"" + command + "\" failed: " + text.str());
    }
}

// The stream's state is checked after writing, so a failure to open and a failed write both reach
// the throw.
void writeText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) {
        throw std::runtime_error("test PKI: cannot write " + path.string());
    }
}

// A self-signed CA certificate with its key: <name>.pem and <name>.key.
void makeCa(const std::filesystem::path& dir, const std::string& name, const std::string& subject) {
    // -nodes leaves the key unencrypted, so the later signing step needs no passphrase. The
    // critical CA:TRUE and keyCertSign extensions let a verifier accept this certificate as the
    // issuer of the server certificates.
    runOpenssl(dir, "req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3"
                    " -subj " +
                        shellQuoted(subject) + " -keyout " + shellQuoted(dir / (name + ".key")) +
                        " -out " + shellQuoted(dir / (name + ".pem")) +
                        " -addext basicConstraints=critical,CA:TRUE"
                        " -addext keyUsage=critical,keyCertSign,cRLSign");
}

// A server certificate for the given subject alternative names, signed by ca.
void makeServer(const std::filesystem::path& dir, const std::string& name, const std::string& ca,
                const std::string& commonName, const std::string& altNames) {
    // The request and extension files stay in the directory beside the key and the certificate,
    // all named after name.
    const auto key = dir / (name + ".key");
    const auto request = dir / (name + ".csr");
    const auto extensions = dir / (name + ".ext");
    runOpenssl(dir, "req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj " +
                        shellQuoted("/CN=" + commonName) + " -keyout " + shellQuoted(key) +
                        " -out " + shellQuoted(request));
    writeText(extensions, "basicConstraints=critical,CA:FALSE\n"
                          "keyUsage=critical,digitalSignature,keyEncipherment\n"
                          "extendedKeyUsage=serverAuth\n"
                          "subjectKeyIdentifier=hash\n"
                          "authorityKeyIdentifier=keyid\n"
                          "subjectAltName=" +
                              altNames + "\n");
    // Without a serial file openssl picks a random serial number.
    runOpenssl(dir, "x509 -req -days 3 -in " + shellQuoted(request) + " -CA " +
                        shellQuoted(dir / (ca + ".pem")) + " -CAkey " +
                        shellQuoted(dir / (ca + ".key")) + " -extfile " + shellQuoted(extensions) +
                        " -out " + shellQuoted(dir / (name + ".pem")));
}

} // namespace

// A function-local static is built once, even with several threads. If the constructor throws, the
// next call tries again.
const TestPki& TestPki::instance() {
    static const TestPki pki;
    return pki;
}

// Order matters: "ca" must exist before "server" and "wrong-name" are signed with ca.pem and
// ca.key, and "other-ca" before "other-server".
TestPki::TestPki() : directory_("lks-pki-") {
    const auto& dir = directory_.path();
    makeCa(dir, "ca", "/CN=Larkspire Test CA");
    makeServer(dir, "server", "ca", "localhost", "DNS:localhost,IP:127.0.0.1");
    makeCa(dir, "other-ca", "/CN=Unrelated Test CA");
    makeServer(dir, "other-server", "other-ca", "localhost", "DNS:localhost,IP:127.0.0.1");
    makeServer(dir, "wrong-name", "ca", "wrong.invalid", "DNS:wrong.invalid");
}

TestPki::~TestPki() = default;

// Only joins the name to the directory; nothing checks that the file exists.
std::string TestPki::file(const char* name) const {
    return (directory_.path() / name).string();
}

std::string TestPki::caFile() const {
    return file("ca.pem");
}
std::string TestPki::serverCertFile() const {
    return file("server.pem");
}
std::string TestPki::serverKeyFile() const {
    return file("server.key");
}
std::string TestPki::otherCaFile() const {
    return file("other-ca.pem");
}
std::string TestPki::otherCaServerCertFile() const {
    return file("other-server.pem");
}
std::string TestPki::otherCaServerKeyFile() const {
    return file("other-server.key");
}
std::string TestPki::wrongNameCertFile() const {
    return file("wrong-name.pem");
}
std::string TestPki::wrongNameKeyFile() const {
    return file("wrong-name.key");
}

} // namespace lks::testing
