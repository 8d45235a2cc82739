#include <QtTest>

#include <QProcess>

#include <sys/stat.h>

// The real sidetool replacing a client in a temporary application folder.
// The clients are small scripts that note their start in a marker file;
// a "running" client is a copy of sleep started from the target path. The
// disk-full case mounts a small tmpfs, so the test runs in a mount namespace
// of its own (unshare -m).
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
    void clientThatDoesNotEnd();
    void idleWithoutArguments();

private:
    QString makeClient(const QString &path, const QByteArray &name, int mode, int padding = 0,
                       const QByteArray &interpreter = "#!/bin/sh");
    QString marker() const { return m_dir.filePath(QStringLiteral("started")); }
    QByteArray started(bool expectSomething);
    int runSidetool(const QStringList &args, int timeoutMs = 30000);

    QTemporaryDir m_dir;
    QString m_sidetool;
    QString m_small; // a 64 KiB file system
    QList<QProcess *> m_running;
};

namespace {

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

QByteArray TestSidetool::started(bool expectSomething)
{
    if (expectSomething) {
        QElapsedTimer clock;
        clock.start();
        while (!readAll(marker()).endsWith('\n') && clock.elapsed() < 10000)
            QTest::qWait(20);
    } else {
        // give a wrongly started client the time to show up
        QTest::qWait(300);
    }
    return readAll(marker()).trimmed();
}

int TestSidetool::runSidetool(const QStringList &args, int timeoutMs)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedChannels);
    p.start(m_sidetool, args);
    if (!p.waitForFinished(timeoutMs) || p.exitStatus() != QProcess::NormalExit)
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
    QCOMPARE(started(!startedClient.isEmpty()), startedClient);
}

// The old client still runs when sidetool starts: it waits, then replaces.
void TestSidetool::waitsForTheClientToEnd()
{
    const QString target = m_dir.filePath(QStringLiteral("app/vexalo"));
    QDir().mkpath(QFileInfo(target).absolutePath());
    QVERIFY(QFile::copy(QStandardPaths::findExecutable(QStringLiteral("sleep")), target));
    const QString freshPath = makeClient(m_dir.filePath(QStringLiteral("download/vexalo")), "new", 0755);
    QProcess client;
    client.start(target, {QStringLiteral("1.5")});
    QVERIFY(client.waitForStarted());
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(runSidetool({target, freshPath}), 0);
    QVERIFY2(clock.elapsed() >= 1000, "replaced while the client ran");
    QCOMPARE(started(true), QByteArray("new"));
    QVERIFY(!QFileInfo::exists(target + QStringLiteral(".old")));
    client.waitForFinished();
}

void TestSidetool::clientThatDoesNotEnd()
{
    const QString target = m_dir.filePath(QStringLiteral("app/vexalo"));
    QDir().mkpath(QFileInfo(target).absolutePath());
    QVERIFY(QFile::copy(QStandardPaths::findExecutable(QStringLiteral("sleep")), target));
    const QByteArray oldBytes = readAll(target);
    const QString freshPath = makeClient(m_dir.filePath(QStringLiteral("download/vexalo")), "new", 0755);
    auto *client = new QProcess;
    m_running << client;
    client->start(target, {QStringLiteral("600")});
    QVERIFY(client->waitForStarted());
    QCOMPARE(runSidetool({target, freshPath}), 3);
    QVERIFY(readAll(target) == oldBytes);
    QVERIFY(QFileInfo::exists(freshPath));
    QCOMPARE(client->state(), QProcess::Running);
    QCOMPARE(started(false), QByteArray());
}

void TestSidetool::idleWithoutArguments()
{
    QProcess p;
    p.start(m_sidetool, QStringList());
    QVERIFY(p.waitForStarted());
    QVERIFY(!p.waitForFinished(500));
    p.kill();
    p.waitForFinished();
}

QTEST_GUILESS_MAIN(TestSidetool)
#include "tst_sidetool.moc"
