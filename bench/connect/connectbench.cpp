// Time from "connect" to the first byte of a page through the node: the
// client's connection slots in the smart mode and in the global mode,
// against the relay alone (the same relay started by the same code, without
// the node probe, the system proxy or the global mode). Runs on the
// client's side of the connecting lab (bench/connect/run), signed in at the
// fake backend as the demo account. Prints one line per path with the
// median and the spread of the runs, and the ratios to the relay alone.
#include "service/nodedatabase.h"
#include "service/programservice.h"
#include "support/ui/clientfixture.h"
#include "ui/middlewarewidget.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QHostAddress>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QTcpSocket>
#include <QTimer>
#include <QVariant>
#include <QtTest>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

const QString kNode = QStringLiteral("192.0.2.2");
constexpr int kNodePort = 8443;
const QHostAddress kPage(QStringLiteral("203.0.113.80"));
constexpr int kAttemptEveryMs = 5;
constexpr int kConnectLimitMs = 100;
constexpr int kLimitMs = 120000;

QByteArray request()
{
    return "GET / HTTP/1.1\r\nHost: 203.0.113.80\r\nConnection: close\r\n\r\n";
}

// One try at the page: straight to it (the global mode's routes), or
// through the local SOCKS5 relay. Done once a byte of the answer is in, or
// once the try has failed.
class Attempt : public QObject
{
public:
    Attempt(bool viaSocks, QObject *parent) : QObject(parent), m_viaSocks(viaSocks)
    {
        m_age.start();
        connect(&m_socket, &QTcpSocket::connected, this, [this] {
            if (m_viaSocks)
                m_socket.write(QByteArray("\x05\x01\x00", 3));
            else
                m_socket.write(request());
        });
        connect(&m_socket, &QTcpSocket::readyRead, this, &Attempt::onRead);
        connect(&m_socket, &QTcpSocket::errorOccurred, this, [this] { m_failed = true; });
        if (m_viaSocks)
            m_socket.connectToHost(QHostAddress::LocalHost, 1080);
        else
            m_socket.connectToHost(kPage, 80);
    }
    bool answered() const { return m_answered; }
    bool failed() const { return m_failed; }
    bool connected() const { return m_socket.state() == QAbstractSocket::ConnectedState; }
    qint64 age() const { return m_age.elapsed(); }
    void abort()
    {
        m_socket.abort();
        m_failed = true;
    }

private:
    void onRead()
    {
        m_buffer += m_socket.readAll();
        if (!m_viaSocks || m_stage == 2) {
            m_answered = !m_buffer.isEmpty();
            return;
        }
        if (m_stage == 0 && m_buffer.size() >= 2) {
            if (m_buffer.at(1) != 0) {
                m_failed = true;
                return;
            }
            m_buffer.remove(0, 2);
            QByteArray connectRequest("\x05\x01\x00\x01", 4);
            const quint32 a = kPage.toIPv4Address();
            connectRequest += char(a >> 24);
            connectRequest += char(a >> 16);
            connectRequest += char(a >> 8);
            connectRequest += char(a);
            connectRequest += char(0);
            connectRequest += char(80);
            m_socket.write(connectRequest);
            m_stage = 1;
        }
        if (m_stage == 1 && m_buffer.size() >= 10) {
            if (m_buffer.at(1) != 0) {
                m_failed = true;
                return;
            }
            m_buffer.remove(0, 10);
            m_stage = 2;
            m_socket.write(request());
            m_answered = !m_buffer.isEmpty();
        }
    }

    QTcpSocket m_socket;
    QElapsedTimer m_age;
    QByteArray m_buffer;
    bool m_viaSocks;
    int m_stage = 0;
    bool m_answered = false;
    bool m_failed = false;
};

// Starts a new try every few milliseconds until one has the first byte;
// the milliseconds since `clock` started, or -1. A try that has not
// connected within kConnectLimitMs is given up (a SYN sent before the
// global mode's routes are in place goes nowhere); while one has connected,
// no new one starts, so that the relay and the node see one session at a
// time.
qint64 firstByte(bool viaSocks, const QElapsedTimer &clock)
{
    QObject owner;
    std::vector<Attempt *> attempts;
    QElapsedTimer lastStart;
    while (clock.elapsed() < kLimitMs) {
        const bool oneConnected =
            std::any_of(attempts.begin(), attempts.end(), [](const Attempt *a) { return a->connected(); });
        if (!oneConnected && (!lastStart.isValid() || lastStart.elapsed() >= kAttemptEveryMs)) {
            attempts.push_back(new Attempt(viaSocks, &owner));
            lastStart.start();
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        for (Attempt *a : attempts) {
            if (a->answered())
                return clock.elapsed();
            if (!a->connected() && !a->failed() && a->age() > kConnectLimitMs)
                a->abort();
        }
        // failed tries are let go
        attempts.erase(std::remove_if(attempts.begin(), attempts.end(),
                                      [](Attempt *a) {
                                          if (!a->failed())
                                              return false;
                                          a->deleteLater();
                                          return true;
                                      }),
                       attempts.end());
    }
    return -1;
}

bool waitFor(const std::function<bool()> &condition, int ms)
{
    QDeadlineTimer deadline(ms);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(10);
    }
    return true;
}

bool helpersGone()
{
    QProcess p;
    p.start(QStringLiteral("pgrep"), {QStringLiteral("-f"), QStringLiteral("tunweave\\.exe|vexaloserver\\.exe")});
    p.waitForFinished(5000);
    return p.exitCode() == 1;
}

bool noGlobalRoutes()
{
    QProcess p;
    p.start(QStringLiteral("ip"), {QStringLiteral("-4"), QStringLiteral("route"), QStringLiteral("show"),
                                  QStringLiteral("0.0.0.0/1")});
    p.waitForFinished(5000);
    return p.readAllStandardOutput().trimmed().isEmpty();
}

struct Figures
{
    std::vector<qint64> ms;
    qint64 median() const
    {
        std::vector<qint64> v = ms;
        std::sort(v.begin(), v.end());
        return v.empty() ? -1 : v[v.size() / 2];
    }
    qint64 low() const { return ms.empty() ? -1 : *std::min_element(ms.begin(), ms.end()); }
    qint64 high() const { return ms.empty() ? -1 : *std::max_element(ms.begin(), ms.end()); }
};

} // namespace

int main(int argc, char **argv)
{
    // the window is never shown: no display, and Qt Quick's own renderer
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QUICK_BACKEND", "software");
    QGuiApplication app(argc, argv);
    const int runs = qMax(1, qEnvironmentVariableIntValue("CONNECTBENCH_RUNS"));
    const QByteArray settings = "[client]\nrequestTimeoutMs=3000\nrelayStartTimeoutMs=30000\n"
                                "[tls]\ncaBundle="
        + qgetenv("CL_CA") + "\n[systemTools]\ndnsBackend=resolvconf\nresolvConf=" + qgetenv("CL_RESOLV")
        + "\nadapterDnsServers=198.51.100.53\n";
    ClientFixture fixture(settings);
    if (!fixture.start()) {
        std::fprintf(stderr, "connectbench: the client fixture does not start\n");
        return 1;
    }
    {
        NodeDatabase db(ProgramService::instance()->paths().nodeDbPath);
        db.begin();
        db.exec(QStringLiteral("delete from t_domain"));
        db.exec(QStringLiteral("delete from t_dns"));
        db.commit();
    }
    auto middleware = std::make_unique<MiddlewareWidget>();
    auto engine = std::make_unique<QQmlApplicationEngine>();
    engine->load(QUrl(QStringLiteral("qrc:/qml/main.qml")));
    if (engine->rootObjects().isEmpty()) {
        std::fprintf(stderr, "connectbench: no window\n");
        return 1;
    }
    middleware->wireWindow(engine->rootObjects().first());
    ProgramService *service = ProgramService::instance();
    service->onBoot();
    if (!waitFor([&] { return middleware->bootFinished(); }, 30000)) {
        std::fprintf(stderr, "connectbench: no boot\n");
        return 1;
    }
    middleware->onLoginClicked(QStringLiteral("demo@vexalo.test"), QStringLiteral("secret-123"));
    if (!waitFor([&] { return middleware->recordTimer().isActive(); }, 30000)) {
        std::fprintf(stderr, "connectbench: not signed in\n");
        return 1;
    }
    fixture.waitUntilQuiet();

    Figures relay, smart, global;
    bool ok = true;
    for (int run = 0; run < runs && ok; ++run) {
        // the relay alone, as the slots start it
        {
            QElapsedTimer clock;
            clock.start();
            service->startLocalProxy(kNode, quint16(kNodePort));
            if (!service->launchServerProcess()) {
                std::fprintf(stderr, "connectbench: the relay does not start\n");
                ok = false;
                break;
            }
            const qint64 ms = firstByte(true, clock);
            service->stopServerProcess();
            service->stopLocalProxy(false);
            ok = ms >= 0 && waitFor(helpersGone, 15000);
            relay.ms.push_back(ms);
        }
        for (int mode : {0, 2}) {
            if (!ok)
                break;
            QElapsedTimer clock;
            clock.start();
            middleware->changeNode(1, 900, kNode, kNodePort, mode, true, true, 1);
            const qint64 ms = firstByte(mode == 0, clock);
            middleware->stopProxy(mode);
            ok = ms >= 0 && waitFor(helpersGone, 15000) && waitFor(noGlobalRoutes, 15000);
            (mode == 0 ? smart : global).ms.push_back(ms);
        }
    }
    middleware->stopProxy(2);
    waitFor(helpersGone, 15000);
    fixture.waitUntilQuiet();
    engine.reset();
    middleware.reset();
    if (!ok) {
        std::fprintf(stderr, "connectbench: a connection did not come about\n");
        return 1;
    }

    const auto line = [&](const char *name, const Figures &f) {
        std::printf("%-28s %8lld %8lld %8lld %10.2f\n", name, (long long)f.median(), (long long)f.low(),
                    (long long)f.high(), double(f.median()) / double(qMax<qint64>(1, relay.median())));
    };
    std::printf("time from connect to the first byte through the node (ms, %d run%s)\n", runs, runs > 1 ? "s" : "");
    std::printf("%-28s %8s %8s %8s %10s\n", "path", "median", "min", "max", "x relay");
    line("relay alone", relay);
    line("smart mode", smart);
    line("global mode", global);
    return 0;
}
