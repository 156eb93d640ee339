// The program nuv-client.
#include "nuv-client.h"

int main(int argc, char** argv)
{
    CNUVClient client;
    return client.Run(argc, argv);
}
