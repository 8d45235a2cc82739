#include "fakenodeprocess.h"

#include "support/sanitizer/stopchild.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>

namespace {
QTemporaryDir *sharedDir()
{
    static QTemporaryDir dir;
    return &dir;
}
} // namespace

QString FakeNodeProcess::caDir()
{
    return sharedDir()->path();
}

QString FakeNodeProcess::prepare()
{
    const QString dir = caDir();
    QProcess ca;
    ca.start(qEnvironmentVariable("VEXALO_SOURCE_DIR") + QStringLiteral("/tests/tools/make-test-ca"),
             {dir, QStringLiteral("127.0.0.1")});
    if (!ca.waitForFinished(60000) || ca.exitCode() != 0)
        return QStringLiteral("make-test-ca failed: ") + QString::fromLocal8Bit(ca.readAllStandardError());
    const QString settings = dir + QStringLiteral("/settings.ini");
    QFile f(settings);
    if (!f.open(QIODevice::WriteOnly))
        return QStringLiteral("cannot write the settings file");
    f.write("[netServices]\ncaBundle=" + QFile::encodeName(dir) + "/ca.pem\n");
    f.close();
    qputenv("VEXALO_SETTINGS", QFile::encodeName(settings));
    return QString();
}

FakeNodeProcess::~FakeNodeProcess()
{
    stopChild(m_process);
}

QString FakeNodeProcess::start(const QStringList &extraArgs, qint32 userId, qint32 accountValue,
                               const QString &tokenHex, const QString &certName)
{
    const QString program = qEnvironmentVariable("VEXALO_BUILD_DIR") + QStringLiteral("/tests/fakes/node/fakenode");
    QStringList args{QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"),
                     QStringLiteral("--cert"), caDir() + QLatin1Char('/') + certName + QStringLiteral(".pem"),
                     QStringLiteral("--key"), caDir() + QLatin1Char('/') + certName + QStringLiteral(".key"),
                     QStringLiteral("--user"), QString::number(userId),
                     QStringLiteral("--account"), QString::number(accountValue),
                     QStringLiteral("--token"), tokenHex,
                     QStringLiteral("--log"), m_dir.filePath(QStringLiteral("node.log"))};
    args += extraArgs;
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start(program, args);
    if (!m_process.waitForStarted(10000))
        return QStringLiteral("cannot start %1").arg(program);
    QByteArray line;
    while (!line.contains('\n')) {
        if (!m_process.waitForReadyRead(10000))
            return QStringLiteral("fake node did not start");
        line += m_process.readAllStandardOutput();
    }
    if (!line.startsWith("listening "))
        return QStringLiteral("fake node said: ") + QString::fromLocal8Bit(line);
    m_port = quint16(line.mid(10).trimmed().toUInt());
    return QString();
}

QList<QJsonObject> FakeNodeProcess::log(const QString &event) const
{
    QList<QJsonObject> out;
    QFile f(m_dir.filePath(QStringLiteral("node.log")));
    if (!f.open(QIODevice::ReadOnly))
        return out;
    for (const QByteArray &line : f.readAll().split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (!o.isEmpty() && (event.isEmpty() || o.value(QStringLiteral("event")).toString() == event))
            out.append(o);
    }
    return out;
}
