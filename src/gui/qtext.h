#pragma once
// Our texts, UTF-8 in std::string and std::string_view, as the QString the widgets take.

#include <string_view>

#include <QString>

namespace lks {

inline QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

} // namespace lks
