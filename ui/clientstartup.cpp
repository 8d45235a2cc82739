#include "ui/clientstartup.h"

#include "assets/resourcebundle.h"
#include "core/appsettings.h"
#include "core/programexit.h"
#include "ui/middlewarewidget.h"
#include "ui/qrcodeimageprovider.h"
#include "ui/private/previousexecutable.h"
#include "ui/private/quitsignals.h"
#include "ui/private/singleinstance.h"
#include "ui/private/strayupdate.h"

#include <QApplication>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickWindow>
#include <QSslConfiguration>
#include <QtDebug>

#include <cstdio>
#include <memory>

namespace {

const char kInstanceKey[] = "a_vexalo_xj_soft_0";

} // namespace

int runClient(int &argc, char **argv, const QUrl &windowUrl)
{
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vexalo"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VEXALO_VERSION));
    QuitSignals quitSignals;

    QString error;
    if (!AppSettings::initialize(&error)) {
        std::fprintf(stderr, "vexalo: %s\n", qPrintable(error));
        return 1;
    }

    SingleInstance instance(QString::fromLatin1(kInstanceKey));
    switch (instance.acquire()) {
    case SingleInstance::Result::Acquired:
        break;
    case SingleInstance::Result::Held:
        return -2;
    case SingleInstance::Result::Unavailable:
        // Not a second client: without the lock nothing can tell, so the
        // client does not run, and says why.
        std::fprintf(stderr, "vexalo: single-instance lock: %s\n", qPrintable(instance.errorString()));
        return -3;
    }
    // the new program of an update whose replacer gave up
    removeStrayUpdates(QCoreApplication::applicationFilePath());
    // A quit signal during the start ends it after the step under way: the
    // steps run before any event loop would notice it.
    if (quitSignals.received())
        return 0;

    initResourceBundle();
    // Chinese text is drawn by the system's font rasteriser: sharper at the
    // window's small sizes, and without building a distance field for each
    // of the many glyphs at start.
    QQuickWindow::setTextRenderType(QQuickWindow::NativeTextRendering);
    // Declared before the engine so that the window goes first at the end.
    std::unique_ptr<MiddlewareWidget> middleware;
    QQmlApplicationEngine engine;
    // Whatever way the program ends from here on, nothing it still waits
    // for (on this thread or the pool's) holds the end up.
    struct EndWaits
    {
        ~EndWaits() { ProgramExit::request(); }
    } endWaits;
    QObject::connect(&app, &QCoreApplication::aboutToQuit, [] { ProgramExit::request(); });
    QrCodeImageProvider::install(&engine);
    middleware = std::make_unique<MiddlewareWidget>();
    engine.rootContext()->setContextProperty(QStringLiteral("MiddlewareWidget"), middleware.get());
    if (quitSignals.received())
        return 0;

    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    QSslConfiguration::setDefaultConfiguration(tls);

    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() > 1)
        removePreviousExecutable(arguments.at(1), QCoreApplication::applicationFilePath());

    engine.load(windowUrl);
    if (engine.rootObjects().isEmpty())
        return -1;
    if (quitSignals.received())
        return 0;
    middleware->connectQmlRoot(engine.rootObjects().first());

    // A quit (a signal, the window or the tray) that came while the boot
    // waited ended that wait; the event loop must not start after it.
    if (ProgramExit::requested())
        return 0;
    return app.exec();
}
