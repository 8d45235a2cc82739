// client-driver: the client's start with the carried window (runClient,
// qrc:/qml/main.qml), with a test's hands on the window. Commands come on
// standard input, one a line, and do what the user does through the window:
//   login EMAIL PASSWORD       the login page's button (onLoginclicked)
//   nodehash NODE COUNTRY GRADE  a node without its address is connected
//                              (the window asks for it: getNodeHash)
//   quit                       the window is closed, and "退出" is chosen
//                              in the dialog that asks
// Each command is answered on standard output with "done COMMAND" once the
// window has it, or "error COMMAND: why".
#include "ui/clientstartup.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QSocketNotifier>
#include <QVariant>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

QQuickWindow *clientWindow()
{
    for (QWindow *w : QGuiApplication::topLevelWindows()) {
        auto *window = qobject_cast<QQuickWindow *>(w);
        if (window && window->findChild<QObject *>(QStringLiteral("quitDialog")))
            return window;
    }
    return nullptr;
}

void answer(const QByteArray &line)
{
    std::fprintf(stdout, "%s\n", line.constData());
    std::fflush(stdout);
}

// The "退出" button of the dialog that a closed window opens.
QObject *quitButton(QObject *dialog)
{
    for (QObject *child : dialog->findChildren<QObject *>()) {
        if (child->property("text").toString() == QStringLiteral("退出")
            && child->metaObject()->indexOfSignal("clicked()") >= 0)
            return child;
    }
    return nullptr;
}

QByteArray run(const QList<QByteArray> &words)
{
    QQuickWindow *window = clientWindow();
    if (!window)
        return "no window";
    const QByteArray command = words.value(0);
    if (command == "login" && words.size() == 3) {
        const bool ok = QMetaObject::invokeMethod(window, "onLoginclicked",
                                                  Q_ARG(QVariant, QString::fromUtf8(words.at(1))),
                                                  Q_ARG(QVariant, QString::fromUtf8(words.at(2))));
        return ok ? QByteArray() : "the window has no onLoginclicked";
    }
    if (command == "nodehash" && words.size() == 4) {
        const bool ok = QMetaObject::invokeMethod(window, "getNodeHash", Q_ARG(QVariant, words.at(1).toInt()),
                                                  Q_ARG(QVariant, words.at(2).toInt()),
                                                  Q_ARG(QVariant, words.at(3).toInt()));
        return ok ? QByteArray() : "the window has no getNodeHash";
    }
    if (command == "quit" && words.size() == 1) {
        // The window asks first instead of closing.
        if (window->close())
            return "the window closed without asking";
        QObject *dialog = window->findChild<QObject *>(QStringLiteral("quitDialog"));
        if (!dialog->property("visible").toBool())
            return "no quit dialog";
        QObject *button = quitButton(dialog);
        if (!button)
            return "no quit button";
        QMetaObject::invokeMethod(button, "clicked");
        return QByteArray();
    }
    return "unknown command";
}

class Driver : public QObject
{
public:
    explicit Driver(QObject *parent) : QObject(parent), m_notifier(STDIN_FILENO, QSocketNotifier::Read)
    {
        ::fcntl(STDIN_FILENO, F_SETFL, ::fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);
        connect(&m_notifier, &QSocketNotifier::activated, this, &Driver::readCommands);
    }

private:
    void readCommands()
    {
        char buffer[512];
        ssize_t n;
        while ((n = ::read(STDIN_FILENO, buffer, sizeof buffer)) > 0)
            m_pending.append(buffer, int(n));
        if (n == 0)
            m_notifier.setEnabled(false);
        int end;
        while ((end = m_pending.indexOf('\n')) >= 0) {
            const QByteArray line = m_pending.left(end).trimmed();
            m_pending.remove(0, end + 1);
            if (line.isEmpty())
                continue;
            const QByteArray error = run(line.split(' '));
            answer(error.isEmpty() ? "done " + line : "error " + line + ": " + error);
        }
    }

    QSocketNotifier m_notifier;
    QByteArray m_pending;
};

void installDriver()
{
    new Driver(QCoreApplication::instance());
}

Q_COREAPP_STARTUP_FUNCTION(installDriver)

} // namespace

int main(int argc, char **argv)
{
    return runClient(argc, argv, QUrl(QStringLiteral("qrc:/qml/main.qml")));
}
