#include <QtTest>

#include "ui/private/previousexecutable.h"

#include <QProcess>
#include <QTemporaryDir>

#include <memory>

// An earlier client executable named on the command line: which files are
// deleted and which processes are stopped. The "processes" are copies of
// sleep under the names of the case; the client is a file named "vexalo" in
// its own folder.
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
        p->waitForFinished(5000);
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
    return p->waitForStarted(5000) ? p : nullptr;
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
        QCOMPARE(named->waitForFinished(handled ? 5000 : 200), handled);
        QCOMPARE(QFile::exists(namedPath), !handled);
    }
    if (elsewhere)
        QCOMPARE(elsewhere->state(), QProcess::Running);
    QVERIFY(QFile::exists(client()));
}

QTEST_GUILESS_MAIN(TestPreviousExecutable)
#include "tst_previousexecutable.moc"
