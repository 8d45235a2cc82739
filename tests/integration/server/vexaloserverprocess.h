#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

// The real vexaloserver for a test: started with its six arguments and the
// test CA in VEXALO_CA_FILE, ready once it accepts TCP connections on its
// listen port (127.0.0.1), stopped when the object goes (SIGTERM first: a
// sanitizer build then checks it for leaks).
class VexaloServerProcess
{
public:
    ~VexaloServerProcess();

    // arguments: the six of the command line. extra: variables added to the
    // environment. Returns an error text or "".
    QString start(const QStringList &arguments, const QString &caFile,
                  const QProcessEnvironment &extra = QProcessEnvironment());
    // The same without waiting for the listen port.
    QString launch(const QStringList &arguments, const QString &caFile,
                   const QProcessEnvironment &extra = QProcessEnvironment());
    void stop();
    bool isRunning() const { return m_process.state() == QProcess::Running; }
    qint64 processId() const { return m_process.processId(); }
    // For the starts that follow: another build of the program (a path),
    // and a limit of open files (soft and hard) for the program alone; 0
    // leaves it the test's own.
    void setProgram(const QString &program) { m_program = program; }
    void setOpenFileLimit(int files) { m_process.openFileLimit = files; }
    // How the program ended, for messages: waits up to waitMs for a
    // program on its way out (a crash report takes a moment).
    QString exitDescription(int waitMs = 2000);

private:
    // Sets the limit in the child, between fork and exec.
    class Process : public QProcess
    {
    public:
        int openFileLimit = 0;

    protected:
        void setupChildProcess() override;
    };

    Process m_process;
    QString m_program;
};
