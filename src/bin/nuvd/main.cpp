// The program nuvd.
#include "nuvd.h"

int main(int argc, char** argv) { return NUV::NuvdMain(argc, argv); }
