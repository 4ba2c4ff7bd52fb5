#pragma once
// The two channels between the window and the launcher thread carry messages.

#include "config/messagetypes.h"
#include "platform/channel.h"

namespace lks {

using MessageChannel = Channel<Message>;

} // namespace lks
