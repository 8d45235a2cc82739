#pragma once

#include "support/ui/clientfixture.h"
#include "ui/middlewarewidget.h"

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QQmlApplicationEngine>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <memory>

// A test's client with its window: the client fixture (profile, fake
// backend, service core), the bridge object wired to the real window
// (qrc:/qml/main.qml, offscreen) and the boot run until the backend is
// found; the demo account signs in on demand. Counts the replies the bridge
// object has handled, path by path, and stands in for the system's browser
// (nothing a test opens starts one).
class WindowSession : public QObject
{
    Q_OBJECT
public:
    explicit WindowSession(const QByteArray &settings);
    ~WindowSession() override;

    // Starts everything, with the routes of the files named (next to the
    // fake backend) added to the account's. False on any failure.
    bool start(const QStringList &routeFiles);

    ClientFixture &fixture() { return *m_fixture; }
    MiddlewareWidget *bridge() const { return m_bridge.get(); }
    QObject *window() const;

    // Signs the demo account in (again); true once its session runs.
    bool signIn();
    bool signedIn() const { return m_bridge->recordTimer().isActive(); }

    // Replies of that path handled so far.
    int handled(const QString &path) const { return m_handled.count(path); }
    // Sends an asynchronous request as the client does and waits until its
    // reply has been handled.
    bool roundTrip(const QString &path, const QMap<QString, QString> &headers = {});
    // The requests of that path recorded by the fake backend so far.
    int sent(const QString &path) const { return m_fixture->requests(path).size(); }

    // The addresses handed to the browser, oldest first.
    QStringList browsed() const { return m_browsed; }
    void clearBrowsed() { m_browsed.clear(); }

public slots:
    void browse(const QUrl &url) { m_browsed << url.toString(); }

private:
    std::unique_ptr<ClientFixture> m_fixture;
    std::unique_ptr<MiddlewareWidget> m_bridge;
    std::unique_ptr<QQmlApplicationEngine> m_engine;
    QStringList m_handled;
    QStringList m_browsed;
};
