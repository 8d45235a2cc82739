/*
 * Sets up the client's side of a test. start() checks the temporary profile, loads the account
 * routes from the JSON file beside the fake backend, starts the backend with them and stores its
 * address as the service core's base address. Two route tables are kept: m_routes is the lasting
 * base (the account routes plus any files added with addRoutes), and m_current is that base with
 * the per-test overrides from setRoute or setRoutes. resetRoutes drops the overrides by copying
 * the base back. The wait helpers poll the backend's recorded requests and spin the event loop
 * with QTest::qWait, so the client keeps sending and the backend keeps answering while a test
 * waits.
 */
#include "support/ui/clientfixture.h"

#include "assets/resourcebundle.h"
#include "service/programservice.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QTest>

ClientFixture::ClientFixture(const QByteArray &settings) : m_profile(std::make_unique<TempProfile>(settings)) {}

bool ClientFixture::start()
{
    if (!m_profile->isValid())
        return false;
    QFile routes(FakeBackend::scriptDir() + QStringLiteral("/account-routes.json"));
    if (!routes.open(QIODevice::ReadOnly))
        return false;
    // A file whose top level is not a JSON object parses to an empty object, so the isEmpty check
    // below also catches malformed or empty route files.
    m_routes = QJsonDocument::fromJson(routes.readAll()).object();
    if (m_routes.isEmpty() || !m_backend.start(m_routes))
        return false;

    initResourceBundle();
    // The fixture's result is the save's result, so failing to store the backend's address fails
    // start() as well.
    return ProgramService::instance()->saveBaseIp(m_backend.baseUrl());
}

QJsonObject ClientFixture::envelope(const QJsonValue &data, int code, const QString &msg)
{
    return QJsonObject{{QStringLiteral("json"), QJsonObject{{QStringLiteral("errorCode"), code},
                                                            {QStringLiteral("msg"), msg},
                                                            {QStringLiteral("data"), data}}}};
}

void ClientFixture::setRoute(const QString &key, const QJsonObject &answer)
{
    // An empty m_current means no override since the last reset, so it is seeded from the base
    // first; otherwise earlier overrides stay and only this key is added or replaced.
    if (m_current.isEmpty())
        m_current = m_routes;
    m_current.insert(key, answer);
    m_backend.setRoutes(m_current);
}

bool ClientFixture::addRoutes(const QString &fileName)
{
    QFile file(FakeBackend::scriptDir() + QLatin1Char('/') + fileName);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QJsonObject routes = QJsonDocument::fromJson(file.readAll()).object();
    if (routes.isEmpty())
        return false;
    // Keys from the file replace account routes of the same name.
    for (auto it = routes.begin(); it != routes.end(); ++it)
        m_routes.insert(it.key(), it.value());
    // Any overrides made with setRoute or setRoutes before this call are dropped: the current
    // table becomes the new base.
    m_current = m_routes;
    m_backend.setRoutes(m_routes);
    return true;
}

void ClientFixture::setRoutes(const QJsonObject &changes)
{
    if (m_current.isEmpty())
        m_current = m_routes;
    for (auto it = changes.begin(); it != changes.end(); ++it)
        m_current.insert(it.key(), it.value());
    m_backend.setRoutes(m_current);
}

void ClientFixture::resetRoutes()
{
    m_current = m_routes;
    m_backend.setRoutes(m_routes);
}

QList<FakeRequest> ClientFixture::requests(const QString &path) const
{
    QList<FakeRequest> found;
    for (const FakeRequest &r : m_backend.requests()) {
        if (r.path == path)
            found << r;
    }
    return found;
}

bool ClientFixture::waitForRequests(const QString &path, int n, int timeoutMs) const
{
    QDeadlineTimer deadline(timeoutMs);
    // requests() filters the whole recorded list on each pass, so n counts every request to that
    // path since the backend started; callers pass an earlier count plus one, as signIn does.
    while (requests(path).size() < n) {
        if (deadline.hasExpired())
            return false;
        // qWait processes events while it sleeps, which is what lets the client send and the
        // backend record during the loop.
        QTest::qWait(10);
    }
    return true;
}

bool ClientFixture::waitUntilQuiet(int quietMs, int timeoutMs) const
{
    QDeadlineTimer deadline(timeoutMs);
    // Example: with quietMs 500 and a poll every 20 ms, any change in the request count restarts
    // the 500 ms quiet window, so success needs about 25 unchanged polls in a row before the
    // overall deadline.
    int seen = m_backend.requests().size();
    QDeadlineTimer quiet(quietMs);
    while (!deadline.hasExpired()) {
        QTest::qWait(20);
        const int now = m_backend.requests().size();
        if (now != seen) {
            seen = now;
            quiet.setRemainingTime(quietMs);
        } else if (quiet.hasExpired()) {
            return true;
        }
    }
    // The overall deadline ran out while new requests kept arriving at least once per quietMs.
    return false;
}
