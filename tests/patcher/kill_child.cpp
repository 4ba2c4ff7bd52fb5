// Updates one file and is killed by the kill-safety test at a random moment.
// Usage: patcher_kill_child CA_FILE GAME_DIR NAME HASH COMP_HASH MIRROR [PATCHES_JSON]

#include <cstdio>
#include <fstream>
#include <sstream>

#include "codec/json.h"
#include "net/http.h"
#include "patcher/ManagedFile.h"

int main(int argc, char** argv) {
    if (argc < 7) {
        std::fprintf(stderr, "usage: %s CA GAME NAME HASH COMPHASH MIRROR [PATCHES]\n", argv[0]);
        return 2;
    }
    lks::http::setDefaultCaFile(argv[1]);
    std::optional<lks::Json> patches;
    if (argc > 7) {
        std::ifstream file(argv[7]);
        std::stringstream text;
        text << file.rdbuf();
        patches = lks::parseJson(text.str());
    }
    lks::ManagedFile file(argv[3], std::string(argv[2]), std::string(argv[4]), std::string(argv[5]),
                          std::string(argv[3]) + ".bz2");
    file.update({argv[6]}, patches ? &*patches : nullptr);
    return 0;
}
