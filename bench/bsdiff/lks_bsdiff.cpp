// lks-bsdiff OLD NEW PATCH: writes the BSDIFF40 patch from OLD to NEW, like bsdiff(1).

#include <cstdio>
#include <exception>

#include "codec/bsdiff.h"
#include "whole_file.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s OLD NEW PATCH\n", argv[0]);
        return 2;
    }
    try {
        std::string patch;
        {
            const lks::bench::MappedFile oldData(argv[1]);
            const lks::bench::MappedFile newData(argv[2]);
            patch = lks::bsdiffMake(oldData.view(), newData.view());
        }
        lks::bench::writeWholeFile(argv[3], patch);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lks-bsdiff: %s\n", e.what());
        return 1;
    }
    return 0;
}
