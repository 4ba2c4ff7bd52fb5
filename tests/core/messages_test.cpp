/*
 * Checks message codes as plain numbers and through their bare and record forms, and checks that
 * MessageChannel hands messages from a writer thread to a reader in posting order.
 */
#include <thread>

#include <gtest/gtest.h>

#include "config/messagetypes.h"
#include "launcher/channel.h"

namespace lks {
namespace {

TEST(Messages, CodesOfBareAndRecordForms) {
    EXPECT_EQ(LAUNCHER_ERROR, 0);
    EXPECT_EQ(LAUNCHER_SAVE_USER, 8);
    EXPECT_EQ(LAUNCHER_HIDE, 997);
    EXPECT_EQ(LAUNCHER_EXIT, 999);
    EXPECT_EQ(Message::bare(LAUNCHER_EXIT).code(), 999);
    EXPECT_EQ(Message::record({std::int64_t{LAUNCHER_EXIT}}).code(), 999);
    EXPECT_EQ(statusMessage("").code(), LAUNCHER_STATUS);
    // An empty record and none() carry no code, so code() yields nullopt rather than a default
    // such as 0.
    EXPECT_EQ(Message::record({}).code(), std::nullopt);
    EXPECT_EQ(Message::none().code(), std::nullopt);
    EXPECT_EQ(describe(fatalErrorMessage("x")), "(0, \"x\", True)");
}

TEST(Channel, KeepsOrderAndTakesWithOrWithoutWaiting) {
    MessageChannel channel;
    EXPECT_TRUE(channel.empty());
    EXPECT_FALSE(channel.tryTake().has_value());
    std::thread writer([&] {
        for (int i = 0; i < 1000; ++i) {
            channel.post(Message::bare(i));
        }
    });
    // take() waits for a message, so the reader may start before the writer has posted. Codes must
    // arrive as 0 to 999, in order.
    for (int i = 0; i < 1000; ++i) {
        EXPECT_EQ(channel.take().code(), i);
    }
    writer.join();
    EXPECT_TRUE(channel.empty());
}

} // namespace
} // namespace lks
