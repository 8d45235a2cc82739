#pragma once

#include <QByteArray>

class QAbstractSocket;

// Writes all of data to the socket, flushing after every write. Returns false
// (the rest dropped) when the socket stops being valid or a write fails.
bool writeAll(QAbstractSocket *socket, QByteArray data);
