#pragma once

#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// Runs the fake node (tests/fakes/node) with a throw-away CA for the tests of
// this folder, and reads its JSON-lines log.
class FakeNodeProcess
{
public:
    // Makes the CA and certificates for 127.0.0.1 once per test program and
    // points the client's settings at the CA (call before anything reads the
    // settings). Returns an error text or "".
    static QString prepare();
    static QString caDir();

    ~FakeNodeProcess();
    // Starts the node with the given identity and extra arguments; returns
    // an error text or "".
    QString start(const QStringList &extraArgs, qint32 userId = 7, qint32 accountValue = 1,
                  const QString &tokenHex = QStringLiteral("00112233445566778899aabbccddeeff"),
                  const QString &certName = QStringLiteral("server"));
    quint16 port() const { return m_port; }
    QList<QJsonObject> log(const QString &event = QString()) const;

private:
    QProcess m_process;
    QTemporaryDir m_dir;
    quint16 m_port = 0;
};
