#include <QtTest>

#include "ui/private/previousexecutable.h"

#include <QProcess>
#include <QTemporaryDir>

#include <csignal>
#include <memory>

// An earlier client executable named on the command line: which files are
// deleted and which processes are stopped. The "processes" are copies of
// sleep under the names of the case; the client is a file named "vexalo" in
// its own folder.
namespace {

// Whether the process has ended or has a signal that ends it waiting.
bool endingSignalSent(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray fields = stat.readAll();
    const int close = fields.lastIndexOf(')');
    if (close < 0 || close + 2 >= fields.size() || fields.at(close + 2) == 'Z')
        return true;
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return true;
    constexpr quint64 ending = (1ULL << (SIGKILL - 1)) | (1ULL << (SIGTERM - 1));
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("SigPnd:") || line.startsWith("ShdPnd:")) {
            if (line.mid(7).trimmed().toULongLong(nullptr, 16) & ending)
                return true;
        }
    }
    return false;
}

} // namespace

class TestPreviousExecutable : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void argument_data();
    void argument();

private:
    QString client(const QString &name = QStringLiteral("vexalo")) const { return m_dir.filePath("client/" + name); }
    QString other(const QString &name) const { return m_dir.filePath("other/" + name); }
    // A copy of sleep at path, running.
    QProcess *runCopy(const QString &path);

    QTemporaryDir m_dir;
    std::vector<std::unique_ptr<QProcess>> m_processes;
};

void TestPreviousExecutable::init()
{
    QVERIFY(m_dir.isValid());
    QDir().mkpath(m_dir.filePath("client"));
    QDir().mkpath(m_dir.filePath("other"));
    QFile f(client());
    QVERIFY(f.open(QIODevice::WriteOnly));
}

void TestPreviousExecutable::cleanup()
{
    for (auto &p : m_processes) {
        p->kill();
        p->waitForFinished(60000);
    }
    m_processes.clear();
    QDir(m_dir.filePath("client")).removeRecursively();
    QDir(m_dir.filePath("other")).removeRecursively();
}

QProcess *TestPreviousExecutable::runCopy(const QString &path)
{
    QFile::remove(path);
    if (!QFile::copy(QStandardPaths::findExecutable("sleep"), path))
        return nullptr;
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    m_processes.push_back(std::make_unique<QProcess>());
    QProcess *p = m_processes.back().get();
    p->start(path, {"300"});
    return p->waitForStarted(60000) ? p : nullptr;
}

void TestPreviousExecutable::argument_data()
{
    QTest::addColumn<QString>("argument");   // relative names resolve in the client's folder
    QTest::addColumn<QString>("file");       // the file the argument names, made and run first
    QTest::addColumn<QString>("alsoRunning"); // another file of the same name, also running
    QTest::addColumn<bool>("handled");

    QTest::newRow("in the client's folder") << "client/vexalo-1.0.6.exe" << "client/vexalo-1.0.6.exe" << "" << true;
    QTest::newRow("relative name") << "vexalo-1.0.6.exe" << "client/vexalo-1.0.6.exe" << "" << true;
    QTest::newRow("same name elsewhere keeps running")
        << "client/vexalo-1.0.6.exe" << "client/vexalo-1.0.6.exe" << "other/vexalo-1.0.6.exe" << true;
    QTest::newRow("suffix in capitals") << "client/vexalo-1.0.6.EXE" << "client/vexalo-1.0.6.EXE" << "" << false;
    QTest::newRow("no suffix") << "client/vexalo-1.0.6" << "client/vexalo-1.0.6" << "" << false;
    QTest::newRow("another folder") << "other/vexalo-1.0.6.exe" << "other/vexalo-1.0.6.exe" << "" << false;
    QTest::newRow("another program's name") << "client/sleep.exe" << "client/sleep.exe" << "" << false;
    QTest::newRow("missing file") << "client/vexalo-gone.exe" << "" << "" << false;
    QTest::newRow("link out of the folder") << "client/vexalo-link.exe" << "link:other/vexalo-1.0.6.exe" << "" << false;
}

void TestPreviousExecutable::argument()
{
    QFETCH(QString, argument);
    QFETCH(QString, file);
    QFETCH(QString, alsoRunning);
    QFETCH(bool, handled);

    QProcess *named = nullptr;
    QString namedPath;
    if (file.startsWith("link:")) {
        namedPath = m_dir.filePath(file.mid(5));
        named = runCopy(namedPath);
        QVERIFY(QFile::link(namedPath, m_dir.filePath(argument)));
    } else if (!file.isEmpty()) {
        namedPath = m_dir.filePath(file);
        named = runCopy(namedPath);
        QVERIFY(named);
    }
    QProcess *elsewhere = alsoRunning.isEmpty() ? nullptr : runCopy(m_dir.filePath(alsoRunning));

    const QString previous = QDir::current().path();
    QDir::setCurrent(m_dir.filePath("client"));
    const QString given = argument.startsWith("client/") || argument.startsWith("other/") ? m_dir.filePath(argument)
                                                                                          : argument;
    const bool result = removePreviousExecutable(given, client());
    QDir::setCurrent(previous);

    QCOMPARE(result, handled);
    if (named) {
        if (handled) {
            QVERIFY(named->waitForFinished(60000));
        } else {
            // a signal sent by the call is pending once it returns, or has
            // ended the process already: neither may be the case
            QVERIFY(!endingSignalSent(named->processId()));
            QCOMPARE(named->state(), QProcess::Running);
        }
        QCOMPARE(QFile::exists(namedPath), !handled);
    }
    if (elsewhere)
        QCOMPARE(elsewhere->state(), QProcess::Running);
    QVERIFY(QFile::exists(client()));
}

QTEST_GUILESS_MAIN(TestPreviousExecutable)
#include "tst_previousexecutable.moc"
