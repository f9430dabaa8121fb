#include <cstdio>
#include <cstring>

#include "core/version.h"

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("%s %s\n", velkin::PROGRAM_NAME, velkin::VERSION);
        return 0;
    }
    std::fprintf(stderr, "%s %s: the converter is not built yet; only --version works.\n",
                 velkin::PROGRAM_NAME, velkin::VERSION);
    return 2;
}
