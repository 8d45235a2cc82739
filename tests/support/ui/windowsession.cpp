/*
 * Builds a whole client for window tests. The constructor takes over the desktop URL handlers for
 * the listed schemes, so any address the client opens is recorded by browse() and no browser
 * starts. start() brings up the fixture and any extra route files, creates the bridge object and
 * the QML engine, wires the bridge to the loaded window, hooks the reply counter and then runs the
 * boot until the bridge reports it finished. signIn and roundTrip both take a count before they
 * act and wait until that count grows.
 */
#include "support/ui/windowsession.h"

#include "core/apipaths.h"
#include "net/apiservice.h"
#include "service/programservice.h"

#include <QDeadlineTimer>
#include <QDesktopServices>
#include <QNetworkReply>
#include <QTest>

#include <functional>

namespace {

// Every scheme an address from the backend might carry.
const char *const kSchemes[] = {"http", "https", "file", "javascript", "data", "mailto"};

// What a busy machine meets with the window, the client and the fake
// backend under the sanitizers; waits end as soon as their condition holds.
constexpr int kLoadedMs = 60000;

// done() is checked once more after the loop, so a condition that turns true just as the deadline
// passes still counts as success.
bool waitFor(const std::function<bool()> &done, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!done() && !deadline.hasExpired())
        QTest::qWait(10);
    return done();
}

} // namespace

WindowSession::WindowSession(const QByteArray &settings) : m_fixture(std::make_unique<ClientFixture>(settings))
{
    for (const char *scheme : kSchemes)
        QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "browse");
}

WindowSession::~WindowSession()
{
    for (const char *scheme : kSchemes)
        QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    // The engine and its window are destroyed first, while the bridge object wired to that window
    // still exists.
    m_engine.reset();
    m_bridge.reset();
}

QObject *WindowSession::window() const
{
    // Null before start() has created the engine, and also when main.qml gave no root object.
    return m_engine ? m_engine->rootObjects().value(0) : nullptr;
}

bool WindowSession::start(const QStringList &routeFiles)
{
    if (!m_fixture->start())
        return false;
    for (const QString &file : routeFiles) {
        if (!m_fixture->addRoutes(file))
            return false;
    }
    m_bridge = std::make_unique<MiddlewareWidget>();
    m_engine = std::make_unique<QQmlApplicationEngine>();
    m_engine->load(QUrl(QStringLiteral("qrc:/qml/main.qml")));
    // A QML load error leaves no root object, which is how a failed load is caught here.
    if (!window())
        return false;
    m_bridge->wireWindow(window());
    if (!m_bridge->failedConnections().isEmpty())
        return false;
    // Connected after the bridge object: a reply is counted once handled.
    connect(ApiService::instance(), &ApiService::asyncFinished, this,
            [this](QNetworkReply *reply) { m_handled << reply->objectName(); });
    // The boot starts only after the reply counter is connected, so replies during the boot are
    // counted too.
    ProgramService::instance()->onBoot();
    return waitFor([this] { return m_bridge->bootFinished(); }, kLoadedMs);
}

bool WindowSession::signIn()
{
    const QString &login = ApiPaths::instance().login;
    // Counting before the click makes the wait below need one new login request, even after
    // earlier sign-ins.
    const int before = sent(login);
    m_bridge->onLoginClicked(QStringLiteral("demo@vexalo.test"), QStringLiteral("secret-123"));
    return m_fixture->waitForRequests(login, before + 1) && waitFor([this] { return signedIn(); }, kLoadedMs);
}

bool WindowSession::roundTrip(const QString &path, const QMap<QString, QString> &headers)
{
    const int before = handled(path);
    // handled(path) counts the object names recorded by the asyncFinished handler; the wait ends
    // once that count for this path is higher than it was before the call.
    ApiService::instance()->asyncPost(path, QByteArray(), path, headers);
    return waitFor([&] { return handled(path) > before; }, kLoadedMs);
}
