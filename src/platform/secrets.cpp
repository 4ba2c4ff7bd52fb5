/*
 * Keeps a process-wide list of secret strings under a mutex and replaces each one found in
 * outgoing text with kHiddenSecret. keepOutOfReports ignores repeats and inserts each new secret
 * before the first shorter one, which keeps the list ordered longest first.
 */
#include "platform/secrets.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace lks {
namespace {

struct Secrets {
    std::mutex mutex;
    // Longest first, so a secret that holds another is hidden whole.
    std::vector<std::string> texts;
};

// Never destroyed: lines are written while the process ends.
Secrets& secrets() {
    static auto* held = new Secrets;
    return *held;
}

void replaceAll(std::string& text, const std::string& secret) {
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + kHiddenSecret.size())) {
        text.replace(at, secret.size(), kHiddenSecret);
    }
}

} // namespace

void keepOutOfReports(std::string_view secret) {
    if (secret.empty()) {
        return;
    }
    Secrets& held = secrets();
    std::lock_guard hold(held.mutex);
    if (std::find(held.texts.begin(), held.texts.end(), secret) != held.texts.end()) {
        return;
    }
    const auto place =
        std::find_if(held.texts.begin(), held.texts.end(),
                     [&](const std::string& other) { return other.size() < secret.size(); });
    held.texts.emplace(place, secret);
}

std::string withSecretsHidden(std::string text) {
    Secrets& held = secrets();
    std::lock_guard hold(held.mutex);
    for (const std::string& secret : held.texts) {
        replaceAll(text, secret);
    }
    return text;
}

} // namespace lks
