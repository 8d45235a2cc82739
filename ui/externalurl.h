#pragma once

#include <QString>

// Hands an address to the system's browser: the one way the window opens
// anything outside itself. Only absolute http and https addresses go out
// (isBrowsableUrl); anything else is refused and logged. True when the
// address was handed over.
bool openExternalUrl(const QString &url);
