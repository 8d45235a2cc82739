#pragma once
// Starts the scripted SOCKS5 server (tests/fakes/socks5) and reads its event
// log: one JSON object per line.

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>

class FakeSocks
{
public:
    static constexpr int kLoadedMs = 60000;

    ~FakeSocks()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(kLoadedMs);
        }
    }

    bool start(const QStringList &args)
    {
        const QString script = qEnvironmentVariable("VEXALO_SOURCE_DIR") + "/tests/fakes/socks5/scripted_socks5.py";
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Debian's interpreter when present: wrappers on PATH can add a
        // noticeable start-up time to every case.
        const QString python = QFile::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
        m_process.start(python, QStringList{script} + args);
        if (!m_process.waitForStarted(kLoadedMs))
            return false;
        // A loaded machine can take many seconds to start an interpreter.
        while (m_process.waitForReadyRead(kLoadedMs)) {
            while (m_process.canReadLine()) {
                const QByteArray line = m_process.readLine().trimmed();
                if (line.startsWith("READY ")) {
                    port = line.mid(6).toInt();
                    return true;
                }
            }
        }
        return false;
    }

    // Every event logged so far.
    const QList<QJsonObject> &events()
    {
        m_process.waitForReadyRead(0);
        while (m_process.canReadLine())
            m_events.append(QJsonDocument::fromJson(m_process.readLine()).object());
        return m_events;
    }

    QList<QJsonObject> eventsNamed(const QString &name)
    {
        QList<QJsonObject> out;
        for (const QJsonObject &e : events())
            if (e.value("event").toString() == name)
                out.append(e);
        return out;
    }

    int count(const QString &name) { return eventsNamed(name).size(); }

    int port = 0;

private:
    QProcess m_process;
    QList<QJsonObject> m_events;
};

// Open descriptors of this process, to show that nothing leaks.
inline int openDescriptors()
{
    return int(QDir("/proc/self/fd").entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System).size());
}
