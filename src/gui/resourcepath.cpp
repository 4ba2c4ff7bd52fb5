/*
 * Joins a resource name to the packaged build's data directory, else to the ResourcesBaseDir
 * setting.
 */
#include "gui/resourcepath.h"

#include "build_config.h"
#include "config/settings.h"

namespace lks {

std::string resource_path(const std::string& filename) {
    if (isPackagedBuild()) {
        return joinPath(LKS_DATA_DIR, filename);
    }
    return joinPath(settings().ResourcesBaseDir, filename);
}

} // namespace lks
