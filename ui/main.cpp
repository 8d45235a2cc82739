/*
 * Runs the client with the window built from the bundled qrc:/qml/main.qml.
 */
#include "ui/clientstartup.h"

int main(int argc, char **argv)
{
    return runClient(argc, argv, QUrl(QStringLiteral("qrc:/qml/main.qml")));
}
