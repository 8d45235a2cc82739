// The window's pages under Xvfb, driven through their items and the
// window's signals (tst_pages.qml), with the real bridge object and service
// core against the fake backend. The hosts file switch works on a hosts
// file in the test's own folder.
#include "windowharness.h"

#include "ui/qrcodeimageprovider.h"

#include <QApplication>
#include <QDir>
#include <QQmlContext>
#include <QQmlEngine>
#include <QtQuickTest>

class Setup : public QObject
{
    Q_OBJECT
public slots:
    void applicationAvailable()
    {
        const QString etc = m_harness.folder() + QStringLiteral("/etc/");
        if (!QDir().mkpath(etc))
            qFatal("no hosts folder");
        const QByteArray settings = "[platform]\nhostsDir=" + etc.toUtf8()
                                    + "\n[systemTools]\ndnsBackend=resolvconf\nresolvConf=" + etc.toUtf8()
                                    + "resolv.conf\n";
        if (!m_harness.start(settings))
            qFatal("the client fixture does not start");
    }
    void qmlEngineAvailable(QQmlEngine *engine)
    {
        QrCodeImageProvider::install(engine);
        engine->rootContext()->setContextProperty(QStringLiteral("harness"), &m_harness);
    }

private:
    WindowHarness m_harness;
};

int main(int argc, char **argv)
{
    // The tray icon needs the widgets application.
    QApplication app(argc, argv);
    Setup setup;
    return quick_test_main_with_setup(argc, argv, "tst_pages", QUICK_TEST_SOURCE_DIR, &setup);
}

#include "tst_pages.moc"
