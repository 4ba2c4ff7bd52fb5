#pragma once
// Write access to the patcher's process-wide state, for the units that own it.

#include <optional>
#include <string>
#include <vector>

#include "codec/json.h"

namespace lks {

std::vector<std::string>& mirrorsState();
std::optional<Json>& manifestState();

} // namespace lks
