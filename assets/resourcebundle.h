#pragma once

// The client's resource bundle, compiled into the program:
//   ":/qtquickcontrols2.conf" and "qrc:/qml/..."  the window and its pictures
//   ":/assets/..."  the helper programs (vexaloserver.exe, tunweave.exe,
//                   sidetool.exe) and the seed node database (node.db)
// The PAC scripts (":/pac/...") come with the network services library.
// Programs that link the bundle call this once before reading from it.
void initResourceBundle();
