#include "fakenodeprocess.h"

#include "support/sanitizer/stopchild.h"

#include <QFile>
#include <QJsonDocument>

namespace {

// A program start under AddressSanitizer on a loaded machine; the waits end
// as soon as the node has said where it listens.
constexpr int kStartLimitMs = 60000;

QTemporaryDir *sharedDir()
{
    // Function-local static: one directory for the whole process, removed at exit, so every caller
    // shares the same CA files.
    static QTemporaryDir dir;
    return &dir;
}

} // namespace

QString FakeNodeProcess::makeCa(const QString &dir, const QStringList &addresses)
{
    QProcess ca;
    ca.start(qEnvironmentVariable("VEXALO_SOURCE_DIR") + QStringLiteral("/tests/tools/make-test-ca"),
             QStringList{dir} + addresses);
    // A timeout, crash or nonzero exit all count as failure, and the returned text carries the
    // script's stderr.
    if (!ca.waitForFinished(60000) || ca.exitStatus() != QProcess::NormalExit || ca.exitCode() != 0)
        return QStringLiteral("make-test-ca failed: ") + QString::fromLocal8Bit(ca.readAllStandardError());
    return QString();
}

QString FakeNodeProcess::caDir()
{
    return sharedDir()->path();
}

QString FakeNodeProcess::prepare()
{
    const QString dir = caDir();
    const QString error = makeCa(dir, {QStringLiteral("127.0.0.1")});
    if (!error.isEmpty())
        return error;
    const QString settings = dir + QStringLiteral("/settings.ini");
    QFile f(settings);
    if (!f.open(QIODevice::WriteOnly))
        return QStringLiteral("cannot write the settings file");
    f.write("[tls]\ncaBundle=" + QFile::encodeName(dir) + "/ca.pem\n");
    f.close();
    qputenv("VEXALO_SETTINGS", QFile::encodeName(settings));
    return QString();
}

FakeNodeProcess::FakeNodeProcess()
{
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
}

FakeNodeProcess::~FakeNodeProcess()
{
    stop();
}

QString FakeNodeProcess::start(const QStringList &extraArgs, qint32 userId, qint32 accountValue,
                               const QString &tokenHex, const QString &certName)
{
    const QString certs = caDir() + QLatin1Char('/') + certName;
    return startWithArgs(QStringList{QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"),
                                     QStringLiteral("--cert"), certs + QStringLiteral(".pem"),
                                     QStringLiteral("--key"), certs + QStringLiteral(".key"),
                                     QStringLiteral("--user"), QString::number(userId),
                                     QStringLiteral("--account"), QString::number(accountValue),
                                     QStringLiteral("--token"), tokenHex}
                         + extraArgs);
}

QString FakeNodeProcess::fastNode()
{
    return qEnvironmentVariable("VEXALO_BUILD_DIR") + QStringLiteral("/tests/fakes/fastnode/fastnode");
}

QString FakeNodeProcess::startWithArgs(const QStringList &args, const QString &nodeProgram)
{
    stop();
    QStringList all = args;
    // A --log path given by the caller is kept so log() reads that same file; otherwise the node
    // logs to node.log in m_dir, added as an extra argument. A trailing --log with no value counts
    // as absent.
    const int log = all.indexOf(QStringLiteral("--log"));
    if (log >= 0 && log + 1 < all.size()) {
        m_logPath = all.at(log + 1);
    } else {
        m_logPath = m_dir.filePath(QStringLiteral("node.log"));
        all << QStringLiteral("--log") << m_logPath;
    }
    const QString program = !nodeProgram.isEmpty()
        ? nodeProgram
        : qEnvironmentVariable("VEXALO_BUILD_DIR") + QStringLiteral("/tests/fakes/node/fakenode");
    // Reset first, so m_port stays 0 on every failure path below.
    m_port = 0;
    m_process.start(program, all);
    if (!m_process.waitForStarted(kStartLimitMs))
        return QStringLiteral("cannot start %1").arg(program);
    QByteArray line;
    // Output may arrive in pieces, so reading goes on until a newline is seen. Each wait is
    // bounded by kStartLimitMs, so the total wait can exceed it.
    while (!line.contains('\n')) {
        if (!m_process.waitForReadyRead(kStartLimitMs))
            return QStringLiteral("fake node did not start");
        line += m_process.readAllStandardOutput();
    }
    if (!line.startsWith("listening "))
        return QStringLiteral("fake node said: ") + QString::fromLocal8Bit(line);
    // "listening " is 10 characters: "listening 41235\n" gives 41235, and a non-numeric tail gives
    // 0.
    m_port = quint16(line.mid(10).trimmed().toUInt());
    return QString();
}

void FakeNodeProcess::stop()
{
    stopChild(m_process);
}

QList<QJsonObject> FakeNodeProcess::log(const QString &event) const
{
    return readLog(m_logPath, event);
}

QList<QJsonObject> FakeNodeProcess::readLog(const QString &path, const QString &event)
{
    QList<QJsonObject> out;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return out;
    // Lines that are not JSON objects, including the empty piece after the final newline, parse to
    // empty objects and are skipped. An empty event keeps every entry, and a missing file gives an
    // empty list.
    for (const QByteArray &line : f.readAll().split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (!o.isEmpty() && (event.isEmpty() || o.value(QStringLiteral("event")).toString() == event))
            out.append(o);
    }
    return out;
}
