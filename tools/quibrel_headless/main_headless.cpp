// `quibrel-headless <folder>`: Quibrel's headless run (headless.h) over the real libmorvak-hw and
// the instruments it finds. The product `quibrel` takes no arguments; this is the tools program
// for runs without a screen, e.g. over the simulated USB bus.
#include "headless.h"

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: quibrel-headless <folder>\n");
        return 2;
    }
    return quibrel_headless::RunHeadless("quibrel-headless", argv[1]);
}
