#include "gui/resourcepath.h"

#include "launcher/settings.h"

namespace lks {

std::string resource_path(const std::string& filename) {
#ifdef LKS_DATA_DIR
    if (isPackagedBuild()) {
        return joinPath(LKS_DATA_DIR, filename);
    }
#endif
    return joinPath(settings().ResourcesBaseDir, filename);
}

} // namespace lks
