#pragma once

#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// Runs the fake node (tests/fakes/node) for a test, with a throw-away CA,
// and reads its JSON-lines log. The one way every test starts the fake node.
class FakeNodeProcess
{
public:
    // Makes ca.pem, server.pem/.key and other.pem/.key (from an unrelated
    // CA) in dir for the given addresses. Returns an error text or "".
    static QString makeCa(const QString &dir, const QStringList &addresses);

    // Makes the CA and certificates for 127.0.0.1 once per test program in
    // caDir() and points the client's settings at the CA (call before
    // anything reads the settings). Returns an error text or "".
    static QString prepare();
    static QString caDir();

    FakeNodeProcess();
    ~FakeNodeProcess();

    // Starts the node on 127.0.0.1 (any port) with the certificates of
    // caDir(), the given identity and extra arguments; returns an error text
    // or "".
    QString start(const QStringList &extraArgs, qint32 userId = 7, qint32 accountValue = 1,
                  const QString &tokenHex = QStringLiteral("00112233445566778899aabbccddeeff"),
                  const QString &certName = QStringLiteral("server"));
    // Starts the node with exactly these arguments; only when they name no
    // "--log" file is one added in the launcher's own folder. program: the
    // fake node unless given (fastNode(): the benchmark's node, which serves
    // relay streams only and resumes TLS sessions). Returns an error text or
    // "".
    QString startWithArgs(const QStringList &args, const QString &program = QString());
    static QString fastNode();
    // Stops the node (SIGTERM first: a sanitizer build then checks it for
    // leaks) and waits for it; a later start runs it again.
    void stop();
    bool isRunning() const { return m_process.state() != QProcess::NotRunning; }

    quint16 port() const { return m_port; }
    QString logPath() const { return m_logPath; }
    // The log's records, or those of one event only.
    QList<QJsonObject> log(const QString &event = QString()) const;
    static QList<QJsonObject> readLog(const QString &path, const QString &event = QString());

private:
    QProcess m_process;
    QTemporaryDir m_dir;
    QString m_logPath;
    quint16 m_port = 0;
};
