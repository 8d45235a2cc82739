/*
 * Program entry point that passes the command line to bridgeMain and returns its exit status.
 */
#include "bridge/bridgemain.h"

int main(int argc, char **argv)
{
    return bridgeMain(argc, argv);
}
