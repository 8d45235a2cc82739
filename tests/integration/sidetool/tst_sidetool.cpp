#include <QtTest>

#include <QProcess>

#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

// The real sidetool replacing a client in a temporary application folder.
// The clients are small scripts that note their start in a marker file;
// a "running" client is a copy of sleep started from the target path. The
// disk-full case mounts a small tmpfs, so the test runs in a mount namespace
// of its own (unshare -m). This process adopts every program that sidetool
// starts (a child subreaper): what it started shows among its children.
class TestSidetool : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void replace_data();
    void replace();
    void waitsForTheClientToEnd();
    void clientThatQuitsSlowly_data();
    void clientThatQuitsSlowly();
    void clientThatDoesNotEnd();
    void idleWithoutArguments();

private:
    QString makeClient(const QString &path, const QByteArray &name, int mode, int padding = 0,
                       const QByteArray &interpreter = "#!/bin/sh");
    QString marker() const { return m_dir.filePath(QStringLiteral("started")); }
    // Waits for the marker file's first line: the client that was started.
    QByteArray started();
    int runSidetool(const QStringList &args);
    // Sets update/replacerWaitMs for the sidetool runs that follow.
    void setClientWait(int ms);

    QTemporaryDir m_dir;
    QString m_sidetool;
    QString m_small; // a 64 KiB file system
    QList<QProcess *> m_running;
};

namespace {

// What a loaded machine meets (program starts under AddressSanitizer, every
// core busy); waits end as soon as their condition holds.
constexpr int kLoadedMs = 60000;

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

int mode(const QString &path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// The processes whose parent is this one, zombies included (a program
// sidetool started comes here when sidetool's own child ends).
QSet<qint64> childProcesses()
{
    QSet<qint64> out;
    const QByteArray me = QByteArray::number(qint64(::getpid()));
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        // pid (comm) state ppid ...: comm may hold blanks
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields.at(1) == me)
            out.insert(entry.toLongLong());
    }
    return out;
}

// Whether the process's main thread sleeps in poll, as an event loop with
// nothing to do does.
bool sleepsInEventLoop(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/task/%1/syscall").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const QByteArray call = f.readAll().split(' ').value(0).trimmed();
    return call == "7" || call == "271"; // poll, ppoll
}

bool run(const QString &program, const QStringList &args)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedChannels);
    p.start(program, args);
    return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

} // namespace

void TestSidetool::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_sidetool = qEnvironmentVariable("VEXALO_BUILD_DIR") + QStringLiteral("/sidetool/sidetool");
    QVERIFY(QFileInfo(m_sidetool).isExecutable());
    qputenv("SIDETOOL_TEST_MARKER", QFile::encodeName(marker()));
    QCOMPARE(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    m_small = m_dir.filePath(QStringLiteral("small"));
    QVERIFY(QDir().mkpath(m_small));
    QVERIFY2(run(QStringLiteral("mount"), {"-t", "tmpfs", "-o", "size=64k", "tmpfs", m_small}),
             "mounting a tmpfs needs root in a mount namespace of the test's own");
}

void TestSidetool::cleanupTestCase()
{
    for (QProcess *p : m_running) {
        p->kill();
        p->waitForFinished();
        delete p;
    }
    run(QStringLiteral("umount"), {m_small});
}

void TestSidetool::init()
{
    QFile::remove(marker());
    // Long enough for every client that ends (and the least sidetool takes).
    setClientWait(kLoadedMs);
    for (const QString &sub : {QStringLiteral("app"), QStringLiteral("my apps"), QStringLiteral("download")})
        QDir(m_dir.filePath(sub)).removeRecursively();
    QDir small(m_small);
    for (const QString &f : small.entryList(QDir::Files | QDir::Hidden))
        small.remove(f);
}

// A client script that notes "<name>" in the marker file when it starts.
QString TestSidetool::makeClient(const QString &path, const QByteArray &name, int fileMode, int padding,
                                 const QByteArray &interpreter)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write %s", qPrintable(path));
    f.write(interpreter + "\necho " + name + " >> \"$SIDETOOL_TEST_MARKER\"\n");
    if (padding > 0)
        f.write("# " + QByteArray(padding, 'x') + "\n");
    f.close();
    ::chmod(QFile::encodeName(path).constData(), mode_t(fileMode));
    return path;
}

QByteArray TestSidetool::started()
{
    QTest::qWaitFor([this] { return readAll(marker()).endsWith('\n'); }, kLoadedMs);
    return readAll(marker()).trimmed();
}

void TestSidetool::setClientWait(int ms)
{
    const QString settings = m_dir.filePath(QStringLiteral("settings.ini"));
    QFile f(settings);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write %s", qPrintable(settings));
    f.write("[update]\nreplacerWaitMs=" + QByteArray::number(ms) + "\n");
    f.close();
    qputenv("VEXALO_SETTINGS", QFile::encodeName(settings));
}

int TestSidetool::runSidetool(const QStringList &args)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedChannels);
    p.start(m_sidetool, args);
    // sidetool's own wait for the client is shorter
    if (!p.waitForFinished(3 * kLoadedMs) || p.exitStatus() != QProcess::NormalExit)
        return -1;
    return p.exitCode();
}

void TestSidetool::replace_data()
{
    QTest::addColumn<QString>("folder");      // of the client
    QTest::addColumn<QString>("old");         // "script", "none", "backup only"
    QTest::addColumn<QString>("fresh");       // "script", "missing", "not executable", "big", "does not run"
    QTest::addColumn<bool>("bothArguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("targetAfter"); // "old", "new", "none"
    QTest::addColumn<QByteArray>("startedClient");
    QTest::addColumn<bool>("freshLeft");         // the new file is still where it was

    QTest::newRow("success") << "app" << "script" << "script" << true << 0 << QByteArray("new")
                             << QByteArray("new") << false;
    QTest::newRow("folder with blanks") << "my apps" << "script" << "script" << true << 0 << QByteArray("new")
                                        << QByteArray("new") << false;
    QTest::newRow("no client yet") << "app" << "none" << "script" << true << 0 << QByteArray("new")
                                   << QByteArray("new") << false;
    QTest::newRow("an interrupted run left the backup") << "app" << "backup only" << "script" << true << 0
                                                        << QByteArray("new") << QByteArray("new") << false;
    QTest::newRow("new file missing") << "app" << "script" << "missing" << true << 2 << QByteArray("old")
                                      << QByteArray("old") << false;
    QTest::newRow("new file not executable") << "app" << "script" << "not executable" << true << 2
                                             << QByteArray("old") << QByteArray("old") << true;
    QTest::newRow("one argument") << "app" << "script" << "script" << false << 1 << QByteArray("old")
                                  << QByteArray() << true;
    QTest::newRow("disk full while moving: rolled back") << "small" << "script" << "big" << true << 4
                                                         << QByteArray("old") << QByteArray("old") << true;
    QTest::newRow("new client does not start: rolled back") << "app" << "script" << "does not run" << true << 5
                                                             << QByteArray("old") << QByteArray("old") << true;
}

void TestSidetool::replace()
{
    QFETCH(QString, folder);
    QFETCH(QString, old);
    QFETCH(QString, fresh);
    QFETCH(bool, bothArguments);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, targetAfter);
    QFETCH(QByteArray, startedClient);
    QFETCH(bool, freshLeft);

    const QString target = (folder == "small" ? m_small : m_dir.filePath(folder)) + QStringLiteral("/vexalo");
    const QString backup = target + QStringLiteral(".old");
    const QString freshPath = m_dir.filePath(QStringLiteral("download/vexalo"));
    QByteArray oldBytes;
    QDir().mkpath(QFileInfo(target).absolutePath());
    if (old != "none") {
        makeClient(target, "old", 0750);
        oldBytes = readAll(target);
        if (old == "backup only")
            QVERIFY(QFile::rename(target, backup));
    }
    if (fresh == "script")
        makeClient(freshPath, "new", 0755);
    else if (fresh == "not executable")
        makeClient(freshPath, "new", 0644);
    else if (fresh == "big")
        makeClient(freshPath, "new", 0755, 256 * 1024);
    else if (fresh == "does not run")
        makeClient(freshPath, "new", 0755, 0, "#!/nonexistent/interpreter");
    const QByteArray freshBytes = readAll(freshPath);

    QStringList args{target};
    if (bothArguments)
        args << freshPath;
    const QSet<qint64> before = childProcesses();
    QCOMPARE(runSidetool(args), exitCode);

    if (targetAfter == "old") {
        QVERIFY(readAll(target) == oldBytes);
        QCOMPARE(mode(target), 0750);
    } else {
        QVERIFY(readAll(target) == freshBytes);
        QCOMPARE(mode(target), old == "none" ? 0755 : 0750); // the replaced client's mode
    }
    QVERIFY(!QFileInfo::exists(backup));
    QCOMPARE(QFileInfo::exists(freshPath), freshLeft);
    if (freshLeft)
        QVERIFY(readAll(freshPath) == freshBytes);
    if (startedClient.isEmpty()) {
        // sidetool has ended: anything it started would be ours by now
        QCOMPARE(childProcesses() - before, QSet<qint64>());
        QCOMPARE(readAll(marker()), QByteArray());
    } else {
        QCOMPARE(started(), startedClient);
    }
}

// The old client still runs when sidetool starts: it waits, then replaces.
void TestSidetool::waitsForTheClientToEnd()
{
    const QString target = m_dir.filePath(QStringLiteral("app/vexalo"));
    QDir().mkpath(QFileInfo(target).absolutePath());
    QVERIFY(QFile::copy(QStandardPaths::findExecutable(QStringLiteral("sleep")), target));
    const QString freshPath = makeClient(m_dir.filePath(QStringLiteral("download/vexalo")), "new", 0755);
    // The clock starts before the client: however late this test sees the
    // client running, the client ends at least 1.5 s after it.
    QElapsedTimer clock;
    clock.start();
    QProcess client;
    client.start(target, {QStringLiteral("1.5")});
    QVERIFY(client.waitForStarted(kLoadedMs));
    QCOMPARE(runSidetool({target, freshPath}), 0);
    QVERIFY2(clock.elapsed() >= 1500, qPrintable(QStringLiteral("replaced %1 ms after the client's start, while it ran")
                                                      .arg(clock.elapsed())));
    QCOMPARE(started(), QByteArray("new"));
    QVERIFY(!QFileInfo::exists(target + QStringLiteral(".old")));
    client.waitForFinished(kLoadedMs);
}

void TestSidetool::clientThatQuitsSlowly_data()
{
    QTest::addColumn<int>("waitSetting");
    QTest::newRow("waiting as long as a loaded machine needs") << kLoadedMs;
    // a settings file cannot make sidetool give up within a minute
    QTest::newRow("a setting of one second") << 1000;
}

// A client whose quit takes longer than five seconds (the global mode's
// tear-down, a request still waiting for its answer) is still replaced and
// started again once it has ended.
void TestSidetool::clientThatQuitsSlowly()
{
    QFETCH(int, waitSetting);
    setClientWait(waitSetting);
    constexpr int kQuitMs = 6000;
    const QString target = m_dir.filePath(QStringLiteral("app/vexalo"));
    QDir().mkpath(QFileInfo(target).absolutePath());
    QVERIFY(QFile::copy(QStandardPaths::findExecutable(QStringLiteral("sleep")), target));
    const QString freshPath = makeClient(m_dir.filePath(QStringLiteral("download/vexalo")), "new", 0755);
    const QByteArray freshBytes = readAll(freshPath);
    QProcess client;
    client.start(target, {QStringLiteral("600")});
    QVERIFY(client.waitForStarted(kLoadedMs));

    QProcess replacer;
    replacer.setProcessChannelMode(QProcess::ForwardedChannels);
    QElapsedTimer waiting;
    replacer.start(m_sidetool, {target, freshPath});
    QVERIFY(replacer.waitForStarted(kLoadedMs));
    waiting.start();
    // The client goes on quitting for kQuitMs; sidetool keeps waiting and
    // touches nothing meanwhile. (Giving up early is a matter of time
    // passed: that time is the proof.)
    QVERIFY2(!replacer.waitForFinished(kQuitMs), qPrintable(QStringLiteral("sidetool ended with %1 while the client ran")
                                                                .arg(replacer.exitCode())));
    QVERIFY(waiting.elapsed() >= kQuitMs);
    QCOMPARE(readAll(marker()), QByteArray());
    QVERIFY(readAll(freshPath) == freshBytes);
    // Now it has ended.
    client.kill();
    QVERIFY(client.waitForFinished(kLoadedMs));

    QVERIFY(replacer.waitForFinished(kLoadedMs));
    QCOMPARE(replacer.exitCode(), 0);
    QCOMPARE(started(), QByteArray("new"));
    QVERIFY(readAll(target) == freshBytes);
    QVERIFY(!QFileInfo::exists(freshPath));
    QVERIFY(!QFileInfo::exists(target + QStringLiteral(".old")));
}

// A client that does not end within the wait (a minute, the least there
// is): nothing is replaced or started, both files stay for the client's next
// start, exit status 3.
void TestSidetool::clientThatDoesNotEnd()
{
    const QString target = m_dir.filePath(QStringLiteral("app/vexalo"));
    QDir().mkpath(QFileInfo(target).absolutePath());
    QVERIFY(QFile::copy(QStandardPaths::findExecutable(QStringLiteral("sleep")), target));
    const QByteArray oldBytes = readAll(target);
    const QString freshPath = makeClient(m_dir.filePath(QStringLiteral("download/vexalo")), "new", 0755);
    const QByteArray freshBytes = readAll(freshPath);
    auto *client = new QProcess;
    m_running << client;
    client->start(target, {QStringLiteral("600")});
    QVERIFY(client->waitForStarted(kLoadedMs));
    const QSet<qint64> before = childProcesses();
    QCOMPARE(runSidetool({target, freshPath}), 3);
    QVERIFY(readAll(target) == oldBytes);
    QVERIFY(readAll(freshPath) == freshBytes);
    QVERIFY(!QFileInfo::exists(target + QStringLiteral(".old")));
    QCOMPARE(client->state(), QProcess::Running);
    // sidetool has ended: anything it started would be ours by now
    QCOMPARE(childProcesses() - before, QSet<qint64>());
    QCOMPARE(readAll(marker()), QByteArray());
}

// Without arguments it waits in its event loop until it is stopped.
void TestSidetool::idleWithoutArguments()
{
    QProcess p;
    p.start(m_sidetool, QStringList());
    QVERIFY(p.waitForStarted(kLoadedMs));
    QVERIFY2(QTest::qWaitFor([&] { return p.state() != QProcess::Running || sleepsInEventLoop(p.processId()); },
                             kLoadedMs),
             "never came to rest");
    QCOMPARE(p.state(), QProcess::Running);
    QVERIFY(sleepsInEventLoop(p.processId()));
    p.kill();
    p.waitForFinished(kLoadedMs);
}

QTEST_GUILESS_MAIN(TestSidetool)
#include "tst_sidetool.moc"
