#include <QtTest>

#include "service/programservice.h"
#include "support/ui/windowsession.h"

#include <QQuickItem>
#include <QQuickWindow>

// The window answers the user while the client waits for a download. The
// client (its real window on the virtual display, its bridge object and
// service core, against the fake backend) fetches a new PAC script that the
// backend holds back; meanwhile a person clicks the login page's button
// (xdotool: a real click through the display server). The click must take
// effect, up to a signed-in session, while the download still waits; only
// then does the backend let the script go.
class TestBusyWindow : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void clickWhileDownloadWaits();

private:
    std::unique_ptr<WindowSession> m_session;
    QTemporaryDir m_dir;
};

namespace {

const QByteArray kPac = "function FindProxyForURL(url, host) { return \"DIRECT\"; }\n";

int pacRequests(const ClientFixture &fixture)
{
    return fixture.requests(QStringLiteral("/pac.pac")).size();
}

} // namespace

void TestBusyWindow::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_session = std::make_unique<WindowSession>("[client]\ndownloadTimeoutMs=90000\n");
    QVERIFY(m_session->start({}));
    auto *window = qobject_cast<QQuickWindow *>(m_session->window());
    QVERIFY(window);
    QVERIFY(QTest::qWaitForWindowExposed(window, 60000));
}

void TestBusyWindow::cleanupTestCase()
{
    if (m_session)
        QVERIFY(m_session->fixture().waitUntilQuiet());
    m_session.reset();
}

void TestBusyWindow::clickWhileDownloadWaits()
{
    auto *window = qobject_cast<QQuickWindow *>(m_session->window());
    QObject *email = window->findChild<QObject *>(QStringLiteral("loginEmail"));
    QObject *password = window->findChild<QObject *>(QStringLiteral("loginPassword"));
    auto *button = window->findChild<QQuickItem *>(QStringLiteral("loginButton"));
    QVERIFY(email && password && button);
    QTRY_VERIFY_WITH_TIMEOUT(button->isVisible() && button->width() > 0, 60000);
    QVERIFY(email->setProperty("text", QStringLiteral("demo@vexalo.test")));
    QVERIFY(password->setProperty("text", QStringLiteral("secret-123")));
    const QPoint target = button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint();

    const QString release = m_dir.filePath(QStringLiteral("release-pac"));
    m_session->fixture().setRoute(QStringLiteral("GET /pac.pac"),
                                  QJsonObject{{"hold_file", release}, {"body", QString::fromLatin1(kPac)}});
    const int pacBefore = pacRequests(m_session->fixture());

    // The person: once the download waits, one click on the button; once
    // the session runs, the backend lets the script go.
    bool downloading = false;
    bool clicked = false;
    bool signedInWhileWaiting = false;
    QTimer person;
    connect(&person, &QTimer::timeout, this, [&] {
        if (!clicked && pacRequests(m_session->fixture()) > pacBefore) {
            clicked = true;
            QProcess::startDetached(QStringLiteral("xdotool"),
                                    {QStringLiteral("mousemove"), QStringLiteral("--window"),
                                     QString::number(window->winId()), QString::number(target.x()),
                                     QString::number(target.y()), QStringLiteral("click"), QStringLiteral("1")});
        }
        if (clicked && downloading && !signedInWhileWaiting && m_session->signedIn()) {
            signedInWhileWaiting = true;
            QFile(release).open(QIODevice::WriteOnly);
        }
    });
    person.start(20);
    downloading = true;
    const bool fetched = ProgramService::instance()->updatePacFile(QStringLiteral("9"));
    downloading = false;
    person.stop();

    QVERIFY(clicked);
    QVERIFY2(signedInWhileWaiting, "the click took effect only after the download");
    QVERIFY(fetched);
    QCOMPARE(ProgramService::instance()->pacVersion(), QStringLiteral("9"));
}

QTEST_MAIN(TestBusyWindow)
#include "tst_busywindow.moc"
