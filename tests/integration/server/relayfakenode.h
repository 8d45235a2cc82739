/*
 * Runs the fakenode binary from the build tree and learns its port from the first line it prints,
 * "listening <port>". It also makes test certificates with the source tree's make-test-ca script
 * and parses the node's log of JSON lines.
 */
#pragma once

#include <QByteArray>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>

#include "support/sanitizer/stopchild.h"

// Starts the fake node (tests/fakes/node) and a throw-away CA for it.
class FakeNodeProcess
{
public:
    // An unset variable gives an empty string, so the paths built from it start at "/".
    static QString buildDir() { return QProcessEnvironment::systemEnvironment().value("VEXALO_BUILD_DIR"); }
    static QString sourceDir() { return QProcessEnvironment::systemEnvironment().value("VEXALO_SOURCE_DIR"); }

    // Makes ca.pem/server.pem/other.pem in dir for the given addresses.
    static bool makeCa(const QString &dir, const QStringList &addresses)
    {
        QProcess p;
        p.start(sourceDir() + "/tests/tools/make-test-ca", QStringList{dir} + addresses);
        // False after 30 s without an end, on a crash, or on a nonzero exit code.
        return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    }

    ~FakeNodeProcess() { stop(); }

    // Returns the port it listens on, or 0.
    quint16 start(const QStringList &args)
    {
        // Sends the child's stderr to the test's own stderr, so only stdout is read below.
        m_proc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_proc.start(buildDir() + "/tests/fakes/node/fakenode", args);
        if (!m_proc.waitForStarted(10000))
            return 0;
        QByteArray line;
        // Reads until a newline arrives, waiting up to 10 s each time; a timeout gives 0.
        while (!line.contains('\n')) {
            if (!m_proc.waitForReadyRead(10000))
                return 0;
            line += m_proc.readAll();
        }
        if (!line.startsWith("listening "))
            return 0;
        // Skips the 10 characters of "listening ": "listening 40123\n" gives 40123. If anything
        // else was read along with the first line, toUInt fails and 0 is returned.
        return quint16(line.mid(10).trimmed().toUInt());
    }

    void stop()
    {
        // The destructor calls this as well.
        stopChild(m_proc);
    }

    static QList<QJsonObject> readLog(const QString &path)
    {
        QList<QJsonObject> out;
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            return out;
        // A missing file gives an empty list; a line that is not valid JSON gives an empty object.
        for (const QByteArray &l : f.readAll().split('\n')) {
            if (!l.trimmed().isEmpty())
                out << QJsonDocument::fromJson(l).object();
        }
        return out;
    }

private:
    QProcess m_proc;
};
