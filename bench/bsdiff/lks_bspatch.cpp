// lks-bspatch OLD NEW PATCH: applies the BSDIFF40 PATCH to OLD and writes NEW, like bspatch(1).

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
        std::string newData;
        {
            const lks::bench::MappedFile oldData(argv[1]);
            const lks::bench::MappedFile patch(argv[3]);
            newData = lks::bsdiffApply(oldData.view(), patch.view());
        }
        lks::bench::writeWholeFile(argv[2], newData);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lks-bspatch: %s\n", e.what());
        return 1;
    }
    return 0;
}
