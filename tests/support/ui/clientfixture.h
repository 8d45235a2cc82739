#pragma once

#include "fakebackend.h"
#include "support/service/tempprofile.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <memory>

// The client's side of a window test: a throw-away profile, the fake backend
// on loopback answering as the demo account (tests/fakes/backend/
// account-routes.json), and the service core with that backend as its
// stored base address, so that the boot finds it at once. Construct it
// before anything reads the settings; the test owns the bridge object.
class ClientFixture
{
public:
    explicit ClientFixture(const QByteArray &settings = QByteArray());

    // Starts the backend and the service core. False on any failure.
    bool start();

    FakeBackend &backend() { return m_backend; }
    TempProfile &profile() { return *m_profile; }

    // The routes with one more route replaced or added ("POST /api/x"); the
    // routes set since the last reset stay.
    void setRoute(const QString &key, const QJsonObject &answer);
    // The same with several routes at once ({key: answer, ...}).
    void setRoutes(const QJsonObject &changes);
    // An envelope answer: {"json": {"errorCode": code, "msg": msg, "data": data}}.
    static QJsonObject envelope(const QJsonValue &data, int code = 0, const QString &msg = QString());
    void resetRoutes();
    // Adds the routes of a file next to the fake backend (for example
    // "shop-routes.json") to the account routes, for good: resetRoutes()
    // keeps them.
    bool addRoutes(const QString &fileName);

    // The recorded requests of one path, oldest first.
    QList<FakeRequest> requests(const QString &path) const;
    bool waitForRequests(const QString &path, int n, int timeoutMs = 60000) const;
    // Waits until the backend has seen no new request for quietMs: the
    // client's requests have all been answered (a test ends without
    // replies still on their way).
    bool waitUntilQuiet(int quietMs = 500, int timeoutMs = 120000) const;

private:
    std::unique_ptr<TempProfile> m_profile;
    FakeBackend m_backend;
    QJsonObject m_routes;
    // the account routes with the ones set since the last reset
    QJsonObject m_current;
};
