#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <QStringList>

// The six positional arguments of vexaloserver: account value, user id,
// token (32 hexadecimal characters), node address (numeric), node port,
// listen port. Arguments after the sixth are ignored.
struct ServerCommandLine
{
    static constexpr int kArgumentCount = 6;

    bool complete = false; // all six arguments were given
    int accountValue = 0;
    int userId = 0;
    QString tokenText;
    QByteArray token;
    QHostAddress nodeAddress;
    quint16 nodePort = 0;
    quint16 listenPort = 0;

    // arguments: the whole argument list, program path first.
    static ServerCommandLine parse(const QStringList &arguments);

    // Why the values cannot be served, in one line (never quoting the
    // token), or an empty string when they can.
    QString problem() const;
};
