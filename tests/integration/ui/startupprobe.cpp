// startup-probe: the client's start with the window file that the
// environment variable STARTUP_PROBE_WINDOW names instead of the carried one.
#include "ui/clientstartup.h"

#include <QtGlobal>

int main(int argc, char **argv)
{
    return runClient(argc, argv, QUrl::fromLocalFile(qEnvironmentVariable("STARTUP_PROBE_WINDOW")));
}
