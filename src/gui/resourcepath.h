#pragma once
// Where the launcher's images, icons and key file are found.

#include <string>

namespace lks {

// A relative resource name such as "resources/Background.png", joined unchanged to the
// bundle's resource directory in a packaged build, else to the ResourcesBaseDir setting (an
// empty base leaves the name relative to the working directory).
std::string resource_path(const std::string& filename);

} // namespace lks
