/*
 * Loops over write and flush, dropping the written bytes from its own copy. It stops with false on
 * a null or invalid socket or a negative write.
 */
#include "net/private/writeall.h"

#include <QAbstractSocket>

bool writeAll(QAbstractSocket *socket, QByteArray data)
{
    while (!data.isEmpty()) {
        if (!socket || !socket->isValid())
            return false;
        const qint64 n = socket->write(data);
        if (n < 0)
            return false;
        socket->flush();
        data.remove(0, int(n));
    }
    return true;
}
