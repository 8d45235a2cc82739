// The window under Xvfb, driven through its pages and signals (the QML test
// file QUICK_TEST_SOURCE_DIR) with the real bridge object and service core
// against the fake backend.
#include "windowharness.h"

#include "ui/qrcodeimageprovider.h"

#include <QApplication>
#include <QQmlContext>
#include <QQmlEngine>
#include <QtQuickTest>

class Setup : public QObject
{
    Q_OBJECT
public slots:
    void applicationAvailable()
    {
        if (!m_harness.start())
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
    return quick_test_main_with_setup(argc, argv, QUICK_TEST_NAME, QUICK_TEST_SOURCE_DIR, &setup);
}

#include "tst_window.moc"
