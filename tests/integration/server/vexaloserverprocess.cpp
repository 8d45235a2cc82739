/*
 * Runs the server program as a child process for a test and reports problems as text, empty on
 * success. start calls launch, which stops any earlier child, adds the CA path and the caller's
 * variables to the system environment, and starts the program. start then probes the listen port
 * on localhost until a connection succeeds, the child stops running, or the limit passes. The
 * nested Process sets the open-file limit inside the child before the program runs.
 */
#include "vexaloserverprocess.h"

#include "support/sanitizer/stopchild.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpSocket>
#include <QThread>

#include <sys/resource.h>

namespace {
// A program start and its first listen under AddressSanitizer on a loaded
// machine; the wait ends as soon as the port answers.
constexpr int kStartLimitMs = 60000;
} // namespace

void VexaloServerProcess::Process::setupChildProcess()
{
    // Zero or a negative value leaves the inherited limit untouched; soft and hard limits get the
    // same value.
    if (openFileLimit > 0) {
        const rlimit files{rlim_t(openFileLimit), rlim_t(openFileLimit)};
        setrlimit(RLIMIT_NOFILE, &files);
    }
}

VexaloServerProcess::~VexaloServerProcess()
{
    stop();
}

QString VexaloServerProcess::launch(const QStringList &arguments, const QString &caFile,
                                    const QProcessEnvironment &extra)
{
    // One QProcess serves every start, so a child still running must end first.
    stop();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VEXALO_CA_FILE"), caFile);
    env.insert(extra);
    m_process.setProcessEnvironment(env);
    m_process.setProcessChannelMode(QProcess::ForwardedChannels);
    const QString program = !m_program.isEmpty()
        ? m_program
        : qEnvironmentVariable("VEXALO_BUILD_DIR") + QStringLiteral("/server/vexaloserver");
    m_process.start(program, arguments);
    if (!m_process.waitForStarted(kStartLimitMs))
        return QStringLiteral("cannot start %1").arg(program);
    return QString();
}

QString VexaloServerProcess::start(const QStringList &arguments, const QString &caFile,
                                   const QProcessEnvironment &extra)
{
    const QString error = launch(arguments, caFile, extra);
    if (!error.isEmpty())
        return error;
    // The sixth argument is the port; fewer than six arguments give port 0.
    const quint16 port = quint16(arguments.value(5).toUInt());
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < kStartLimitMs) {
        if (m_process.state() != QProcess::Running)
            return QStringLiteral("vexaloserver ended: ") + exitDescription(0);
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, port);
        if (probe.waitForConnected(1000))
            return QString();
        // A refused connection returns quickly, so this pause keeps the loop from spinning.
        QThread::msleep(20);
    }
    return QStringLiteral("vexaloserver does not listen on port %1 after %2 ms").arg(port).arg(t.elapsed());
}

void VexaloServerProcess::stop()
{
    stopChild(m_process);
}

QString VexaloServerProcess::exitDescription(int waitMs)
{
    // A child still running after waitMs is reported as "running".
    if (m_process.state() != QProcess::NotRunning && !m_process.waitForFinished(waitMs))
        return QStringLiteral("running");
    if (m_process.exitStatus() == QProcess::CrashExit)
        return QStringLiteral("crashed (%1)").arg(m_process.errorString());
    return QStringLiteral("exit status %1").arg(m_process.exitCode());
}
