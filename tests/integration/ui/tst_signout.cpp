#include <QtTest>

#include "core/apipaths.h"
#include "core/appsettings.h"
#include "fakes/node/launcher/fakenodeprocess.h"
#include "service/globalmode.h"
#include "service/globalmodejournal.h"
#include "service/programservice.h"
#include "support/core/messagelog.h"
#include "support/platform/fakenetwork.h"
#include "support/platform/processesnamed.h"
#include "support/platform/scratchfiles.h"
#include "support/ui/windowsession.h"
#include "ui/middlewarewidget.h"

#include <QJsonArray>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTcpServer>

#include <algorithm>
#include <functional>

#include <csignal>

// Signing out, or a forced logout, while a connection is under way: the
// client signs in with its real window and service core against the fake
// backend, connects in the smart mode to the fake node, and the user signs
// out (or the backend answers 1001) while the node holds its probe answer,
// or while the relay starts. Nothing may come up afterwards: no relay, no
// system proxy, no PAC server. Runs in the test's own network and PID
// namespaces, its window on a virtual display of its own (a person's click
// goes through the display server: xdotool); the desktop's proxy setting is
// GLib's key file of the test's profile.
//
// In the global mode the client's network is a fake one (the kernel's
// tables behind `ip`, which can hold a command) and the packet bridge a
// stand-in: a sign-out while the start is held at one of its steps must
// not show the login page before the start is called off and everything it
// made is undone; a tear-down that cannot undo everything is told, once,
// whatever comes while it waits.
class TestSignOut : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void endDuringProbe_data();
    void endDuringProbe();
    void signOutDuringRelayStart();
    void endDuringGlobalStart_data();
    void endDuringGlobalStart();
    void failedTearDownIsTold_data();
    void failedTearDownIsTold();
    void tearDownOrders_data();
    void tearDownOrders();
    void tearDownOutlastsTheWait_data();
    void tearDownOutlastsTheWait();
    void undoNoticeStays_data();
    void undoNoticeStays();
    void failedUndoReachesTheNotice_data();
    void failedUndoReachesTheNotice();
    void connectTakesUpLeftovers_data();
    void connectTakesUpLeftovers();
    void forcedLogoutWhileTheWindowWaits();
    // the window's quit is held back from here on
    void quitWaitsForTheNotice_data();
    void quitWaitsForTheNotice();
    void trayQuitShowsTheWindow();
    // last: the window and the bridge object go
    void quitTellsWhatStays();

private:
    QObject *window() const { return m_session->window(); }
    MiddlewareWidget *bridge() const { return m_session->bridge(); }
    // The window's connect request for the fake node, in the smart mode.
    void connectNode(int mode = 0);
    // Ends the session the way the row names: "sign-out" (the settings
    // page's sign-out) or "forced" (a reply with errorCode 1001).
    void endSession(const QString &how);
    // The same without waiting for the end.
    void beginEndSession(const QString &how);
    // The global mode's network, journal and helpers, beside the first
    // state of the fake network.
    QStringList globalLeft() const;
    void setCarrier(bool up);
    // Puts a program in place of a helper until the guard goes.
    static bool swapProgram(const QString &path, const QString &replacement, const QString &aside);
    // Puts the helper set aside by swapProgram back in its place.
    static void restoreProgram(const QString &path, const QString &aside);
    // The fake node answers the client's probes at once from here on.
    bool answerProbes() const;
    // The next tear-down can neither take the device down nor remove the
    // first half route.
    void undoFailsOnce();
    // Undoes what the journal still lists, as the next start-up would.
    bool repairLeftovers(const QString &journal) const;
    QStringList relaysRunning() const;
    static QString proxyMode();
    bool nothingLeft(QString *what) const;
    // What the global mode left beside the first state of the fake network,
    // its journal as the changes it lists ("recorded: ..."), and helpers
    // still running.
    QStringList leftOver() const;
    // Either of the two: the journal as its text, or as the changes it lists.
    QStringList leftBehind(bool changesRecorded) const;
    // The login pages on the window's overlay stack.
    int loginPages() const;
    QQuickItem *item(const QString &name, QQuickItem *under = nullptr) const;
    // A person's clicks on the items, one after the other, through the
    // display server: the window takes them from its event loop.
    void personClicks(const QList<QQuickItem *> &targets);
    // The window's own connect to the fake node in the global mode, as its
    // home page makes it; connectGlobal() waits until it is connected.
    void startGlobalConnect();
    bool connectGlobal();
    // Waits until the global mode has ended that many stops in all (its
    // own at a start not counted) and the bridge object has taken their
    // outcome in: a notice counted earlier proves nothing.
    bool waitForStops(int stops);
    // The visible dialog of the window that shows this text, if any.
    QObject *dialogShowing(const QString &text) const;
    // Closes the notices that earlier rows left open: they would hold the
    // clicks.
    void closeNotices();
    // The logout requests since a line of the message log, as the client
    // logs them when it sends them.
    int logoutsSentSince(int first) const;
    // The window as a person sees it, saved for a look (tests' own folder).
    void screenshot(const QString &name) const;
    // The global mode's journal's folder gone until putBackRuntimeDir().
    bool removeRuntimeDir();
    // The same, with a file in its place: nothing can be written there.
    bool loseRuntimeDir();
    void putBackRuntimeDir();

    // A test of the global mode with the stand-in bridge in place of the
    // real one (swapBridge()). When it goes, it puts back what the test may
    // have changed, in this order: the fake network's faults and held
    // command, the backend's routes (if resetRoutes), the relay's port, the
    // runtime folder, a folder in the journal's place, the bridge, then
    // afterBridge, the notices (if closeNotices), beforeRepair, and last
    // what the journal still lists, undone as the next start-up would (if
    // repair). What the hooks use must outlive it.
    class GlobalModeRun
    {
    public:
        explicit GlobalModeRun(TestSignOut *test) : m_test(test) {}
        ~GlobalModeRun();
        GlobalModeRun(const GlobalModeRun &) = delete;
        GlobalModeRun &operator=(const GlobalModeRun &) = delete;
        // Nothing is put back unless it returns true.
        bool swapBridge();
        // The probes answered at once, the stand-in bridge's carrier up or down.
        bool readyToConnect(bool carrier = true);
        // Both at once, the carrier up.
        bool setUp() { return swapBridge() && readyToConnect(); }
        const QString &bridgePath() const { return m_bridgePath; }

        // another program on the relay's port
        QTcpServer relayPort;
        bool resetRoutes = false;
        bool closeNotices = true;
        bool repair = true;
        std::function<void()> afterBridge;
        std::function<void()> beforeRepair;

    private:
        TestSignOut *m_test;
        bool m_swapped = false;
        QString m_bridgePath;
        QString m_bridgeAside;
        QString m_journal;
    };

    QTemporaryDir m_dir;
    // outlives the session: the bridge object's global mode runs on it
    std::unique_ptr<FakeNetwork> m_net;
    QStringList m_netBefore;
    QString m_sysfs;
    QString m_resolv;
    std::unique_ptr<WindowSession> m_session;
    FakeNodeProcess m_node;
    // a second node, on another address: another host route
    FakeNodeProcess m_otherNode;
    QString m_holdFile;
    // the global mode's stops ended so far (its own at a start not counted)
    int m_stops = 0;
};

namespace {

// the demo account of tests/fakes/backend/account-routes.json
constexpr qint32 kUserId = 1001;
const QString kToken = QStringLiteral("0123456789ABCDEF0123456789ABCDEF");
constexpr int kNodeId = 900;
constexpr int kCountryId = 1;

using MessageLog::contains;
using MessageLog::since;

const QByteArray kResolvConf = "nameserver 192.0.2.1\n";

// The undo notice's words for what a tear-down left.
const QString kNotUndoneText = QStringLiteral("全局模式网络设置失败,部分网络设置尚未恢复,将在下次连接或启动时恢复");
const QString kNotUndoneUnrecordedText =
    QStringLiteral("全局模式网络设置失败,部分网络设置尚未恢复,且无法写入网络更改记录"
                   "(请检查程序数据文件夹的写入权限),将在下次连接或退出程序时再次尝试恢复");
const QString kJournalUnreadableText =
    QStringLiteral("无法读取全局模式的网络更改记录,部分网络设置可能尚未恢复,请检查网络设置");

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(content) == content.size();
}

// An item of the window by its name, wherever it hangs in the item tree
// (a repeater's items are not the QObject children of anything named).
QQuickItem *itemNamed(QQuickItem *under, const QString &name)
{
    for (QQuickItem *child : under->childItems()) {
        if (child->objectName() == name)
            return child;
        if (QQuickItem *found = itemNamed(child, name))
            return found;
    }
    return nullptr;
}

// Counts the mouse buttons released over a window: a click has reached the
// window once its release has.
class ReleaseCounter : public QObject
{
public:
    int count = 0;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::MouseButtonRelease)
            ++count;
        return QObject::eventFilter(watched, event);
    }
};

} // namespace

void TestSignOut::initTestCase()
{
    QVERIFY2(!qEnvironmentVariableIsEmpty("VEXALO_NETNS"), "runs inside scripts/netns-run only");
    MessageLog::install();
    QVERIFY(m_dir.isValid());
    const QString error = FakeNodeProcess::prepare();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    m_resolv = m_dir.filePath(QStringLiteral("resolv.conf"));
    QVERIFY(writeFile(m_resolv, kResolvConf));
    // The relay of an ASan build may take long to start on a busy machine.
    m_session = std::make_unique<WindowSession>("[client]\nrelayStartTimeoutMs=60000\n"
                                                "[netServices]\nprobeTimeoutMs=120000\n[tls]\ncaBundle="
                                                + QFile::encodeName(FakeNodeProcess::caDir())
                                                + "/ca.pem\n[systemTools]\ndnsBackend=resolvconf\nresolvConf="
                                                + QFile::encodeName(m_resolv) + "\nadapterDnsServers=198.51.100.53\n");
    QVERIFY(m_session->start({}));

    // A machine with its own link and gateway, and the bridge's device, down.
    m_sysfs = m_dir.filePath(QStringLiteral("sys"));
    m_net = std::make_unique<FakeNetwork>(m_sysfs);
    m_net->addLink(QStringLiteral("lo"), false, true);
    m_net->addLink(QStringLiteral("va"), false, true);
    m_net->addLink(QStringLiteral("ZRTAP"), true, false);
    m_net->addAddress(QStringLiteral("va"), QStringLiteral("192.0.2.20/24"));
    m_net->addRoute(QStringLiteral("192.0.2.0/24"), QString(), QStringLiteral("va"));
    m_net->addRoute(QStringLiteral("0.0.0.0/0"), QStringLiteral("192.0.2.1"), QStringLiteral("va"), 100);
    m_netBefore = m_net->state();
    GlobalMode::System system;
    system.runner = m_net.get();
    system.sysfsRoot = m_sysfs;
    system.hasRights = [] { return true; };
    bridge()->useGlobalModeSystem(system);
    // queued after the bridge object's own connection: counted once it has
    // taken the outcome in
    connect(bridge()->globalMode(), &GlobalMode::stopped, this, [this](quint64 request) {
        if (request != 0)
            ++m_stops;
    }, Qt::QueuedConnection);

    m_holdFile = m_dir.filePath(QStringLiteral("release-probe"));
    auto *shown = qobject_cast<QQuickWindow *>(window());
    QVERIFY(shown);
    QVERIFY(QTest::qWaitForWindowExposed(shown, 60000));

    const QString started = m_node.start({QStringLiteral("--opt"), QStringLiteral("probe.holdFile=") + m_holdFile},
                                         kUserId, 1, kToken);
    QVERIFY2(started.isEmpty(), qPrintable(started));
    // the second node's certificate names its own address
    QProcess leaf;
    leaf.start(qEnvironmentVariable("VEXALO_SOURCE_DIR") + QStringLiteral("/tests/tools/make-test-ca"),
               {QStringLiteral("--leaf"), FakeNodeProcess::caDir(), QStringLiteral("ca"), QStringLiteral("second"),
                QStringLiteral("127.0.0.2"), QStringLiteral("IP:127.0.0.2")});
    QVERIFY(leaf.waitForFinished(60000));
    QCOMPARE(leaf.exitCode(), 0);
    const QString otherStarted = m_otherNode.start({QStringLiteral("--listen"), QStringLiteral("127.0.0.2:0")},
                                                   kUserId, 1, kToken, QStringLiteral("second"));
    QVERIFY2(otherStarted.isEmpty(), qPrintable(otherStarted));
    QCOMPARE(proxyMode(), QStringLiteral("'none'"));
}

void TestSignOut::init()
{
    QFile::remove(m_holdFile);
    m_session->fixture().resetRoutes();
    QVERIFY(m_session->signIn());
    QString what;
    QVERIFY2(nothingLeft(&what), qPrintable(what));
}

void TestSignOut::cleanupTestCase()
{
    if (m_session)
        QVERIFY(m_session->fixture().waitUntilQuiet());
    m_session.reset();
    m_node.stop();
    m_otherNode.stop();
}

void TestSignOut::connectNode(int mode)
{
    QVERIFY(QMetaObject::invokeMethod(
        window(), "changeNode", Q_ARG(QVariant, kCountryId), Q_ARG(QVariant, kNodeId),
        Q_ARG(QVariant, QStringLiteral("127.0.0.1")), Q_ARG(QVariant, int(m_node.port())), Q_ARG(QVariant, mode),
        Q_ARG(QVariant, true), Q_ARG(QVariant, true), Q_ARG(QVariant, QStringLiteral("1"))));
}

void TestSignOut::beginEndSession(const QString &how)
{
    if (how == QLatin1String("sign-out")) {
        window()->setProperty("logoutClicked", true);
        QMetaObject::invokeMethod(window(), "logoutConfig");
    } else {
        m_session->fixture().setRoute(QStringLiteral("POST ") + ApiPaths::instance().userGetUserInfo,
                                      ClientFixture::envelope(QJsonObject(), 1001, QStringLiteral("账号已在其他设备登录")));
        QMetaObject::invokeMethod(window(), "updateUserInfo");
    }
}

QStringList TestSignOut::globalLeft() const
{
    return leftBehind(false);
}

QStringList TestSignOut::leftBehind(bool changesRecorded) const
{
    QStringList left;
    const QStringList net = m_net->state();
    for (const QString &line : net) {
        if (!m_netBefore.contains(line))
            left << line;
    }
    for (const QString &line : m_netBefore) {
        if (!net.contains(line))
            left << QStringLiteral("gone: ") + line;
    }
    const QString path = ProgramService::instance()->paths().globalModeJournalFile;
    if (QFileInfo::exists(path) && !changesRecorded) {
        left << QStringLiteral("journal: ") + QString::fromUtf8(ScratchFiles::readAll(path)).simplified();
    } else if (QFileInfo::exists(path)) {
        GlobalModeJournal journal(path);
        if (!journal.load()) {
            left << QStringLiteral("journal: unreadable");
        } else {
            QStringList recorded;
            for (const NetworkChange &c : journal.changes())
                recorded << (c.kind == NetworkChange::Process ? c.image : c.describe());
            left << QStringLiteral("recorded: ") + recorded.join(QStringLiteral("; "));
        }
    }
    if (ScratchFiles::readAll(m_resolv) != kResolvConf)
        left << QStringLiteral("resolv.conf: ") + QString::fromUtf8(ScratchFiles::readAll(m_resolv)).simplified();
    left << processesNamed(QStringLiteral("tunweave.exe")) << relaysRunning();
    return left;
}

void TestSignOut::setCarrier(bool up)
{
    writeFile(m_sysfs + QStringLiteral("/ZRTAP/carrier"), up ? "1\n" : "0\n");
}

bool TestSignOut::swapProgram(const QString &path, const QString &replacement, const QString &aside)
{
    QFile::remove(aside);
    return QFile::rename(path, aside) && QFile::copy(replacement, path)
        && QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

void TestSignOut::restoreProgram(const QString &path, const QString &aside)
{
    QFile::remove(path);
    QFile::rename(aside, path);
}

bool TestSignOut::answerProbes() const
{
    QFile release(m_holdFile);
    if (!release.open(QIODevice::WriteOnly))
        return false;
    release.close();
    return true;
}

void TestSignOut::undoFailsOnce()
{
    m_net->failOnce(QStringLiteral("ip -4 route del 0.0.0.0/1"));
    m_net->failOnce(QStringLiteral("ip link set dev ZRTAP down"));
}

bool TestSignOut::GlobalModeRun::swapBridge()
{
    const ProgramService *service = ProgramService::instance();
    m_bridgePath = service->paths().bridgeExePath;
    m_bridgeAside = m_test->m_dir.filePath(QStringLiteral("tunweave.saved"));
    m_journal = service->paths().globalModeJournalFile;
    m_swapped = swapProgram(m_bridgePath, QStringLiteral(FAKE_BRIDGE), m_bridgeAside);
    return m_swapped;
}

bool TestSignOut::GlobalModeRun::readyToConnect(bool carrier)
{
    if (!m_test->answerProbes())
        return false;
    m_test->setCarrier(carrier);
    return true;
}

TestSignOut::GlobalModeRun::~GlobalModeRun()
{
    if (!m_swapped)
        return;
    m_test->m_net->clearFaults();
    m_test->m_net->release();
    if (resetRoutes)
        m_test->m_session->fixture().resetRoutes();
    relayPort.close();
    m_test->putBackRuntimeDir();
    if (QFileInfo(m_journal).isDir())
        QDir(m_journal).removeRecursively();
    restoreProgram(m_bridgePath, m_bridgeAside);
    if (afterBridge)
        afterBridge();
    if (closeNotices)
        m_test->closeNotices();
    if (beforeRepair)
        beforeRepair();
    if (repair)
        m_test->repairLeftovers(m_journal);
}

bool TestSignOut::repairLeftovers(const QString &journal) const
{
    GlobalMode::System system;
    system.runner = m_net.get();
    system.sysfsRoot = m_sysfs;
    return GlobalMode::repairLeftovers(journal, system);
}

void TestSignOut::endSession(const QString &how)
{
    if (how == QLatin1String("sign-out")) {
        // what the settings page's sign-out does
        QVERIFY(window()->setProperty("logoutClicked", true));
        QVERIFY(QMetaObject::invokeMethod(window(), "logoutConfig"));
    } else {
        m_session->fixture().setRoute(QStringLiteral("POST ") + ApiPaths::instance().userGetUserInfo,
                                      ClientFixture::envelope(QJsonObject(), 1001, QStringLiteral("账号已在其他设备登录")));
        QVERIFY(QMetaObject::invokeMethod(window(), "updateUserInfo"));
    }
    QTRY_VERIFY_WITH_TIMEOUT(!m_session->signedIn(), 60000);
}

QStringList TestSignOut::relaysRunning() const
{
    return processesNamed(QFileInfo(ProgramService::instance()->paths().serverExePath).fileName());
}

QString TestSignOut::proxyMode()
{
    QProcess p;
    p.start(QStringLiteral("gsettings"), {QStringLiteral("get"), QStringLiteral("org.gnome.system.proxy"),
                                          QStringLiteral("mode")});
    if (!p.waitForFinished(30000))
        return QStringLiteral("<gsettings did not answer>");
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

bool TestSignOut::nothingLeft(QString *what) const
{
    QStringList left = relaysRunning();
    const QString mode = proxyMode();
    if (mode != QLatin1String("'none'"))
        left << QStringLiteral("system proxy %1").arg(mode);
    const quint16 pacPort = ProgramService::instance()->pacServer().serverPort();
    if (pacPort != 0)
        left << QStringLiteral("PAC server on port %1").arg(pacPort);
    *what = left.join(QStringLiteral(", "));
    return left.isEmpty();
}

void TestSignOut::endDuringProbe_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("sign-out") << "sign-out";
    QTest::newRow("forced logout") << "forced";
}

// The node holds its probe answer while the session ends. The client must
// drop the probe with the session, and nothing connects.
void TestSignOut::endDuringProbe()
{
    QFETCH(QString, how);
    QSignalSpy finished(bridge(), &MiddlewareWidget::useNodeFinished);
    const int probesBefore = m_node.log(QStringLiteral("probe")).size();
    const int heldBefore = m_node.log(QStringLiteral("probe-held")).size();

    connectNode();
    QTRY_VERIFY_WITH_TIMEOUT(m_node.log(QStringLiteral("probe-held")).size() > heldBefore, 60000);
    endSession(how);

    // The probe's end as the node saw it: the client went with the session,
    // before any answer was sent (the node holds it for good).
    QTRY_VERIFY_WITH_TIMEOUT(m_node.log(QStringLiteral("probe")).size() > probesBefore, 60000);
    const QJsonObject probe = m_node.log(QStringLiteral("probe")).at(probesBefore);
    QCOMPARE(probe.value(QStringLiteral("answer")).toString(), QString());

    QCOMPARE(finished.size(), 0);
    QString what;
    QVERIFY2(nothingLeft(&what), qPrintable(what));
}

// The probe answers at once, but the relay (a stand-in under the relay's
// own file name that binds its port and never accepts) keeps the start
// waiting; meanwhile the user clicks the settings page's sign-out button,
// a click through the display server that the window must take while the
// start waits. The start is called off: no relay, no system proxy, and no
// report of a failed connection after the sign-out.
void TestSignOut::signOutDuringRelayStart()
{
    auto *shown = qobject_cast<QQuickWindow *>(window());
    QVERIFY(shown);
    // the settings page, with its sign-out button in view
    QQuickItem *stack = itemNamed(shown->contentItem(), QStringLiteral("stackView"));
    QQuickItem *tab = itemNamed(shown->contentItem(), QStringLiteral("tabButton3"));
    QQuickItem *button = itemNamed(shown->contentItem(), QStringLiteral("logoutButton"));
    QVERIFY(stack);
    QVERIFY(tab);
    QVERIFY(button);
    QTRY_VERIFY_WITH_TIMEOUT(!stack->isVisible(), 30000);
    // the notice of an earlier forced logout, taken note of
    QObject *notice = window()->findChild<QObject *>(QStringLiteral("logoutDia"));
    QVERIFY(notice);
    if (notice->property("visible").toBool()) {
        QVERIFY(QMetaObject::invokeMethod(notice, "close"));
        QTRY_VERIFY_WITH_TIMEOUT(!notice->property("visible").toBool(), 30000);
    }
    QTest::mouseClick(shown, Qt::LeftButton, Qt::NoModifier,
                      tab->mapToScene(QPointF(tab->width() / 2, tab->height() / 2)).toPoint());
    QTRY_VERIFY_WITH_TIMEOUT(button->isVisible() && button->width() > 0, 30000);
    const QPoint target = button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint();

    ProgramService *service = ProgramService::instance();
    const QString relay = service->paths().serverExePath;
    const QString saved = m_dir.filePath(QStringLiteral("vexaloserver.saved"));
    QVERIFY(swapProgram(relay, QStringLiteral(STUCK_RELAY), saved));
    const auto restore = qScopeGuard([&] { restoreProgram(relay, saved); });
    QVERIFY(answerProbes());

    QSignalSpy finished(bridge(), &MiddlewareWidget::useNodeFinished);
    QSignalSpy failed(bridge(), &MiddlewareWidget::connectFailed);
    const int first = MessageLog::size();
    // The start waits in a local event loop: once the stand-in runs and the
    // start waits for it, the person clicks, and the click reaches the
    // window only through that loop.
    bool clicked = false;
    QTimer person;
    connect(&person, &QTimer::timeout, this, [&] {
        if (clicked || !contains(since(first), QStringLiteral("relay: started")) || relaysRunning().isEmpty())
            return;
        clicked = true;
        QProcess::startDetached(QStringLiteral("xdotool"),
                                {QStringLiteral("mousemove"), QStringLiteral("--window"),
                                 QString::number(shown->winId()), QString::number(target.x()),
                                 QString::number(target.y()), QStringLiteral("click"), QStringLiteral("1")});
    });
    person.start(20);
    connectNode();
    QTRY_VERIFY_WITH_TIMEOUT(contains(since(first), QStringLiteral("relay: the start was called off"))
                                 || contains(since(first), QStringLiteral("did not accept connections")),
                             120000);
    person.stop();
    QVERIFY(clicked);
    QVERIFY(!m_session->signedIn());
    QVERIFY2(!contains(since(first), QStringLiteral("did not accept connections")),
             "the start went on to its time limit after the sign-out");
    QCOMPARE(finished.size(), 0);
    QCOMPARE(failed.size(), 0);
    QString what;
    QVERIFY2(nothingLeft(&what), qPrintable(what));
}

// A forced logout that comes while a handler of the window waits for the
// backend (an answer to a ticket, held back by the backend) is told to the
// window only once that wait is over; the connection does not wait for it:
// the relay, the system proxy and the PAC server go while the answer is
// still held.
void TestSignOut::forcedLogoutWhileTheWindowWaits()
{
    closeNotices();
    QVERIFY(answerProbes());
    QSignalSpy finished(bridge(), &MiddlewareWidget::useNodeFinished);
    connectNode();
    QTRY_VERIFY_WITH_TIMEOUT(!finished.isEmpty(), 120000);
    QCOMPARE(finished.last().at(2).toBool(), true);
    QTRY_VERIFY_WITH_TIMEOUT(!relaysRunning().isEmpty() && proxyMode() != QLatin1String("'none'"), 60000);

    // the answer waits as long as a loaded machine needs to take the
    // connection down
    AppSettings &settings = AppSettings::instance();
    const QVariant requestLimit = settings.value(QStringLiteral("client/requestTimeoutMs"));
    settings.set(QStringLiteral("client/requestTimeoutMs"), 120000);
    const auto restoreLimit = qScopeGuard([&] { settings.set(QStringLiteral("client/requestTimeoutMs"), requestLimit); });

    ClientFixture &fixture = m_session->fixture();
    const QString &post = ApiPaths::instance().ticketPost;
    const QString release = m_dir.filePath(QStringLiteral("release-answer"));
    QFile::remove(release);
    fixture.setRoute(QStringLiteral("POST ") + post,
                     QJsonObject{{QStringLiteral("hold_file"), release},
                                 {QStringLiteral("json"), QJsonObject{{QStringLiteral("errorCode"), 0},
                                                                      {QStringLiteral("msg"), QStringLiteral("提交成功")},
                                                                      {QStringLiteral("data"), QJsonObject()}}}});
    fixture.setRoute(QStringLiteral("POST ") + ApiPaths::instance().userGetUserInfo,
                     ClientFixture::envelope(QJsonObject(), 1001, QStringLiteral("账号已在其他设备登录")));
    const int sent = fixture.requests(post).size();
    QSignalSpy forced(bridge(), &MiddlewareWidget::forceLogout);

    // While the answer waits: the backend ends the session in the answer of
    // the account refresh; once the connection is down (or after a limit a
    // loaded machine meets), the answer goes.
    bool refreshed = false;
    bool downWhileWaiting = false;
    bool toldWhileWaiting = false;
    QElapsedTimer sinceRefresh;
    QTimer backend;
    connect(&backend, &QTimer::timeout, this, [&] {
        if (!refreshed) {
            if (fixture.requests(post).size() <= sent)
                return;
            refreshed = true;
            sinceRefresh.start();
            QMetaObject::invokeMethod(window(), "updateUserInfo");
            return;
        }
        QString what;
        downWhileWaiting = nothingLeft(&what);
        toldWhileWaiting = toldWhileWaiting || !forced.isEmpty();
        if (downWhileWaiting || sinceRefresh.elapsed() > 90000) {
            backend.stop();
            QFile answer(release);
            answer.open(QIODevice::WriteOnly);
        }
    });
    backend.start(50);
    // the window's own send of an answer to ticket 17: it returns once answered
    QVERIFY(QMetaObject::invokeMethod(window(), "commitWorkOrderReply", Q_ARG(QVariant, QStringLiteral("谢谢")),
                                      Q_ARG(QVariant, 17), Q_ARG(QVariant, 1)));
    backend.stop();
    QVERIFY(refreshed);
    QVERIFY2(downWhileWaiting, "the connection waited for the window to hear of the forced logout");
    QVERIFY2(!toldWhileWaiting, "the window heard of the forced logout while its handler waited");
    QTRY_VERIFY_WITH_TIMEOUT(!forced.isEmpty(), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(!m_session->signedIn(), 60000);
    QString what;
    QVERIFY2(nothingLeft(&what), qPrintable(what));
}

void TestSignOut::endDuringGlobalStart_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("step");  // where the start is when the session ends
    QTest::addColumn<QString>("held");  // the command held until the sign-out waits for it

    QTest::newRow("sign-out, the device being brought up")
        << "sign-out" << "ip link set dev ZRTAP up" << "ip link set dev ZRTAP up";
    QTest::newRow("sign-out, the host route being added")
        << "sign-out" << "ip -4 route add 127.0.0.1/32" << "ip -4 route add 127.0.0.1/32";
    QTest::newRow("sign-out, the second half route being added")
        << "sign-out" << "ip -4 route add 128.0.0.0/1" << "ip -4 route add 128.0.0.0/1";
    QTest::newRow("sign-out, the bridge attaching") << "sign-out" << "bridge" << "ip link set dev ZRTAP down";
    QTest::newRow("sign-out, the relay starting") << "sign-out" << "relay" << "ip -4 route del 128.0.0.0/1";
    QTest::newRow("forced logout, the first half route being added")
        << "forced" << "ip -4 route add 0.0.0.0/1" << "ip -4 route add 0.0.0.0/1";
    QTest::newRow("forced logout, the relay starting") << "forced" << "relay" << "ip -4 route del 128.0.0.0/1";
}

// The session ends while the global mode's start is at one of its steps;
// one command (of the start, or of the tear-down) is held until the sign-out
// waits for the global mode. Once the sign-out is through (the login page
// follows it), nothing of the start is left: no route, address or link, no
// DNS servers, no journal, no bridge, no relay; the window kept handling
// its events meanwhile (the release comes from its event loop).
void TestSignOut::endDuringGlobalStart()
{
    QFETCH(QString, how);
    QFETCH(QString, step);
    QFETCH(QString, held);
    const QString relayPath = ProgramService::instance()->paths().serverExePath;
    const QString relayAside = m_dir.filePath(QStringLiteral("vexaloserver.saved"));
    bool relaySwapped = false;
    GlobalModeRun run(this);
    run.closeNotices = false;
    run.repair = false;
    run.afterBridge = [&] {
        if (relaySwapped)
            restoreProgram(relayPath, relayAside);
    };
    QVERIFY(run.swapBridge());
    if (step == QLatin1String("relay")) {
        QVERIFY(swapProgram(relayPath, QStringLiteral(STUCK_RELAY), relayAside));
        relaySwapped = true;
    }
    // the stand-in bridge holds the device's carrier, unless it is to wait
    QVERIFY(run.readyToConnect(step != QLatin1String("bridge")));
    m_net->holdOnce(held);

    QSignalSpy finished(bridge(), &MiddlewareWidget::useNodeFinished);
    QSignalSpy notRestored(bridge(), &MiddlewareWidget::networkNotRestored);
    const int first = MessageLog::size();
    const auto reached = [&] {
        if (step == QLatin1String("relay"))
            return contains(since(first), QStringLiteral("relay: started")) && !relaysRunning().isEmpty();
        if (step == QLatin1String("bridge"))
            return !processesNamed(QStringLiteral("tunweave.exe")).isEmpty();
        return m_net->holding().startsWith(step);
    };
    // The user, and what lets the held command go, act from the window's
    // event loop.
    bool ended = false;
    QTimer user;
    connect(&user, &QTimer::timeout, this, [&] {
        if (ended || !reached())
            return;
        ended = true;
        beginEndSession(how);
    });
    bool released = false;
    QTimer releaser;
    connect(&releaser, &QTimer::timeout, this, [&] {
        if (released || !contains(since(first), QStringLiteral("global mode: waiting until it is taken down")))
            return;
        released = true;
        m_net->release();
    });
    const int stopsBefore = m_stops;
    user.start(20);
    releaser.start(20);
    connectNode(2);
    QTRY_VERIFY_WITH_TIMEOUT(ended && !m_session->signedIn(), 120000);
    // at once: the sign-out is through only when all is down
    const QStringList left = globalLeft();
    user.stop();
    releaser.stop();
    QVERIFY2(left.isEmpty(), qPrintable(left.join(QStringLiteral("; "))));
    QVERIFY(released);
    QVERIFY(waitForStops(stopsBefore + 1));
    QCOMPARE(finished.size(), 0);
    QCOMPARE(notRestored.size(), 0);
    QString what;
    QVERIFY2(nothingLeft(&what), qPrintable(what));
}

void TestSignOut::failedTearDownIsTold_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("disconnect") << "disconnect";
    QTest::newRow("sign-out") << "sign-out";
}

// A tear-down that cannot undo one of the half routes: the window says that
// the network is not as it was, and the journal keeps the route for the
// next start or the start-up repair.
void TestSignOut::failedTearDownIsTold()
{
    QFETCH(QString, how);
    ProgramService *service = ProgramService::instance();
    GlobalModeRun run(this);
    run.closeNotices = false;
    run.repair = false;
    QVERIFY(run.setUp());

    QSignalSpy finished(bridge(), &MiddlewareWidget::useNodeFinished);
    QSignalSpy notRestored(bridge(), &MiddlewareWidget::networkNotRestored);
    connectNode(2);
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 120000);
    QCOMPARE(finished.first().at(2).toBool(), true);
    QVERIFY(!globalLeft().isEmpty());

    // the device cannot be taken down, nor one of its half routes removed
    undoFailsOnce();
    const int stopsBefore = m_stops;
    if (how == QLatin1String("disconnect")) {
        QVERIFY(QMetaObject::invokeMethod(window(), "stopProxy", Q_ARG(QVariant, 2)));
    } else {
        window()->setProperty("logoutClicked", true);
        QVERIFY(QMetaObject::invokeMethod(window(), "logoutConfig"));
        // told by the time the sign-out is through
        QCOMPARE(notRestored.size(), 1);
    }
    QVERIFY(waitForStops(stopsBefore + 1));
    QCOMPARE(notRestored.size(), 1);
    const QString text = notRestored.first().first().toString();
    QVERIFY2(text.contains(QStringLiteral("尚未恢复")), qPrintable(text));
    QObject *dialog = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((dialog = dialogShowing(text)), 60000);
    QVERIFY(QMetaObject::invokeMethod(dialog, "close"));
    QCOMPARE(m_net->pendingFaults(), 0);
    const QStringList left = globalLeft();
    QCOMPARE(left.mid(0, 3), (QStringList{QStringLiteral("link ZRTAP tun up"),
                                          QStringLiteral("route 0.0.0.0/1 via 10.10.0.1 dev ZRTAP metric 0"),
                                          QStringLiteral("gone: link ZRTAP tun down")}));
    QCOMPARE(left.size(), 4);
    QVERIFY2(left.at(3).startsWith(QStringLiteral("journal: ")), qPrintable(left.at(3)));
    GlobalModeJournal journal(service->paths().globalModeJournalFile);
    QVERIFY(journal.load());
    QStringList recorded;
    for (const NetworkChange &c : journal.changes())
        recorded << c.describe();
    QCOMPARE(recorded, (QStringList{QStringLiteral("ZRTAP up"), QStringLiteral("route 0.0.0.0/1 via 10.10.0.1 dev ZRTAP")}));

    // what the start-up repair does with it
    QVERIFY(repairLeftovers(service->paths().globalModeJournalFile));
    const QStringList after = globalLeft();
    QVERIFY2(after.isEmpty(), qPrintable(after.join(QStringLiteral("; "))));
    if (how == QLatin1String("disconnect"))
        QVERIFY(m_session->signedIn());
}

QStringList TestSignOut::leftOver() const
{
    return leftBehind(true);
}

int TestSignOut::loginPages() const
{
    QQuickItem *stack = item(QStringLiteral("stackView"));
    int pages = 0;
    const int depth = stack ? stack->property("depth").toInt() : 0;
    for (int i = 0; i < depth; ++i) {
        QQuickItem *page = nullptr;
        if (QMetaObject::invokeMethod(stack, "get", Q_RETURN_ARG(QQuickItem *, page), Q_ARG(int, i)) && page
            && itemNamed(page, QStringLiteral("loginButton")))
            ++pages;
    }
    return pages;
}

QQuickItem *TestSignOut::item(const QString &name, QQuickItem *under) const
{
    if (!under) {
        auto *shown = qobject_cast<QQuickWindow *>(window());
        if (!shown)
            return nullptr;
        under = shown->contentItem();
    }
    return itemNamed(under, name);
}

void TestSignOut::personClicks(const QList<QQuickItem *> &targets)
{
    auto *shown = qobject_cast<QQuickWindow *>(window());
    QStringList args;
    for (QQuickItem *target : targets) {
        const QPoint at = target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint();
        args << QStringLiteral("mousemove") << QStringLiteral("--window") << QString::number(shown->winId())
             << QString::number(at.x()) << QString::number(at.y()) << QStringLiteral("click") << QStringLiteral("1");
    }
    QProcess::startDetached(QStringLiteral("xdotool"), args);
}

void TestSignOut::startGlobalConnect()
{
    QObject *w = window();
    w->setProperty("currentNodeId", kNodeId);
    w->setProperty("currentNodeParentid", kCountryId);
    w->setProperty("currentNodeIp", QStringLiteral("127.0.0.1"));
    w->setProperty("currentNodePort", int(m_node.port()));
    w->setProperty("mode", 2);
    w->setProperty("isGlobal", true);
    // as the home page's connect does: the connection's own stop runs with
    // the session's end
    w->setProperty("isLinking", true);
    w->setProperty("linkstate", 1);
    w->setProperty("connectReported", false);
    w->setProperty("isMainPage", true);
    QMetaObject::invokeMethod(w, "connectCurrentNode");
}

bool TestSignOut::waitForStops(int stops)
{
    const bool ended = QTest::qWaitFor([&] { return m_stops >= stops; }, 120000);
    QCoreApplication::processEvents();
    return ended && m_stops == stops;
}

QObject *TestSignOut::dialogShowing(const QString &text) const
{
    const QList<QObject *> all = window()->findChildren<QObject *>();
    for (QObject *o : all) {
        if (o->inherits("QQuickDialog") && o->property("visible").toBool() && o->property("text").toString() == text)
            return o;
    }
    return nullptr;
}

void TestSignOut::closeNotices()
{
    for (const QString &name :
         {QStringLiteral("showNodeErrorDia"), QStringLiteral("logoutDia"), QStringLiteral("undoNotice")}) {
        if (QObject *dialog = window()->findChild<QObject *>(name)) {
            QMetaObject::invokeMethod(dialog, "close");
            if (!QTest::qWaitFor([dialog] { return !dialog->property("visible").toBool(); }, 30000))
                qWarning().noquote() << name << "did not close";
        }
    }
}

int TestSignOut::logoutsSentSince(int first) const
{
    const QStringList lines = since(first);
    return int(std::count_if(lines.cbegin(), lines.cend(), [](const QString &line) {
        return line.contains(QLatin1String("POST ")) && line.endsWith(ApiPaths::instance().logout);
    }));
}

bool TestSignOut::connectGlobal()
{
    QSignalSpy finished(bridge(), &MiddlewareWidget::useNodeFinished);
    startGlobalConnect();
    return QTest::qWaitFor([&] { return finished.size() > 0; }, 120000) && finished.first().at(2).toBool()
        && !processesNamed(QStringLiteral("tunweave.exe")).isEmpty();
}

void TestSignOut::tearDownOrders_data()
{
    QTest::addColumn<QString>("order");
    QTest::addColumn<int>("notices");        // how often the window is told the network is not restored
    QTest::addColumn<QStringList>("left");   // what the global mode left
    QTest::addColumn<bool>("signedOut");
    QTest::addColumn<int>("stops");          // the global mode's stops in the row

    // what a tear-down that cannot take one half route and the device down leaves
    const QStringList notUndone{QStringLiteral("link ZRTAP tun up"),
                                QStringLiteral("route 0.0.0.0/1 via 10.10.0.1 dev ZRTAP metric 0"),
                                QStringLiteral("gone: link ZRTAP tun down"),
                                QStringLiteral("recorded: ZRTAP up; route 0.0.0.0/1 via 10.10.0.1 dev ZRTAP")};
    QTest::newRow("relay start fails, a sign-out during the wait") << "relay, sign-out" << 1 << notUndone << true << 1;
    QTest::newRow("relay start fails, a forced logout during the wait") << "relay, forced" << 1 << notUndone << true << 1;
    // the new connect's start undoes what is left; its disconnect the rest
    QTest::newRow("host-route move fails, a new connect during the wait")
        << "move, connect" << 1 << QStringList() << false << 2;
    QTest::newRow("forced logout in the global mode, the undo fails once") << "forced, once" << 1 << notUndone << true << 1;
    QTest::newRow("forced logout in the global mode, the undo fails for good")
        << "forced, for good" << 1 << notUndone << true << 1;
    QTest::newRow("a second sign-out click during the wait") << "second click" << 0 << QStringList() << true << 1;
    QTest::newRow("password changed, back, a sidebar tab and sign-out clicked during the wait")
        << "password page" << 0 << QStringList() << true << 1;
    QTest::newRow("the journal's folder removed, then a disconnect") << "journal gone" << 0 << QStringList() << false << 1;
    QTest::newRow("a folder in the journal's place, then a disconnect")
        << "journal unreadable" << 1 << QStringList{QStringLiteral("journal: unreadable")} << false << 1;
}

// One tear-down of the global mode, and what comes while the window waits
// for it: the network as the tear-down leaves it, the notice that it is not
// restored told exactly once where an undo failed (and never where none
// did), and, after a sign-out, the login page once on the overlay stack.
// The tear-down waits at its first command until the event under test has
// come.
void TestSignOut::tearDownOrders()
{
    QFETCH(QString, order);
    QFETCH(int, notices);
    QFETCH(QStringList, left);
    QFETCH(bool, signedOut);
    QFETCH(int, stops);
    const QString journal = ProgramService::instance()->paths().globalModeJournalFile;
    // As the row goes, a session still on is ended (the next row signs in
    // afresh), then what stayed recorded goes, as the next start-up would
    // undo it.
    GlobalModeRun run(this);
    run.beforeRepair = [this] {
        if (m_session->signedIn()) {
            window()->setProperty("logoutClicked", true);
            QMetaObject::invokeMethod(window(), "logoutConfig");
            if (!QTest::qWaitFor([this] { return !m_session->signedIn(); }, 60000))
                qWarning("the session did not end");
        }
    };
    QVERIFY(run.setUp());
    auto *shown = qobject_cast<QQuickWindow *>(window());
    QVERIFY(shown);
    QQuickItem *stack = item(QStringLiteral("stackView"));
    QVERIFY(stack);
    const int pagesBefore = loginPages();
    QQuickItem *logoutButton = item(QStringLiteral("logoutButton"));
    QVERIFY(logoutButton);
    // the notices of what came before, taken note of: they would hold the clicks
    closeNotices();
    if (order == QLatin1String("relay, sign-out") || order == QLatin1String("second click")
        || order == QLatin1String("password page")) {
        // the settings tab, with its sign-out button in view
        QTRY_VERIFY_WITH_TIMEOUT(!stack->isVisible(), 30000);
        QVERIFY(QMetaObject::invokeMethod(window(), "showTab", Q_ARG(QVariant, 3)));
        QTRY_VERIFY_WITH_TIMEOUT(logoutButton->isVisible() && logoutButton->width() > 0, 30000);
    }

    if (order.startsWith(QLatin1String("relay"))) {
        // another program holds the relay's port: the connect fails once the
        // routes are in place
        QVERIFY(run.relayPort.listen(QHostAddress::LocalHost, 1080));
    } else {
        QVERIFY(connectGlobal());
    }

    QSignalSpy notRestored(bridge(), &MiddlewareWidget::networkNotRestored);
    QSignalSpy finished(bridge(), &MiddlewareWidget::useNodeFinished);
    const int first = MessageLog::size();
    const int stopsBefore = m_stops;
    const QString held = QStringLiteral("ip -4 route del 128.0.0.0/1");
    m_net->holdOnce(held);
    if (order == QLatin1String("forced, for good")) {
        m_net->failAlways(QStringLiteral("ip -4 route del 0.0.0.0/1"));
        m_net->failAlways(QStringLiteral("ip link set dev ZRTAP down"));
    } else if (notices > 0 && !order.startsWith(QLatin1String("journal"))) {
        undoFailsOnce();
    }
    const auto times = [&](const QString &text) {
        const QStringList lines = since(first);
        return int(std::count_if(lines.cbegin(), lines.cend(), [&](const QString &line) { return line.contains(text); }));
    };
    const auto waiting = [&] { return times(QStringLiteral("global mode: waiting until it is taken down")); };

    // What the user does while the tear-down waits, and the release of the
    // held command, come from the window's event loop.
    bool acted = false;
    bool released = false;
    bool busyShown = false;
    ReleaseCounter releases;
    shown->installEventFilter(&releases);
    const auto unfilter = qScopeGuard([&] { shown->removeEventFilter(&releases); });
    int clicksAwaited = 0; // the releases the window must have had before the held command goes
    QTimer user;
    QTimer releaser;
    QPointer<QQuickItem> changePage;
    bool pageStayed = false;
    connect(&user, &QTimer::timeout, this, [&] {
        if (acted || !m_net->holding().startsWith(held))
            return;
        acted = true;
        if (order == QLatin1String("relay, sign-out")) {
            personClicks({logoutButton});
        } else if (order == QLatin1String("relay, forced")) {
            beginEndSession(QStringLiteral("forced"));
        } else if (order == QLatin1String("move, connect")) {
            startGlobalConnect();
        } else if (order == QLatin1String("second click")) {
            busyShown = !logoutButton->isEnabled()
                && logoutButton->property("text").toString() == QStringLiteral("正在退出...");
            clicksAwaited = releases.count + 1;
            personClicks({logoutButton});
        } else if (order == QLatin1String("password page")) {
            clicksAwaited = releases.count + 3;
            personClicks({item(QStringLiteral("backButton"), changePage), item(QStringLiteral("tabButton0")),
                          logoutButton});
        }
    });
    connect(&releaser, &QTimer::timeout, this, [&] {
        if (released || !acted || releases.count < clicksAwaited)
            return;
        // a session that ends waits for the tear-down itself first
        if (order.startsWith(QLatin1String("relay")) && waiting() < 2)
            return;
        if (order == QLatin1String("password page")) {
            // the page whose sign-out waits is where it was, in front
            pageStayed = !changePage.isNull() && stack->property("currentItem").value<QQuickItem *>() == changePage
                && stack->isVisible();
        }
        released = true;
        m_net->release();
    });
    user.start(20);
    releaser.start(20);

    if (order.startsWith(QLatin1String("relay"))) {
        startGlobalConnect();
    } else if (order.startsWith(QLatin1String("forced"))) {
        // connected as the window knows it: its sign-out stops the connection too
        QVERIFY(window()->property("isLinking").toBool());
        QCOMPARE(window()->property("mode").toInt(), 2);
        acted = true;
        beginEndSession(QStringLiteral("forced"));
    } else if (order == QLatin1String("move, connect")) {
        // the other node's host route cannot be added
        m_net->failOnce(QStringLiteral("ip -4 route add 127.0.0.2/32"));
        QVERIFY(QMetaObject::invokeMethod(
            window(), "changeNode", Q_ARG(QVariant, kCountryId), Q_ARG(QVariant, kNodeId + 1),
            Q_ARG(QVariant, QStringLiteral("127.0.0.2")), Q_ARG(QVariant, int(m_otherNode.port())),
            Q_ARG(QVariant, 2), Q_ARG(QVariant, true), Q_ARG(QVariant, true), Q_ARG(QVariant, QStringLiteral("1"))));
    } else if (order == QLatin1String("second click")) {
        // The first sign-out from the keyboard (the button has the focus):
        // a wait that begins inside a click keeps that click's hold on the
        // window, and no other click reaches it until the wait ends. The key
        // comes from the window's event loop, where the sign-out's wait runs.
        logoutButton->forceActiveFocus();
        QVERIFY(logoutButton->hasActiveFocus());
        QTimer::singleShot(0, this, [shown] { QTest::keyClick(shown, Qt::Key_Space); });
    } else if (order == QLatin1String("password page")) {
        personClicks({item(QStringLiteral("settingPassword"))});
        QTRY_VERIFY_WITH_TIMEOUT(!stack->property("busy").toBool()
                                     && item(QStringLiteral("changeButton"),
                                             stack->property("currentItem").value<QQuickItem *>()),
                                 30000);
        changePage = stack->property("currentItem").value<QQuickItem *>();
        window()->setProperty("userOldpwd", QStringLiteral("secret-123"));
        item(QStringLiteral("changeOld"), changePage)->setProperty("text", QStringLiteral("secret-123"));
        item(QStringLiteral("changeNew"), changePage)->setProperty("text", QStringLiteral("better-456"));
        item(QStringLiteral("changeConfirm"), changePage)->setProperty("text", QStringLiteral("better-456"));
        // from the keyboard, as the first sign-out of the row before: a wait
        // that begins inside a click holds the window's clicks until it ends
        QQuickItem *change = item(QStringLiteral("changeButton"), changePage);
        change->forceActiveFocus();
        QVERIFY(change->hasActiveFocus());
        QTimer::singleShot(0, this, [shown] { QTest::keyClick(shown, Qt::Key_Space); });
    } else {
        if (order == QLatin1String("journal gone"))
            QVERIFY(removeRuntimeDir());
        else
            QVERIFY(QFile::remove(journal) && QDir().mkpath(journal));
        acted = true;
        QVERIFY(QMetaObject::invokeMethod(window(), "stopProxy", Q_ARG(QVariant, 2)));
    }

    if (signedOut) {
        QTRY_VERIFY_WITH_TIMEOUT(acted && released && !m_session->signedIn(), 120000);
    } else if (order == QLatin1String("move, connect")) {
        // the new connect, after the tear-down of the failed move
        QTRY_VERIFY_WITH_TIMEOUT(released && finished.size() > 0, 120000);
        QVERIFY(finished.last().at(2).toBool());
        QVERIFY(QMetaObject::invokeMethod(window(), "stopProxy", Q_ARG(QVariant, 2)));
        QTRY_VERIFY_WITH_TIMEOUT(times(QStringLiteral("global mode: off")) >= 2, 120000);
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(contains(since(first), QStringLiteral("global mode: off")), 120000);
    }
    user.stop();
    releaser.stop();
    // the window has handled what came meanwhile
    QTRY_VERIFY_WITH_TIMEOUT(m_net->holding().isEmpty(), 30000);
    QVERIFY(waitForStops(stopsBefore + stops));

    QCOMPARE(leftOver(), left);
    QCOMPARE(notRestored.size(), notices);
    if (notices > 0) {
        const QString text = notRestored.first().first().toString();
        QVERIFY2(text.contains(QStringLiteral("尚未恢复")), qPrintable(text));
        QTRY_VERIFY_WITH_TIMEOUT(dialogShowing(text), 60000);
    }
    if (signedOut) {
        QCOMPARE(logoutsSentSince(first), 1);
        QCOMPARE(loginPages(), 1);
        QVERIFY(stack->isVisible());
        QVERIFY(item(QStringLiteral("loginButton"), stack->property("currentItem").value<QQuickItem *>()));
    } else {
        QCOMPARE(loginPages(), pagesBefore);
        QVERIFY(m_session->signedIn());
    }
    if (order == QLatin1String("second click"))
        QVERIFY2(busyShown, "the sign-out button did not show that it was busy");
    if (order == QLatin1String("password page"))
        QVERIFY2(pageStayed, "the password page was left while its sign-out waited");
}

void TestSignOut::tearDownOutlastsTheWait_data()
{
    QTest::addColumn<QString>("order");
    QTest::addColumn<bool>("undoFails"); // the stop told as under way cannot undo everything
    QTest::addColumn<int>("stops");
    QTest::newRow("the undo fails") << "connect fails" << true << 1;
    QTest::newRow("the undo succeeds") << "connect fails" << false << 1;
    // a new connect, and its disconnect, before the stop ends
    QTest::newRow("a new stop replaces it before it ends") << "replaced" << true << 2;
    // the disconnect's stop cannot undo everything; the connect that follows
    // before it ends fails, and its own stop outlasts the connect's wait
    QTest::newRow("a disconnect, then a connect before its stop ends") << "disconnect, connect" << false << 2;
}

// A connect in the global mode fails once its routes are in place (another
// program holds the relay's port); the tear-down waits at its first command
// beyond the connect's wait (a short one here: client/globalModeDownWaitMs).
// The connect's report says that the undo is still under way, not that the
// network is not restored; the outcome is told when it comes, exactly once,
// also when a newer stop replaced the one told as under way, and the stop
// of a disconnect before it is told once too.
void TestSignOut::tearDownOutlastsTheWait()
{
    QFETCH(QString, order);
    QFETCH(bool, undoFails);
    QFETCH(int, stops);
    GlobalModeRun run(this);
    QVERIFY(run.swapBridge());
    const QString waitKey = QStringLiteral("client/globalModeDownWaitMs");
    const QVariant waitBefore = AppSettings::instance().value(waitKey);
    const QString relayPath = ProgramService::instance()->paths().serverExePath;
    const QString relayAside = m_dir.filePath(QStringLiteral("vexaloserver.saved"));
    bool relaySwapped = false;
    // put back before what the run puts back
    const auto restore = qScopeGuard([&] {
        AppSettings::instance().set(waitKey, waitBefore);
        if (relaySwapped) {
            restoreProgram(relayPath, relayAside);
        }
    });
    AppSettings::instance().set(waitKey, 300);
    QVERIFY(run.readyToConnect());
    closeNotices();

    QSignalSpy finished(bridge(), &MiddlewareWidget::useNodeFinished);
    QSignalSpy failed(bridge(), &MiddlewareWidget::connectFailed);
    QSignalSpy restoring(bridge(), &MiddlewareWidget::networkRestoring);
    QSignalSpy restored(bridge(), &MiddlewareWidget::networkRestored);
    QSignalSpy notRestored(bridge(), &MiddlewareWidget::networkNotRestored);
    const QString held = QStringLiteral("ip -4 route del 128.0.0.0/1");
    int stopsBefore = m_stops;
    int reportsBefore = 0;
    if (order == QLatin1String("disconnect, connect")) {
        QVERIFY(connectGlobal());
        reportsBefore = finished.size();
        stopsBefore = m_stops;
        // the disconnect's stop waits, and will not undo everything
        m_net->holdOnce(held);
        undoFailsOnce();
        QVERIFY(window()->setProperty("isLinking", false));
        QVERIFY(QMetaObject::invokeMethod(window(), "stopProxy", Q_ARG(QVariant, 2)));
        QTRY_VERIFY_WITH_TIMEOUT(m_net->holding().startsWith(held), 60000);
        // The next relay ends at once: its start fails. Swapped only now
        // that the stop has ended the connection's relay (a program is
        // stopped by its file's name).
        QVERIFY(relaysRunning().isEmpty());
        const QString endsAtOnce = QStandardPaths::findExecutable(QStringLiteral("false"));
        QVERIFY(!endsAtOnce.isEmpty());
        QVERIFY(swapProgram(relayPath, endsAtOnce, relayAside));
        relaySwapped = true;
        startGlobalConnect();
        // the new start waits behind the stop
        QTRY_VERIFY_WITH_TIMEOUT(bridge()->globalModeWanted(), 120000);
        // the connect's own stop will wait beyond the connect's wait
        m_net->holdOnce(held);
        m_net->releaseHeld();
        QTRY_COMPARE_WITH_TIMEOUT(notRestored.size(), 1, 120000);
    } else {
        QVERIFY(run.relayPort.listen(QHostAddress::LocalHost, 1080));
        m_net->holdOnce(held);
        if (undoFails)
            undoFailsOnce();
        startGlobalConnect();
    }
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), reportsBefore + 1, 120000);
    QCOMPARE(finished.last().at(2).toBool(), false);
    QCOMPARE(failed.size(), 1);
    const QString report = failed.first().first().toString();
    QVERIFY2(report.contains(QStringLiteral("仍在恢复")) && !report.contains(QStringLiteral("尚未恢复")),
             qPrintable(report));
    // the stop still waits: nothing of its outcome is known yet
    QVERIFY(m_net->holding().startsWith(held));
    QCOMPARE(m_stops, stopsBefore + (order == QLatin1String("disconnect, connect") ? 1 : 0));
    QCOMPARE(restoring.size(), 1);
    QCOMPARE(restored.size(), 0);
    const int toldBefore = notRestored.size();
    const QString underWay = restoring.first().first().toString();
    QTRY_VERIFY_WITH_TIMEOUT(dialogShowing(underWay), 30000);
    QCOMPARE(window()->property("restoringNetwork").toBool(), true);

    if (order == QLatin1String("replaced")) {
        // connected again, and disconnected, while the stop still waits
        startGlobalConnect();
        QTRY_VERIFY_WITH_TIMEOUT(bridge()->globalModeWanted(), 120000);
        QVERIFY(window()->setProperty("isLinking", false));
        QVERIFY(QMetaObject::invokeMethod(window(), "stopProxy", Q_ARG(QVariant, 2)));
    }
    m_net->release();
    QVERIFY(waitForStops(stopsBefore + stops));
    QCOMPARE(restoring.size(), 1);
    QCOMPARE(notRestored.size() - toldBefore, undoFails ? 1 : 0);
    QCOMPARE(restored.size(), undoFails ? 0 : 1);
    const QString outcome = undoFails ? notRestored.last().first().toString() : restored.first().first().toString();
    QVERIFY2(outcome.contains(undoFails ? QStringLiteral("尚未恢复") : QStringLiteral("已全部恢复")), qPrintable(outcome));
    QTRY_VERIFY_WITH_TIMEOUT(dialogShowing(outcome), 30000);
    QCOMPARE(window()->property("restoringNetwork").toBool(), false);
    // a new connect called off by its disconnect reports nothing
    QCOMPARE(finished.size(), reportsBefore + 1);
    const QStringList left = leftOver();
    if (undoFails && order == QLatin1String("connect fails")) {
        QCOMPARE(left, (QStringList{QStringLiteral("link ZRTAP tun up"),
                                    QStringLiteral("route 0.0.0.0/1 via 10.10.0.1 dev ZRTAP metric 0"),
                                    QStringLiteral("gone: link ZRTAP tun down"),
                                    QStringLiteral("recorded: ZRTAP up; route 0.0.0.0/1 via 10.10.0.1 dev ZRTAP")}));
    } else {
        QVERIFY2(left.isEmpty(), qPrintable(left.join(QStringLiteral("; "))));
    }
    QVERIFY(m_session->signedIn());
}

void TestSignOut::undoNoticeStays_data()
{
    QTest::addColumn<QString>("after");
    QTest::newRow("a late forced logout after a sign-out") << "forced";
    QTest::newRow("an error message during the notice") << "error";
}

// The notice of an undo that failed stays, with its own text, until the
// user has read it: a forced logout that comes after the sign-out that
// told it has nothing to end and closes nothing; a later error message (a
// failed probe) does not take its place.
void TestSignOut::undoNoticeStays()
{
    QFETCH(QString, after);
    GlobalModeRun run(this);
    run.resetRoutes = true;
    run.beforeRepair = [this] {
        if (m_session->signedIn()) {
            window()->setProperty("logoutClicked", true);
            QMetaObject::invokeMethod(window(), "logoutConfig");
        }
    };
    QVERIFY(run.setUp());
    closeNotices();
    QVERIFY(connectGlobal());

    QSignalSpy notRestored(bridge(), &MiddlewareWidget::networkNotRestored);
    const int stopsBefore = m_stops;
    undoFailsOnce();
    const QString &logout = ApiPaths::instance().logout;
    const int logoutsHandled = m_session->handled(logout);
    if (after == QLatin1String("forced")) {
        // the logout's own reply ends the session once more
        m_session->fixture().setRoute(QStringLiteral("POST ") + logout,
                                      ClientFixture::envelope(QJsonObject(), 1001, QStringLiteral("账号已在其他设备登录")));
        QVERIFY(window()->setProperty("logoutClicked", true));
        QVERIFY(QMetaObject::invokeMethod(window(), "logoutConfig"));
        QVERIFY(!m_session->signedIn());
    } else {
        // the home page's disconnect
        QVERIFY(window()->setProperty("isLinking", false));
        QVERIFY(QMetaObject::invokeMethod(window(), "stopProxy", Q_ARG(QVariant, 2)));
    }
    QVERIFY(waitForStops(stopsBefore + 1));
    QCOMPARE(notRestored.size(), 1);
    const QString text = notRestored.first().first().toString();
    QTRY_VERIFY_WITH_TIMEOUT(dialogShowing(text), 30000);

    if (after == QLatin1String("forced")) {
        QTRY_VERIFY_WITH_TIMEOUT(m_session->handled(logout) > logoutsHandled, 60000);
        QCoreApplication::processEvents();
        QObject *logoutNotice = window()->findChild<QObject *>(QStringLiteral("logoutDia"));
        QVERIFY(logoutNotice);
        QVERIFY2(!logoutNotice->property("visible").toBool(), "a second end of the ended session was told");
        QCOMPARE(loginPages(), 1);
    } else {
        QSignalSpy error(bridge(), &MiddlewareWidget::errorMsgTip);
        // nothing answers on the node's port 9
        QVERIFY(QMetaObject::invokeMethod(
            window(), "changeNode", Q_ARG(QVariant, kCountryId), Q_ARG(QVariant, kNodeId),
            Q_ARG(QVariant, QStringLiteral("127.0.0.1")), Q_ARG(QVariant, 9), Q_ARG(QVariant, 0),
            Q_ARG(QVariant, true), Q_ARG(QVariant, true), Q_ARG(QVariant, QStringLiteral("1"))));
        QTRY_COMPARE_WITH_TIMEOUT(error.size(), 1, 60000);
        QCoreApplication::processEvents();
        QObject *errorNotice = window()->findChild<QObject *>(QStringLiteral("showNodeErrorDia"));
        QVERIFY(errorNotice);
        QTRY_VERIFY_WITH_TIMEOUT(errorNotice->property("visible").toBool(), 30000);
        QVERIFY(errorNotice->property("text").toString() != text);
        // both are shown; the undo notice in front
        QObject *notice = dialogShowing(text);
        QVERIFY2(notice, "the undo notice was replaced");
        QVERIFY(notice->property("z").toReal() > errorNotice->property("z").toReal());
    }
    QVERIFY(dialogShowing(text));
}

void TestSignOut::screenshot(const QString &name) const
{
    const QString folder = qEnvironmentVariable("VEXALO_SCREENSHOT_DIR");
    auto *shown = qobject_cast<QQuickWindow *>(window());
    if (folder.isEmpty() || !shown)
        return;
    QDir().mkpath(folder);
    shown->grabWindow().save(folder + QStringLiteral("/signout-%1.png").arg(name));
}

bool TestSignOut::removeRuntimeDir()
{
    const QString runtimeDir = ProgramService::instance()->paths().runtimeDir;
    return QDir().rename(runtimeDir, m_dir.filePath(QStringLiteral("runtime.lost")));
}

bool TestSignOut::loseRuntimeDir()
{
    return removeRuntimeDir() && writeFile(ProgramService::instance()->paths().runtimeDir, "not a folder\n");
}

void TestSignOut::putBackRuntimeDir()
{
    const QString aside = m_dir.filePath(QStringLiteral("runtime.lost"));
    if (!QFileInfo::exists(aside))
        return;
    const QString runtimeDir = ProgramService::instance()->paths().runtimeDir;
    // whatever came in its place meanwhile
    if (QFileInfo(runtimeDir).isFile())
        QFile::remove(runtimeDir);
    else
        QDir(runtimeDir).removeRecursively();
    QDir().rename(aside, runtimeDir);
}

void TestSignOut::failedUndoReachesTheNotice_data()
{
    QTest::addColumn<QString>("path");  // where the connection fails
    QTest::addColumn<QString>("fault"); // what the tear-down meets
    QTest::addColumn<QString>("text");  // the undo notice's

    QTest::newRow("relay start fails, two undo commands fail") << "relay" << "undo" << kNotUndoneText;
    QTest::newRow("relay start fails, an undo fails and the journal cannot be written")
        << "relay" << "undo, unwritable" << kNotUndoneUnrecordedText;
    QTest::newRow("host-route move fails, two undo commands fail") << "move" << "undo" << kNotUndoneText;
    QTest::newRow("a start step refused, two undo commands fail") << "start" << "undo" << kNotUndoneText;
    QTest::newRow("the bridge lost, two undo commands fail") << "bridge" << "undo" << kNotUndoneText;
    QTest::newRow("the bridge lost, the journal unreadable") << "bridge" << "unreadable" << kJournalUnreadableText;
}

// A tear-down that does not end with everything restored reaches the undo
// notice, which stays until read, with the words of its own outcome,
// whoever tells it: a connect that fails at any of its steps (the notice
// beside its own report), or the bridge that cannot be kept running.
void TestSignOut::failedUndoReachesTheNotice()
{
    QFETCH(QString, path);
    QFETCH(QString, fault);
    QFETCH(QString, text);
    const QString journal = ProgramService::instance()->paths().globalModeJournalFile;
    // what the notice told of goes with it, as the next start-up would undo it
    GlobalModeRun run(this);
    QVERIFY(run.setUp());
    closeNotices();
    if (path == QLatin1String("move") || path == QLatin1String("bridge"))
        QVERIFY(connectGlobal());

    QSignalSpy notRestored(bridge(), &MiddlewareWidget::networkNotRestored);
    QSignalSpy failed(bridge(), &MiddlewareWidget::connectFailed);
    QSignalSpy finished(bridge(), &MiddlewareWidget::useNodeFinished);
    QSignalSpy error(bridge(), &MiddlewareWidget::errorMsgTip);
    if (fault.contains(QLatin1String("undo")))
        undoFailsOnce();
    if (path == QLatin1String("relay")) {
        // another program holds the relay's port: the connect fails once
        // the routes are in place
        QVERIFY(run.relayPort.listen(QHostAddress::LocalHost, 1080));
        const QString lastStep = QStringLiteral("ip -4 route add 128.0.0.0/1");
        if (fault.contains(QLatin1String("unwritable")))
            m_net->holdOnce(lastStep);
        startGlobalConnect();
        if (fault.contains(QLatin1String("unwritable"))) {
            // the journal's folder goes for good while the last route is made
            QTRY_VERIFY_WITH_TIMEOUT(m_net->holding().startsWith(lastStep), 60000);
            QVERIFY(loseRuntimeDir());
            m_net->release();
        }
    } else if (path == QLatin1String("start")) {
        m_net->failOnce(QStringLiteral("ip -4 route add 128.0.0.0/1"));
        startGlobalConnect();
    } else if (path == QLatin1String("move")) {
        // the other node's host route cannot be added
        m_net->failOnce(QStringLiteral("ip -4 route add 127.0.0.2/32"));
        QVERIFY(QMetaObject::invokeMethod(
            window(), "changeNode", Q_ARG(QVariant, kCountryId), Q_ARG(QVariant, kNodeId + 1),
            Q_ARG(QVariant, QStringLiteral("127.0.0.2")), Q_ARG(QVariant, int(m_otherNode.port())),
            Q_ARG(QVariant, 2), Q_ARG(QVariant, true), Q_ARG(QVariant, true), Q_ARG(QVariant, QStringLiteral("1"))));
    } else {
        // the bridge dies and cannot be started again
        const QStringList bridges = processesNamed(QStringLiteral("tunweave.exe"));
        QCOMPARE(bridges.size(), 1);
        const qint64 pid = bridges.first().section(QLatin1Char(' '), -1).toLongLong();
        QVERIFY(pid > 0);
        QVERIFY(QFile::remove(run.bridgePath()));
        if (fault == QLatin1String("unreadable"))
            QVERIFY(QFile::remove(journal) && QDir().mkpath(journal));
        QCOMPARE(::kill(pid_t(pid), SIGKILL), 0);
    }
    if (path == QLatin1String("bridge")) {
        QTRY_COMPARE_WITH_TIMEOUT(error.size(), 1, 120000);
        QCOMPARE(error.first().first().toInt(), 4);
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 120000);
        QCOMPARE(finished.first().at(2).toBool(), false);
    }
    QCOMPARE(m_net->pendingFaults(), 0);
    QCOMPARE(notRestored.size(), 1);
    QCOMPARE(notRestored.first().first().toString(), text);
    // the connect's own report beside it leaves the network to the notice
    QCOMPARE(failed.size(), 1);
    const QString report = failed.first().first().toString();
    QVERIFY2(!report.contains(QStringLiteral("恢复")), qPrintable(report));
    QObject *notice = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((notice = dialogShowing(text)), 60000);
    QCOMPARE(notice->objectName(), QStringLiteral("undoNotice"));
    QTRY_VERIFY_WITH_TIMEOUT(notice->property("opacity").toReal() == 1.0, 30000);
    screenshot(QStringLiteral("%1-%2").arg(path, fault).replace(QLatin1String(", "), QLatin1String("-")));
    // it stays: the report's toast has long gone by then
    QTest::qWait(0);
    QVERIFY(!bridge()->globalModeWanted());
}

void TestSignOut::connectTakesUpLeftovers_data()
{
    QTest::addColumn<QString>("left"); // how the global mode's leftovers are known
    QTest::addColumn<int>("mode");     // the connect's
    QTest::newRow("recorded in the journal, a smart connect") << "recorded" << 0;
    QTest::newRow("recorded in the journal, a browser-global connect") << "recorded" << 1;
    QTest::newRow("held while the journal could not be written, a smart connect") << "held" << 0;
}

// A disconnect of the global mode cannot undo everything; the notice says
// the rest goes at the next connect. A connect in another mode takes it up
// before it connects: nothing of the global mode is left afterwards.
void TestSignOut::connectTakesUpLeftovers()
{
    QFETCH(QString, left);
    QFETCH(int, mode);
    const QString journal = ProgramService::instance()->paths().globalModeJournalFile;
    GlobalModeRun run(this);
    run.beforeRepair = [this] {
        if (m_session->signedIn())
            QMetaObject::invokeMethod(window(), "stopPacProxy");
    };
    QVERIFY(run.setUp());
    closeNotices();
    QVERIFY(connectGlobal());

    QSignalSpy notRestored(bridge(), &MiddlewareWidget::networkNotRestored);
    const int stopsBefore = m_stops;
    if (left == QLatin1String("held"))
        QVERIFY(loseRuntimeDir());
    undoFailsOnce();
    QVERIFY(window()->setProperty("isLinking", false));
    QVERIFY(QMetaObject::invokeMethod(window(), "stopProxy", Q_ARG(QVariant, 2)));
    QVERIFY(waitForStops(stopsBefore + 1));
    QCOMPARE(notRestored.size(), 1);
    QCOMPARE(notRestored.first().first().toString(),
             left == QLatin1String("held") ? kNotUndoneUnrecordedText : kNotUndoneText);
    QVERIFY(!globalLeft().isEmpty());
    if (left == QLatin1String("held")) {
        // the folder back, without the file that listed the start's changes:
        // only the client still knows what is left
        QVERIFY(QFile::remove(m_dir.filePath(QStringLiteral("runtime.lost/globalmode.journal"))));
        putBackRuntimeDir();
        QVERIFY(!QFileInfo::exists(journal));
    }
    closeNotices();

    QSignalSpy finished(bridge(), &MiddlewareWidget::useNodeFinished);
    connectNode(mode);
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 120000);
    QCOMPARE(finished.first().at(2).toBool(), true);
    QVERIFY(waitForStops(stopsBefore + 2));
    // what the global mode left went first, and went for good
    QCOMPARE(notRestored.size(), 1);
    const QStringList after = globalLeft();
    QCOMPARE(after, relaysRunning());
    QVERIFY(!QFileInfo::exists(journal));
    QVERIFY(QMetaObject::invokeMethod(window(), "stopPacProxy"));
}

void TestSignOut::quitWaitsForTheNotice_data()
{
    QTest::addColumn<QString>("first"); // what waits when the other comes
    QTest::newRow("a quit during a sign-out's wait") << "sign-out";
    QTest::newRow("a forced logout during the quit's wait") << "quit";
}

// The quit dialog's quit and a sign-out (or a forced logout) meet while the
// global mode's tear-down waits, and the tear-down cannot undo everything:
// one sign-out runs (one logout request), the notice tells what stayed, and
// the program ends only once the user has read it. (The window's quit is
// held back here: the test goes on.)
void TestSignOut::quitWaitsForTheNotice()
{
    QFETCH(QString, first);
    QObject *handlers = window()->findChild<QObject *>(QStringLiteral("accountHandlers"));
    QVERIFY(handlers);
    GlobalModeRun run(this);
    run.resetRoutes = true;
    run.beforeRepair = [this, handlers] {
        // the window of a client whose quit was held back takes a quit again
        window()->setProperty("quitting", false);
        handlers->setProperty("quitGraceOver", false);
    };
    QVERIFY(run.swapBridge());
    QQmlEngine *engine = qmlEngine(window());
    QVERIFY(engine);
    QObject::disconnect(engine, &QQmlEngine::quit, nullptr, nullptr);
    QSignalSpy quits(engine, &QQmlEngine::quit);
    auto *logoutTimer = handlers->property("logoutTimer").value<QObject *>();
    QVERIFY(logoutTimer);
    QSignalSpy ticks(logoutTimer, SIGNAL(triggered()));
    auto *shown = qobject_cast<QQuickWindow *>(window());
    QVERIFY(shown);
    QObject *quitDialog = window()->findChild<QObject *>(QStringLiteral("quitDialog"));
    QVERIFY(quitDialog);
    QQuickItem *quitButton = item(QStringLiteral("quitConfirm"), quitDialog->property("footer").value<QQuickItem *>());
    QVERIFY(quitButton);

    QVERIFY(run.readyToConnect());
    closeNotices();
    QVERIFY(connectGlobal());

    QSignalSpy notRestored(bridge(), &MiddlewareWidget::networkNotRestored);
    const int firstLine = MessageLog::size();
    const int stopsBefore = m_stops;
    const QString held = QStringLiteral("ip -4 route del 128.0.0.0/1");
    m_net->holdOnce(held);
    undoFailsOnce();
    const QString &userInfo = ApiPaths::instance().userGetUserInfo;
    const int userInfoHandled = m_session->handled(userInfo);
    const auto waiting = [&] {
        const QStringList lines = since(firstLine);
        return std::any_of(lines.cbegin(), lines.cend(), [](const QString &line) {
            return line.contains(QLatin1String("global mode: waiting until it is taken down"));
        });
    };

    bool acted = false;
    bool clicked = false;
    bool released = false;
    ReleaseCounter releases;
    shown->installEventFilter(&releases);
    const auto unfilter = qScopeGuard([&] { shown->removeEventFilter(&releases); });
    QTimer user;
    connect(&user, &QTimer::timeout, this, [&] {
        if (!m_net->holding().startsWith(held) || !waiting())
            return;
        if (first == QLatin1String("sign-out")) {
            // the quit dialog, then its quit clicked once it is in view
            if (!acted) {
                acted = true;
                QMetaObject::invokeMethod(quitDialog, "open");
            } else if (!clicked && quitButton->isVisible() && quitButton->width() > 0
                       && quitDialog->property("opened").toBool()) {
                clicked = true;
                personClicks({quitButton});
            }
        } else if (!acted) {
            acted = true;
            clicked = true;
            m_session->fixture().setRoute(QStringLiteral("POST ") + userInfo,
                                          ClientFixture::envelope(QJsonObject(), 1001,
                                                                  QStringLiteral("账号已在其他设备登录")));
            QMetaObject::invokeMethod(window(), "updateUserInfo");
        }
    });
    QTimer releaser;
    connect(&releaser, &QTimer::timeout, this, [&] {
        if (released || !clicked)
            return;
        if (first == QLatin1String("sign-out") ? releases.count == 0 : m_session->handled(userInfo) <= userInfoHandled)
            return;
        released = true;
        m_net->release();
    });
    user.start(20);
    releaser.start(20);
    if (first == QLatin1String("sign-out")) {
        // the sign-out from the window's event loop, where its wait runs
        QTimer::singleShot(0, this, [this] {
            window()->setProperty("logoutClicked", true);
            QMetaObject::invokeMethod(window(), "logoutConfig");
        });
    } else {
        QVERIFY(QMetaObject::invokeMethod(quitDialog, "open"));
        QTRY_VERIFY_WITH_TIMEOUT(quitDialog->property("opened").toBool() && quitButton->width() > 0, 30000);
        // the first click of the row: its wait holds no click that matters
        personClicks({quitButton});
    }
    QTRY_VERIFY_WITH_TIMEOUT(released && !m_session->signedIn(), 120000);
    user.stop();
    releaser.stop();
    QVERIFY(waitForStops(stopsBefore + 1));
    QCOMPARE(notRestored.size(), 1);
    const QString text = notRestored.first().first().toString();
    // the quit's second has passed: a quit that does not wait ends now
    QTRY_VERIFY_WITH_TIMEOUT(ticks.size() >= 2 && !logoutTimer->property("running").toBool(), 60000);
    QCoreApplication::processEvents();
    QCOMPARE(quits.size(), 0);
    QObject *notice = dialogShowing(text);
    QVERIFY2(notice, "the notice is not shown");
    QCOMPARE(logoutsSentSince(firstLine), 1);

    // read: the program ends
    QQuickItem *ok = item(QStringLiteral("undoNoticeOk"), notice->property("footer").value<QQuickItem *>());
    QVERIFY(ok);
    personClicks({ok});
    QTRY_COMPARE_WITH_TIMEOUT(quits.size(), 1, 60000);
}

// The tray's quit while the window is minimised and another window is in
// front, with the global mode up and a tear-down that cannot undo
// everything: the quit waits for the person to read the notice, so the
// window comes out of the taskbar and to the front with it. (The window's
// quit is held back here.)
void TestSignOut::trayQuitShowsTheWindow()
{
    QObject *handlers = window()->findChild<QObject *>(QStringLiteral("accountHandlers"));
    QVERIFY(handlers);
    auto *shown = qobject_cast<QQuickWindow *>(window());
    QVERIFY(shown);
    QWindow other;
    GlobalModeRun run(this);
    run.resetRoutes = true;
    run.afterBridge = [&other] { other.close(); };
    run.beforeRepair = [this, handlers, shown] {
        window()->setProperty("quitting", false);
        handlers->setProperty("quitGraceOver", false);
        shown->showNormal();
    };
    QVERIFY(run.swapBridge());
    QQmlEngine *engine = qmlEngine(window());
    QVERIFY(engine);
    QObject::disconnect(engine, &QQmlEngine::quit, nullptr, nullptr);
    QSignalSpy quits(engine, &QQmlEngine::quit);

    QVERIFY(run.readyToConnect());
    closeNotices();
    QVERIFY(connectGlobal());

    // another program's window in front, the client's minimised
    other.setGeometry(0, 0, 800, 600);
    other.show();
    QVERIFY(QTest::qWaitForWindowExposed(&other, 60000));
    other.requestActivate();
    QVERIFY(QTest::qWaitForWindowActive(&other, 60000));
    shown->showMinimized();
    QTRY_COMPARE_WITH_TIMEOUT(shown->visibility(), QWindow::Minimized, 30000);
    QVERIFY(!shown->isActive());

    QSignalSpy notRestored(bridge(), &MiddlewareWidget::networkNotRestored);
    const int stopsBefore = m_stops;
    undoFailsOnce();
    // the tray menu's 退出
    QVERIFY(QMetaObject::invokeMethod(handlers, "quitClient", Q_ARG(QVariant, true)));
    QVERIFY(waitForStops(stopsBefore + 1));
    QTRY_VERIFY_WITH_TIMEOUT(!m_session->signedIn(), 60000);
    QCOMPARE(notRestored.size(), 1);
    const QString text = notRestored.first().first().toString();
    QCOMPARE(text, kNotUndoneText);
    // the quit's second passes; the program waits for the person, who sees
    // the window and the notice in front
    QTRY_VERIFY_WITH_TIMEOUT(handlers->property("quitGraceOver").toBool(), 60000);
    QCoreApplication::processEvents();
    QCOMPARE(quits.size(), 0);
    QObject *notice = dialogShowing(text);
    QVERIFY2(notice, "the notice is not shown");
    QTRY_VERIFY_WITH_TIMEOUT(shown->visibility() != QWindow::Minimized && shown->isVisible(), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(shown->isActive(), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(notice->property("opacity").toReal() == 1.0, 30000);
    screenshot(QStringLiteral("tray-quit-waits"));

    // read: the program ends
    QVERIFY(QMetaObject::invokeMethod(notice, "close"));
    QTRY_COMPARE_WITH_TIMEOUT(quits.size(), 1, 60000);
}

// The client ends (its window and bridge object go) with the global mode
// up, and its last tear-down cannot undo everything: no window hears of it
// any more, so the client says so on its way out.
void TestSignOut::quitTellsWhatStays()
{
    // the window goes with the session: nothing of it is touched afterwards
    GlobalModeRun run(this);
    run.closeNotices = false;
    run.repair = false;
    QVERIFY(run.setUp());
    QVERIFY(connectGlobal());

    undoFailsOnce();
    QVERIFY(m_session->fixture().waitUntilQuiet());
    const int first = MessageLog::size();
    m_session.reset();
    QVERIFY2(contains(since(first), QStringLiteral("the client ends with network changes it could not undo")),
             qPrintable(since(first).join(QLatin1Char('\n'))));
    QCOMPARE(m_net->pendingFaults(), 0);
    // (the journal went with the test's profile)
    QCOMPARE(leftOver(), (QStringList{QStringLiteral("link ZRTAP tun up"),
                                      QStringLiteral("route 0.0.0.0/1 via 10.10.0.1 dev ZRTAP metric 0"),
                                      QStringLiteral("gone: link ZRTAP tun down")}));
}

QTEST_MAIN(TestSignOut)
#include "tst_signout.moc"
