// The Credential Manager as the saved-login store uses it: service "larkspire", the user name
// as the account, the play cookie as the secret.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "platform/credentials.h"
#include "windows/windows_support.h"

namespace lks {
namespace {

using windows_testing::u8str;
using namespace std::chrono_literals;

const credentials::Limits kLimits{5s, 5s};

class CredentialManager : public ::testing::TestWithParam<std::string> {};

TEST_P(CredentialManager, SavesReadsReplacesAndDeletesASecret) {
    const std::string& account = GetParam();
    const std::string cookie = u8str(u8"cookie-Ünïcode-") + std::string(300, 'c');
    EXPECT_EQ(credentials::read("larkspire", account, kLimits), std::nullopt);
    credentials::store("larkspire", account, cookie, kLimits);
    EXPECT_EQ(credentials::read("larkspire", account, kLimits), cookie);
    credentials::store("larkspire", account, "second cookie", kLimits);
    EXPECT_EQ(credentials::read("larkspire", account, kLimits), "second cookie");
    // Another service's entry of the same account is another entry.
    EXPECT_EQ(credentials::read("elsewhere", account, kLimits), std::nullopt);
    credentials::remove("larkspire", account, kLimits);
    EXPECT_EQ(credentials::read("larkspire", account, kLimits), std::nullopt);
    EXPECT_THROW(credentials::remove("larkspire", account, kLimits), CredentialStoreError);
}

INSTANTIATE_TEST_SUITE_P(Accounts, CredentialManager,
                         ::testing::Values("player1", u8str(u8"Jörg Müller"), u8str(u8"игрок ✓"),
                                           "larkspire", "name/with/slashes"));

TEST(CredentialManager, AnEmptySecretReadsBackEmptyNotMissing) {
    credentials::store("larkspire", "empty-cookie", "", kLimits);
    EXPECT_EQ(credentials::read("larkspire", "empty-cookie", kLimits), std::string());
    credentials::remove("larkspire", "empty-cookie", kLimits);
}

} // namespace
} // namespace lks
