// Release side of ManagedFile: the compressed copy, the patches from older versions and the
// manifest entry of one file, written beside the file.

#include "patcher/ManagedFile.h"
#include "patcher/releasefile.h"

namespace lks {

Json ManagedFile::diff(const std::vector<ManagedFile>* oldFiles) {
    std::vector<OlderCopy> olderCopies;
    if (oldFiles) {
        for (const ManagedFile& old : *oldFiles) {
            olderCopies.push_back({old.installBase.value_or(""), old.loc});
        }
    }
    const ReleasePlan plan = planRelease(name, loc, std::move(olderCopies));
    return publishRelease(plan, installBase.value_or(""));
}

} // namespace lks
