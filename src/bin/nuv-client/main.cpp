// The program nuv-client.
#include "NUVProcess.h"
#include "nuv-client.h"

int main(int argc, char** argv)
{
    // The directory objects' calls carry bodies of up to megabytes.
    NUV::KeepFreedHeap();
    CNUVClient client;
    return client.Run(argc, argv);
}
