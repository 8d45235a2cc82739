#include <QtTest>

#include "core/appsettings.h"
#include "service/globalmode.h"
#include "service/globalmodejournal.h"
#include "support/platform/fakenetwork.h"

#include <QProcess>
#include <QScopeGuard>

#include <csignal>

#include <algorithm>
#include <iterator>
#include <memory>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

// The global mode's set-up, tear-down and start-up repair against a fake
// network (tests/support/platform/fakenetwork.h: the kernel's tables behind
// `ip`) and a stand-in bridge program: what is made, what is undone, and
// what stays recorded in the journal when a command fails, cannot tell, or
// the client ends without tearing down. No root, no real network.
class TestGlobalMode : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();

    void startMakesStopUndoes();
    void failureDuringStart_data();
    void failureDuringStart();
    void failedStartNotUndone();
    void failureDuringStop_data();
    void failureDuringStop();
    void uncleanStopThenStart_data();
    void uncleanStopThenStart();
    void failureDuringRepair_data();
    void failureDuringRepair();
    void repairStopsLeftHelpers();
    void repairClearsTheOwnDevice_data();
    void repairClearsTheOwnDevice();
    void startTakesOverTheOwnDevice();
    void damagedJournal_data();
    void damagedJournal();
    void unreadableJournal_data();
    void unreadableJournal();
    void journalLostWhileRunning_data();
    void journalLostWhileRunning();
    void loadKeepsHeldChanges_data();
    void loadKeepsHeldChanges();
    void journalCannotBeWritten_data();
    void journalCannotBeWritten();
    void bridgeLostTellsWhatStays_data();
    void bridgeLostTellsWhatStays();
    void calledOffBeforeItBegins();
    void recordedProgramReplacesTheEarlier();

private:
    std::unique_ptr<GlobalMode> makeMode(const QString &journal = QString());
    // Starts and waits for the answer: ok, and the failure's detail.
    bool start(GlobalMode &mode, const QString &node, QString *detail = nullptr, int *failure = nullptr);
    bool stop(GlobalMode &mode);
    bool repair();
    // The journal's entries, a program without its process id.
    QStringList recorded(const QString &journal = QString()) const;
    QByteArray resolvConf() const;
    QStringList madeFor(const QString &node) const;
    QStringList journalFor(const QString &node) const;

    QTemporaryDir m_dir;
    QString m_journal;
    QString m_bridge;
    QString m_sysfs;
    std::unique_ptr<FakeNetwork> m_net;
    QStringList m_initial;
    quint64 m_request = 0;
};

namespace {

const QString kNodeA = QStringLiteral("192.0.2.2");
const QString kNodeB = QStringLiteral("192.0.2.3");
const QByteArray kResolvConf = "# the machine's own\nnameserver 192.0.2.1\n";

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(content) == content.size();
}

QStringList sorted(QStringList list)
{
    list.sort();
    return list;
}

QStringList described(const QVector<NetworkChange> &changes)
{
    QStringList lines;
    for (const NetworkChange &c : changes)
        lines << (c.kind == NetworkChange::Process ? c.image + QStringLiteral(" (process)") : c.describe());
    return lines;
}

// What a tear-down that cannot take the first half route and the device
// down leaves: in the tables, and as the journal lists it.
const QStringList kLeftMade{QStringLiteral("link ZRTAP tun up"),
                            QStringLiteral("route 0.0.0.0/1 via 10.10.0.1 dev ZRTAP metric 0")};
const QStringList kLeftRecorded{QStringLiteral("ZRTAP up"), QStringLiteral("route 0.0.0.0/1 via 10.10.0.1 dev ZRTAP")};

void failTheUndoOfHalfRouteAndLink(FakeNetwork &net)
{
    net.failOnce(QStringLiteral("ip -4 route del 0.0.0.0/1"));
    net.failOnce(QStringLiteral("ip link set dev ZRTAP down"));
}

// While it lives, this thread cannot read past a file's permission bits, as
// root's can (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH): a file of mode 000 is
// then as unreadable to a test run as root as to a user who finds a journal
// that a run under sudo left behind. Capabilities belong to the thread: the
// global mode's calls below run on this one.
class PermissionBitsBind
{
public:
    PermissionBitsBind()
    {
        if (::geteuid() != 0 || ::syscall(SYS_capget, &m_header, m_saved) != 0)
            return;
        __user_cap_data_struct lowered[_LINUX_CAPABILITY_U32S_3];
        std::copy(std::begin(m_saved), std::end(m_saved), std::begin(lowered));
        lowered[0].effective &= ~((1U << CAP_DAC_OVERRIDE) | (1U << CAP_DAC_READ_SEARCH));
        m_lowered = ::syscall(SYS_capset, &m_header, lowered) == 0;
    }
    ~PermissionBitsBind()
    {
        if (m_lowered)
            ::syscall(SYS_capset, &m_header, m_saved);
    }
    PermissionBitsBind(const PermissionBitsBind &) = delete;
    PermissionBitsBind &operator=(const PermissionBitsBind &) = delete;

private:
    __user_cap_header_struct m_header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct m_saved[_LINUX_CAPABILITY_U32S_3] = {};
    bool m_lowered = false;
};

} // namespace

void TestGlobalMode::initTestCase()
{
    QVERIFY(m_dir.isValid());
    const QByteArray settings = "[systemTools]\ncommandTimeoutMs=10000\ndnsBackend=resolvconf\nresolvConf="
        + m_dir.filePath(QStringLiteral("resolv.conf")).toUtf8() + "\nadapterDnsServers=198.51.100.53\n";
    QVERIFY(writeFile(m_dir.filePath(QStringLiteral("settings.ini")), settings));
    qputenv("VEXALO_SETTINGS", QFile::encodeName(m_dir.filePath(QStringLiteral("settings.ini"))));
    QString error;
    QVERIFY2(AppSettings::initialize(&error), qPrintable(error));
    // The stand-in bridge under the bridge's program name: the journal and
    // the repair know a program by its image name.
    m_bridge = m_dir.filePath(QStringLiteral("tunweave.exe"));
    QVERIFY(QFile::copy(QCoreApplication::applicationDirPath() + QStringLiteral("/fakebridge"), m_bridge));
    QVERIFY(QFile::setPermissions(m_bridge, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    m_journal = m_dir.filePath(QStringLiteral("globalmode.journal"));
}

void TestGlobalMode::init()
{
    // A machine with its own link and gateway, another program's tunnel, and
    // the bridge's device, down; the bridge holds the device's carrier.
    m_sysfs = m_dir.filePath(QStringLiteral("sys-%1").arg(QTest::currentTestFunction()));
    QDir(m_sysfs).removeRecursively();
    QFile::remove(m_journal);
    m_net = std::make_unique<FakeNetwork>(m_sysfs);
    m_net->addLink(QStringLiteral("lo"), false, true);
    m_net->addLink(QStringLiteral("va"), false, true);
    m_net->addLink(QStringLiteral("tun0"), true, true);
    m_net->addLink(QStringLiteral("ZRTAP"), true, false);
    m_net->addAddress(QStringLiteral("va"), QStringLiteral("192.0.2.20/24"));
    m_net->addAddress(QStringLiteral("tun0"), QStringLiteral("10.8.0.2/24"));
    m_net->addRoute(QStringLiteral("192.0.2.0/24"), QString(), QStringLiteral("va"));
    m_net->addRoute(QStringLiteral("0.0.0.0/0"), QStringLiteral("192.0.2.1"), QStringLiteral("va"), 100);
    m_net->addRoute(QStringLiteral("10.8.0.0/24"), QString(), QStringLiteral("tun0"));
    QVERIFY(writeFile(m_sysfs + QStringLiteral("/ZRTAP/carrier"), "1\n"));
    QVERIFY(writeFile(m_dir.filePath(QStringLiteral("resolv.conf")), kResolvConf));
    m_initial = m_net->state();
}

std::unique_ptr<GlobalMode> TestGlobalMode::makeMode(const QString &journal)
{
    GlobalMode::System system;
    system.runner = m_net.get();
    system.sysfsRoot = m_sysfs;
    system.hasRights = [] { return true; };
    return std::make_unique<GlobalMode>(journal.isEmpty() ? m_journal : journal, system);
}

bool TestGlobalMode::start(GlobalMode &mode, const QString &node, QString *detail, int *failure)
{
    QSignalSpy spy(&mode, &GlobalMode::started);
    const quint64 request = ++m_request;
    mode.start(request, m_bridge, node, 1080);
    if (spy.count() != 1 || spy.at(0).at(0).toULongLong() != request) {
        qWarning() << "no answer to the start";
        return false;
    }
    if (detail)
        *detail = spy.at(0).at(3).toString();
    if (failure)
        *failure = spy.at(0).at(2).toInt();
    return spy.at(0).at(1).toBool();
}

bool TestGlobalMode::stop(GlobalMode &mode)
{
    QSignalSpy spy(&mode, &GlobalMode::stopped);
    mode.stop(++m_request);
    return spy.count() == 1 && spy.at(0).at(1).toBool();
}

bool TestGlobalMode::repair()
{
    GlobalMode::System system;
    system.runner = m_net.get();
    system.sysfsRoot = m_sysfs;
    return GlobalMode::repairLeftovers(m_journal, system);
}

QStringList TestGlobalMode::recorded(const QString &path) const
{
    GlobalModeJournal journal(path.isEmpty() ? m_journal : path);
    if (!journal.load())
        return {QStringLiteral("(unreadable)")};
    return described(journal.changes());
}

QByteArray TestGlobalMode::resolvConf() const
{
    return readFile(m_dir.filePath(QStringLiteral("resolv.conf")));
}

QStringList TestGlobalMode::madeFor(const QString &node) const
{
    QStringList made = m_initial;
    made.removeAll(QStringLiteral("link ZRTAP tun down"));
    made << QStringLiteral("link ZRTAP tun up") << QStringLiteral("address 10.10.0.23/24 dev ZRTAP")
         << QStringLiteral("route %1/32 via 192.0.2.1 dev va metric 0").arg(node)
         << QStringLiteral("route 0.0.0.0/1 via 10.10.0.1 dev ZRTAP metric 0")
         << QStringLiteral("route 128.0.0.0/1 via 10.10.0.1 dev ZRTAP metric 0");
    return sorted(made);
}

QStringList TestGlobalMode::journalFor(const QString &node) const
{
    return {QStringLiteral("address 10.10.0.23/24 on ZRTAP"),
            QStringLiteral("ZRTAP up"),
            QStringLiteral("tunweave.exe (process)"),
            QStringLiteral("route %1/32 via 192.0.2.1 dev va").arg(node),
            QStringLiteral("DNS servers of ZRTAP"),
            QStringLiteral("route 0.0.0.0/1 via 10.10.0.1 dev ZRTAP"),
            QStringLiteral("route 128.0.0.0/1 via 10.10.0.1 dev ZRTAP")};
}

void TestGlobalMode::startMakesStopUndoes()
{
    auto mode = makeMode();
    QString detail;
    QVERIFY2(start(*mode, kNodeA, &detail), qPrintable(detail));
    QCOMPARE(m_net->state(), madeFor(kNodeA));
    QCOMPARE(recorded(), journalFor(kNodeA));
    QVERIFY(resolvConf().contains("nameserver 198.51.100.53"));
    const qint64 bridge = mode->bridgeProcessId();
    QVERIFY(bridge > 0);
    QVERIFY(QFileInfo::exists(QStringLiteral("/proc/%1").arg(bridge)));

    QVERIFY(stop(*mode));
    QCOMPARE(m_net->state(), m_initial);
    QCOMPARE(resolvConf(), kResolvConf);
    QVERIFY(!QFileInfo::exists(m_journal));
    QCOMPARE(mode->bridgeProcessId(), 0);
}

void TestGlobalMode::failureDuringStart_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<int>("nth");
    QTest::addColumn<bool>("timesOut");

    QTest::newRow("address refused") << "ip -4 addr replace" << 1 << false;
    QTest::newRow("link up refused") << "ip link set dev ZRTAP up" << 1 << false;
    QTest::newRow("host route refused") << "ip -4 route add 192.0.2.2/32" << 1 << false;
    QTest::newRow("host route timed out") << "ip -4 route add 192.0.2.2/32" << 1 << true;
    QTest::newRow("second half route refused") << "ip -4 route add 128.0.0.0/1" << 1 << false;
    // made, but the command was killed before it said so: it is undone all
    // the same
    QTest::newRow("link up timed out") << "ip link set dev ZRTAP up" << 1 << true;
    QTest::newRow("first half route timed out") << "ip -4 route add 0.0.0.0/1" << 1 << true;
    // A table that cannot be read is no change in place.
    QTest::newRow("address table unreadable") << "ip -j -4 addr show" << 1 << false;
    QTest::newRow("link state unreadable") << "ip -j link show" << 1 << false;
    QTest::newRow("link state timed out") << "ip -j link show" << 1 << true;
    // the first read finds the gateway; the second asks for the host route
    QTest::newRow("route table unreadable at the host route") << "ip -j -4 route show" << 2 << false;
    QTest::newRow("route table timed out at the last half route") << "ip -j -4 route show" << 4 << true;
}

void TestGlobalMode::failureDuringStart()
{
    QFETCH(QString, command);
    QFETCH(int, nth);
    QFETCH(bool, timesOut);
    m_net->failOnce(command, nth, timesOut ? FakeNetwork::Fault::TimesOut : FakeNetwork::Fault::Fails);
    auto mode = makeMode();
    QString detail;
    int failure = GlobalMode::NoFailure;
    QVERIFY(!start(*mode, kNodeA, &detail, &failure));
    QCOMPARE(failure, int(GlobalMode::ChangeRefused));
    QCOMPARE(m_net->pendingFaults(), 0);
    QVERIFY(!detail.isEmpty());
    QVERIFY(!mode->isActive());
    // everything undone, nothing left recorded, the bridge stopped
    QCOMPARE(m_net->state(), m_initial);
    QCOMPARE(resolvConf(), kResolvConf);
    QVERIFY(!QFileInfo::exists(m_journal));
    QCOMPARE(mode->bridgeProcessId(), 0);

    // and the next start is a whole one
    QVERIFY2(start(*mode, kNodeA, &detail), qPrintable(detail));
    QCOMPARE(m_net->state(), madeFor(kNodeA));
    QVERIFY(stop(*mode));
    QCOMPARE(m_net->state(), m_initial);
}

// A start that fails and cannot undo all it made says so (the window must not
// claim the network is as it was); what is left stays recorded.
void TestGlobalMode::failedStartNotUndone()
{
    m_net->failOnce(QStringLiteral("ip -4 route add 192.0.2.2/32"));
    m_net->failOnce(QStringLiteral("ip -4 addr del"));
    auto mode = makeMode();
    QString detail;
    int failure = GlobalMode::NoFailure;
    QVERIFY(!start(*mode, kNodeA, &detail, &failure));
    QCOMPARE(m_net->pendingFaults(), 0);
    QCOMPARE(failure, int(GlobalMode::NotUndone));
    QCOMPARE(recorded(), QStringList{QStringLiteral("address 10.10.0.23/24 on ZRTAP")});
    QCOMPARE(m_net->state(), sorted(m_initial + QStringList{QStringLiteral("address 10.10.0.23/24 dev ZRTAP")}));

    QVERIFY2(start(*mode, kNodeA, &detail), qPrintable(detail));
    QCOMPARE(m_net->state(), madeFor(kNodeA));
    QVERIFY(stop(*mode));
    QCOMPARE(m_net->state(), m_initial);
    QVERIFY(!QFileInfo::exists(m_journal));
}

void TestGlobalMode::failureDuringStop_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<int>("nth");
    QTest::addColumn<QStringList>("stillMade");     // beyond the initial state
    QTest::addColumn<QStringList>("stillRecorded");

    QTest::newRow("host route delete refused")
        << "ip -4 route del 192.0.2.2/32" << 1 << QStringList{"route 192.0.2.2/32 via 192.0.2.1 dev va metric 0"}
        << QStringList{"route 192.0.2.2/32 via 192.0.2.1 dev va"};
    QTest::newRow("address delete refused") << "ip -4 addr del" << 1
                                            << QStringList{"address 10.10.0.23/24 dev ZRTAP"}
                                            << QStringList{"address 10.10.0.23/24 on ZRTAP"};
    // the device stays up: its half routes went before it
    QTest::newRow("link down refused") << "ip link set dev ZRTAP down" << 1
                                       << QStringList{"link ZRTAP tun up"} << QStringList{"ZRTAP up"};
    // deleted, but whether it has gone cannot be told: it stays recorded
    QTest::newRow("route table unreadable after a delete") << "ip -j -4 route show" << 2 << QStringList()
                                                           << QStringList{"route 128.0.0.0/1 via 10.10.0.1 dev ZRTAP"};
    QTest::newRow("address table unreadable after a delete") << "ip -j -4 addr show" << 2 << QStringList()
                                                             << QStringList{"address 10.10.0.23/24 on ZRTAP"};
}

void TestGlobalMode::failureDuringStop()
{
    QFETCH(QString, command);
    QFETCH(int, nth);
    QFETCH(QStringList, stillMade);
    QFETCH(QStringList, stillRecorded);
    auto mode = makeMode();
    QString detail;
    QVERIFY2(start(*mode, kNodeA, &detail), qPrintable(detail));
    m_net->failOnce(command, nth);
    QVERIFY(!stop(*mode));
    QCOMPARE(m_net->pendingFaults(), 0);
    QStringList expected = m_initial;
    if (stillMade.contains(QStringLiteral("link ZRTAP tun up")))
        expected.removeAll(QStringLiteral("link ZRTAP tun down"));
    QCOMPARE(m_net->state(), sorted(expected + stillMade));
    QCOMPARE(recorded(), stillRecorded);
    QCOMPARE(resolvConf(), kResolvConf);
    QCOMPARE(mode->bridgeProcessId(), 0);

    // The next start undoes it (or carries it over), the next stop leaves
    // nothing.
    QVERIFY2(start(*mode, kNodeA, &detail), qPrintable(detail));
    QCOMPARE(m_net->state(), madeFor(kNodeA));
    QVERIFY(stop(*mode));
    QCOMPARE(m_net->state(), m_initial);
    QVERIFY(!QFileInfo::exists(m_journal));
}

void TestGlobalMode::uncleanStopThenStart_data()
{
    QTest::addColumn<QString>("nextNode");
    QTest::newRow("the same node") << kNodeA;
    QTest::newRow("another node") << kNodeB;
}

// A client that ended without tearing down, and whose start-up repair did
// not run (or could not finish): the next start undoes what it left first.
void TestGlobalMode::uncleanStopThenStart()
{
    QFETCH(QString, nextNode);
    QString detail;
    {
        auto ended = makeMode();
        QVERIFY2(start(*ended, kNodeA, &detail), qPrintable(detail));
        // gone without a stop: its bridge ends with it, its changes stay
    }
    QCOMPARE(m_net->state(), madeFor(kNodeA));
    QCOMPARE(recorded(), journalFor(kNodeA));

    auto mode = makeMode();
    QVERIFY2(start(*mode, nextNode, &detail), qPrintable(detail));
    QCOMPARE(m_net->state(), madeFor(nextNode));
    QCOMPARE(recorded(), journalFor(nextNode));
    QVERIFY(stop(*mode));
    QCOMPARE(m_net->state(), m_initial);
    QCOMPARE(resolvConf(), kResolvConf);
    QVERIFY(!QFileInfo::exists(m_journal));
}

void TestGlobalMode::failureDuringRepair_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<int>("nth");
    QTest::addColumn<QStringList>("stillRecorded");

    QTest::newRow("nothing fails") << QString() << 0 << QStringList();
    QTest::newRow("half route delete refused") << "ip -4 route del 0.0.0.0/1" << 1
                                               << QStringList{"route 0.0.0.0/1 via 10.10.0.1 dev ZRTAP"};
    QTest::newRow("host route delete refused") << "ip -4 route del 192.0.2.2/32" << 1
                                               << QStringList{"route 192.0.2.2/32 via 192.0.2.1 dev va"};
    QTest::newRow("route table unreadable after a delete") << "ip -j -4 route show" << 2
                                                           << QStringList{"route 128.0.0.0/1 via 10.10.0.1 dev ZRTAP"};
    QTest::newRow("link down refused") << "ip link set dev ZRTAP down" << 1 << QStringList{"ZRTAP up"};
}

void TestGlobalMode::failureDuringRepair()
{
    QFETCH(QString, command);
    QFETCH(int, nth);
    QFETCH(QStringList, stillRecorded);
    QString detail;
    {
        auto ended = makeMode();
        QVERIFY2(start(*ended, kNodeA, &detail), qPrintable(detail));
    }
    if (!command.isEmpty())
        m_net->failOnce(command, nth);
    QCOMPARE(repair(), stillRecorded.isEmpty());
    QCOMPARE(m_net->pendingFaults(), 0);
    QCOMPARE(recorded(), stillRecorded);
    QCOMPARE(QFileInfo::exists(m_journal), !stillRecorded.isEmpty());

    // what could not be undone is undone at the next chance
    QVERIFY(repair());
    QCOMPARE(m_net->state(), m_initial);
    QCOMPARE(resolvConf(), kResolvConf);
    QVERIFY(!QFileInfo::exists(m_journal));
}

// A client killed with its helpers still running: the repair stops them.
void TestGlobalMode::repairStopsLeftHelpers()
{
    QProcess helper;
    helper.start(m_bridge, GlobalMode::bridgeArguments(1080));
    QVERIFY(helper.waitForStarted());
    GlobalModeJournal journal(m_journal);
    QVERIFY(journal.begin(helper.processId() + 1000000)); // no such owner runs
    QVERIFY(journal.append(NetworkChange::process(helper.processId(), QStringLiteral("tunweave.exe"))));
    // a process of another program under a recorded id is no helper
    QVERIFY(journal.append(NetworkChange::process(QCoreApplication::applicationPid(), QStringLiteral("tunweave.exe"))));
    QVERIFY(repair());
    QVERIFY(helper.waitForFinished(10000));
    QCOMPARE(helper.exitStatus(), QProcess::CrashExit);
    QVERIFY(!QFileInfo::exists(m_journal));
}

void TestGlobalMode::repairClearsTheOwnDevice_data()
{
    QTest::addColumn<QString>("journal"); // what became of the journal of the run that left it all
    QTest::addColumn<bool>("bridgeHolds"); // a bridge holds the device (another global mode runs)

    QTest::newRow("the journal lost") << "lost" << false;
    QTest::newRow("the journal empty") << "empty" << false;
    QTest::newRow("the journal unreadable") << "folder" << false;
    QTest::newRow("the journal lost, a bridge holds the device") << "lost" << true;
}

// A run ended with its global mode up and no journal that lists it (its
// folder gone for good, its last undo failed too): what sits on the
// program's own device ZRTAP (the half routes through the bridge's address,
// the device's address, its DNS servers, its link up) is the program's own
// all the same, and the start-up repair undoes it, unless a bridge holds
// the device. The host route through the machine's own gateway is nobody's
// to know.
void TestGlobalMode::repairClearsTheOwnDevice()
{
    QFETCH(QString, journal);
    QFETCH(bool, bridgeHolds);
    QString detail;
    {
        // ends with its bridge and leaves the rest
        auto ended = makeMode();
        QVERIFY2(start(*ended, kNodeA, &detail), qPrintable(detail));
    }
    QCOMPARE(m_net->state(), madeFor(kNodeA));
    QVERIFY(resolvConf() != kResolvConf);
    QVERIFY(QFile::remove(m_journal));
    if (journal == QLatin1String("empty"))
        QVERIFY(writeFile(m_journal, QByteArray()));
    else if (journal == QLatin1String("folder"))
        QVERIFY(QDir().mkpath(m_journal));
    const auto cleanUp = qScopeGuard([this] { QDir(m_journal).removeRecursively(); });
    QVERIFY(writeFile(m_sysfs + QStringLiteral("/ZRTAP/carrier"), bridgeHolds ? "1\n" : "0\n"));

    const bool clean = repair();
    if (bridgeHolds) {
        QCOMPARE(m_net->state(), madeFor(kNodeA));
        return;
    }
    QCOMPARE(clean, journal != QLatin1String("folder"));
    QStringList expected = m_initial;
    expected << QStringLiteral("route %1/32 via 192.0.2.1 dev va metric 0").arg(kNodeA);
    QCOMPARE(m_net->state(), sorted(expected));
    QCOMPARE(resolvConf(), kResolvConf);
}

// What an earlier run left on the program's own device without a journal
// that lists it (the start-up repair could not take it down): a start takes
// it for its own, and its stop undoes it.
void TestGlobalMode::startTakesOverTheOwnDevice()
{
    QString detail;
    {
        auto ended = makeMode();
        QVERIFY2(start(*ended, kNodeA, &detail), qPrintable(detail));
    }
    QVERIFY(QFile::remove(m_journal));
    // the host route of the earlier node goes with nobody: as the machine had it
    QVERIFY(m_net->run(QStringLiteral("ip"), {QStringLiteral("-4"), QStringLiteral("route"), QStringLiteral("del"),
                                              kNodeA + QStringLiteral("/32"), QStringLiteral("via"),
                                              QStringLiteral("192.0.2.1"), QStringLiteral("dev"), QStringLiteral("va")},
                       10000)
                .succeeded());
    auto mode = makeMode();
    QVERIFY2(start(*mode, kNodeA, &detail), qPrintable(detail));
    QCOMPARE(m_net->state(), madeFor(kNodeA));
    QVERIFY(stop(*mode));
    QCOMPARE(m_net->state(), m_initial);
    QCOMPARE(resolvConf(), kResolvConf);
    QVERIFY(!QFileInfo::exists(m_journal));
}

void TestGlobalMode::damagedJournal_data()
{
    QTest::addColumn<QString>("damage");
    QTest::newRow("last line cut short") << "cut";
    QTest::newRow("a line of garbage among the entries") << "garbage";
    QTest::newRow("owner line unreadable") << "owner";
    QTest::newRow("empty file") << "empty";
    QTest::newRow("binary noise only") << "noise";
}

// The file is replaced atomically, so damage comes from outside: whatever
// can still be read is undone, and the next start records afresh.
void TestGlobalMode::damagedJournal()
{
    QFETCH(QString, damage);
    QString detail;
    {
        auto ended = makeMode();
        QVERIFY2(start(*ended, kNodeA, &detail), qPrintable(detail));
    }
    QByteArray text = readFile(m_journal);
    QList<QByteArray> lines = text.split('\n');
    QCOMPARE(lines.size(), 9); // owner, seven entries, the last line end
    if (damage == QLatin1String("cut")) {
        text.chop(lines.at(7).size() / 2 + 1);
    } else if (damage == QLatin1String("garbage")) {
        lines.insert(3, "{\"kind\":\"route\",\"destination\":\"10.10.0.0/33\"}");
        lines.insert(5, "\x01\x02not json");
        text = lines.join('\n');
    } else if (damage == QLatin1String("owner")) {
        lines[0] = "{\"owner\":";
        text = lines.join('\n');
    } else if (damage == QLatin1String("empty")) {
        text.clear();
    } else {
        text = QByteArray("\xff\xfe\x00\x01garbage\x00", 13);
    }
    QVERIFY(writeFile(m_journal, text));

    QVERIFY(repair());
    QVERIFY(!QFileInfo::exists(m_journal));
    if (damage == QLatin1String("cut") || damage == QLatin1String("garbage") || damage == QLatin1String("owner")) {
        // every entry that can be read is undone; the half routes went with
        // the device's link
        QCOMPARE(m_net->state(), m_initial);
        QCOMPARE(resolvConf(), kResolvConf);
    }

    // Whatever it left, the next start and stop leave the rest as it was,
    // but for what sits on the program's own device: that is theirs, and
    // goes with the stop.
    const QStringList before = m_net->state();
    QStringList expected{QStringLiteral("link ZRTAP tun down")};
    for (const QString &line : before) {
        if (!line.contains(QLatin1String("ZRTAP")))
            expected << line;
    }
    auto mode = makeMode();
    QVERIFY2(start(*mode, kNodeA, &detail), qPrintable(detail));
    QVERIFY(stop(*mode));
    QCOMPARE(m_net->state(), sorted(expected));
    QVERIFY(!QFileInfo::exists(m_journal));
}

void TestGlobalMode::unreadableJournal_data()
{
    QTest::addColumn<bool>("folder");
    QTest::newRow("a folder in its place") << true;
    QTest::newRow("a file that cannot be read (mode 000)") << false;
}

// A journal that cannot be read at all: the repair says so, and a start
// changes nothing, neither the network nor the file: what it records is all
// that tells what an earlier run changed.
void TestGlobalMode::unreadableJournal()
{
    QFETCH(bool, folder);
    QString detail;
    QStringList left = m_initial;
    QByteArray text;
    if (folder) {
        QVERIFY(QDir().mkpath(m_journal));
    } else {
        // an earlier run that ended without tearing down, whose journal then
        // became unreadable to this client
        {
            auto ended = makeMode();
            QVERIFY2(start(*ended, kNodeA, &detail), qPrintable(detail));
        }
        left = m_net->state();
        text = readFile(m_journal);
        QVERIFY(!text.isEmpty());
        QVERIFY(QFile::setPermissions(m_journal, QFileDevice::Permissions()));
    }
    const auto cleanUp = qScopeGuard([&] {
        QFile::setPermissions(m_journal, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        QDir(m_journal).removeRecursively();
    });
    {
        PermissionBitsBind bind;
        QFile probe(m_journal);
        QVERIFY2(!probe.open(QIODevice::ReadOnly), "the journal can still be read");

        QVERIFY(!repair());
        auto mode = makeMode();
        int failure = GlobalMode::NoFailure;
        QVERIFY(!start(*mode, kNodeA, &detail, &failure));
        QVERIFY2(QFileInfo::exists(m_journal), "the journal is gone");
        QCOMPARE(failure, int(GlobalMode::JournalUnreadable));
        QVERIFY2(detail.contains(QStringLiteral("journal")), qPrintable(detail));
        QCOMPARE(m_net->state(), left);
        QCOMPARE(mode->bridgeProcessId(), 0);
        // a stop cannot tell what to undo either, and leaves the file too
        QVERIFY(!stop(*mode));
        QCOMPARE(m_net->state(), left);
    }
    QVERIFY(QFileInfo::exists(m_journal));
    QCOMPARE(QFileInfo(m_journal).isDir(), folder);
    if (folder) {
        QCOMPARE(resolvConf(), kResolvConf);
        return;
    }
    // the owner's, group's and others' bits (not what this user may do)
    QCOMPARE(QFileInfo(m_journal).permissions() & 0x7077, QFileDevice::Permissions());
    // once it can be read again, the repair undoes all it records
    QVERIFY(QFile::setPermissions(m_journal, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    QCOMPARE(readFile(m_journal), text);
    QVERIFY(repair());
    QCOMPARE(m_net->state(), m_initial);
    QCOMPARE(resolvConf(), kResolvConf);
    QVERIFY(!QFileInfo::exists(m_journal));
}

void TestGlobalMode::journalLostWhileRunning_data()
{
    QTest::addColumn<QString>("loss");
    QTest::addColumn<bool>("undoFails"); // the first half route and the device's link stay
    QTest::addColumn<int>("failure");    // what the stop says
    // nothing is left to read or write: what the run made is known all the same
    QTest::newRow("its folder removed") << "folder removed" << false << int(GlobalMode::NoFailure);
    // what else it might record cannot be known
    QTest::newRow("a folder in its place") << "folder in place" << false << int(GlobalMode::JournalUnreadable);
    // that something stays is the more important fact; that nothing lists
    // it for the start-up repair is the other
    QTest::newRow("a folder in its place, an undo fails")
        << "folder in place" << true << int(GlobalMode::NotUndoneUnrecorded);
}

// The journal goes, or can no longer be read, while the global mode runs:
// the stop undoes what the run made all the same (the device is not left
// with the half routes into a bridge that is gone), and says it is not sure
// of the rest when the file cannot be read. A file it cannot read is left
// as it is. What it could not undo, it holds: the next start undoes it,
// although the file still cannot be read.
void TestGlobalMode::journalLostWhileRunning()
{
    QFETCH(QString, loss);
    QFETCH(bool, undoFails);
    QFETCH(int, failure);
    // a folder of its own, that can go with the journal
    const QString folder = m_dir.filePath(QStringLiteral("run-%1").arg(QTest::currentDataTag()).replace(' ', '-'));
    const QString journal = folder + QStringLiteral("/globalmode.journal");
    QVERIFY(QDir().mkpath(folder));
    const auto cleanUp = qScopeGuard([&] { QDir(folder).removeRecursively(); });
    auto mode = makeMode(journal);
    QString detail;
    QVERIFY2(start(*mode, kNodeA, &detail), qPrintable(detail));
    QCOMPARE(m_net->state(), madeFor(kNodeA));
    QVERIFY(QFileInfo::exists(journal));
    QVERIFY(mode->bridgeProcessId() > 0);

    if (loss == QLatin1String("folder removed")) {
        QVERIFY(QDir(folder).removeRecursively());
    } else {
        QVERIFY(QFile::remove(journal));
        QVERIFY(QDir().mkpath(journal));
    }
    if (undoFails)
        failTheUndoOfHalfRouteAndLink(*m_net);
    QSignalSpy spy(mode.get(), &GlobalMode::stopped);
    mode->stop(++m_request);
    QCOMPARE(spy.count(), 1);
    QCOMPARE(m_net->pendingFaults(), 0);
    QStringList left = m_initial;
    if (undoFails) {
        left.removeAll(QStringLiteral("link ZRTAP tun down"));
        left = sorted(left + kLeftMade);
    }
    QCOMPARE(m_net->state(), left);
    QCOMPARE(resolvConf(), kResolvConf);
    QCOMPARE(mode->bridgeProcessId(), 0);
    QCOMPARE(spy.first().at(2).toInt(), failure);
    QCOMPARE(spy.first().at(1).toBool(), failure == GlobalMode::NoFailure);
    if (loss == QLatin1String("folder removed"))
        QVERIFY(!QFileInfo::exists(journal));
    else
        QVERIFY(QFileInfo(journal).isDir());
    if (!undoFails)
        return;

    // A start while the file still cannot be read records nothing new, but
    // undoes what this run knows it left.
    int startFailure = GlobalMode::NoFailure;
    QVERIFY(!start(*mode, kNodeA, &detail, &startFailure));
    QCOMPARE(startFailure, int(GlobalMode::JournalUnreadable));
    QCOMPARE(m_net->state(), m_initial);
    QCOMPARE(mode->bridgeProcessId(), 0);
    QVERIFY(QFileInfo(journal).isDir());
    // and once it can be read, all is as before
    QVERIFY(QDir(journal).removeRecursively());
    QVERIFY2(start(*mode, kNodeA, &detail), qPrintable(detail));
    QCOMPARE(m_net->state(), madeFor(kNodeA));
    QVERIFY(stop(*mode));
    QCOMPARE(m_net->state(), m_initial);
    QVERIFY(!QFileInfo::exists(journal));
}

void TestGlobalMode::loadKeepsHeldChanges_data()
{
    QTest::addColumn<QString>("file"); // what becomes of the file while the entries are held
    QTest::addColumn<bool>("readable");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("the file removed") << "removed" << true << kLeftRecorded;
    QTest::newRow("its folder removed") << "folder removed" << true << kLeftRecorded;
    QTest::newRow("a folder in its place") << "folder in place" << false << kLeftRecorded;
    QTest::newRow("a file that cannot be read (mode 000)") << "mode 000" << false << kLeftRecorded;
    // what the file adds comes first, as the older entries
    QTest::newRow("the file lists one more and one less")
        << "other" << true
        << QStringList{QStringLiteral("address 10.10.0.23/24 on ZRTAP"), QStringLiteral("ZRTAP up"),
                       QStringLiteral("route 0.0.0.0/1 via 10.10.0.1 dev ZRTAP")};
}

// What the journal holds in memory (an undo that failed while the file
// could not be written) is never forgotten by a read of the file: not when
// the file is gone, not when it cannot be read. The next write lists it.
void TestGlobalMode::loadKeepsHeldChanges()
{
    QFETCH(QString, file);
    QFETCH(bool, readable);
    QFETCH(QStringList, expected);
    const QString folder = m_dir.filePath(QStringLiteral("load-%1").arg(QTest::currentDataTag()).replace(' ', '-'));
    const QString path = folder + QStringLiteral("/globalmode.journal");
    QVERIFY(QDir().mkpath(folder));
    const auto cleanUp = qScopeGuard([&] {
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        QDir(folder).removeRecursively();
    });
    const NetworkChange linkUp = NetworkChange::linkUp(QStringLiteral("ZRTAP"));
    const NetworkChange halfRoute = NetworkChange::route(0, 1, 0x0a0a0001U, QStringLiteral("ZRTAP"));
    const NetworkChange address = NetworkChange::interfaceAddress(QStringLiteral("ZRTAP"), 0x0a0a0017U, 24);
    GlobalModeJournal journal(path);
    QVERIFY(journal.begin(4242));
    QVERIFY(journal.append(linkUp));
    QVERIFY(journal.append(halfRoute));
    QByteArray text;
    if (file == QLatin1String("removed")) {
        QVERIFY(QFile::remove(path));
    } else if (file == QLatin1String("folder removed")) {
        QVERIFY(QDir(folder).removeRecursively());
    } else if (file == QLatin1String("folder in place")) {
        QVERIFY(QFile::remove(path));
        QVERIFY(QDir().mkpath(path));
    } else if (file == QLatin1String("mode 000")) {
        text = readFile(path);
        QVERIFY(QFile::setPermissions(path, QFileDevice::Permissions()));
    } else {
        QVERIFY(writeFile(path, GlobalModeJournal::serialize(4242, {address, linkUp})));
    }
    {
        PermissionBitsBind bind;
        QCOMPARE(journal.load(), readable);
        QCOMPARE(described(journal.changes()), expected);
        QCOMPARE(journal.owner(), qint64(4242));
        // the next write lists them, unless the file cannot be read: that
        // one is not written over
        const NetworkChange dns = NetworkChange::dnsServers(QStringLiteral("ZRTAP"));
        QCOMPARE(journal.append(dns), readable);
        expected << dns.describe();
        QCOMPARE(described(journal.changes()), expected);
    }
    if (!readable) {
        if (file == QLatin1String("folder in place")) {
            QVERIFY(QFileInfo(path).isDir());
        } else {
            QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
            QCOMPARE(readFile(path), text);
        }
        return;
    }
    QCOMPARE(recorded(path), expected);
}

void TestGlobalMode::journalCannotBeWritten_data()
{
    QTest::addColumn<QString>("loss");
    QTest::addColumn<bool>("undoFails");   // the first half route and the device's link stay
    QTest::addColumn<int>("stopFailure");  // what the stop says
    QTest::addColumn<int>("startFailure"); // a start while the folder is lost; NoFailure: none
    QTest::addColumn<bool>("failsAgain");  // at the start after the folder is back

    const int none = GlobalMode::NoFailure;
    const int unwritable = GlobalMode::JournalUnwritable;
    // the stop makes the folder again and lists what stays
    QTest::newRow("folder removed, an undo fails")
        << "removed" << true << int(GlobalMode::NotUndone) << none << false;
    QTest::newRow("folder removed, an undo fails at the stop and at the next start")
        << "removed" << true << int(GlobalMode::NotUndone) << none << true;
    // nothing lists what stays: it is held until the file can be written
    QTest::newRow("folder gone for good, an undo fails")
        << "gone" << true << int(GlobalMode::NotUndoneUnrecorded) << none << false;
    QTest::newRow("folder gone for good, an undo fails at the stop and at the next start")
        << "gone" << true << int(GlobalMode::NotUndoneUnrecorded) << none << true;
    QTest::newRow("folder gone for good, an undo fails, a start meanwhile")
        << "gone" << true << int(GlobalMode::NotUndoneUnrecorded) << unwritable << false;
    // nothing is left, nor any file that lists something
    QTest::newRow("folder gone for good, a start meanwhile") << "gone" << false << none << unwritable << false;
    // the file is not brought up to date, but lists what stays all the same
    QTest::newRow("folder read-only, an undo fails")
        << "read-only" << true << int(GlobalMode::NotUndone) << none << false;
    QTest::newRow("folder read-only, an undo fails, a start meanwhile")
        << "read-only" << true << int(GlobalMode::NotUndone) << unwritable << false;
    // everything is undone, but the file still lists it
    QTest::newRow("folder read-only") << "read-only" << false << unwritable << none << false;
    QTest::newRow("folder read-only, a start meanwhile") << "read-only" << false << unwritable << unwritable << false;
}

// The journal's folder is removed, or cannot be written, while the global
// mode runs, and an undo fails: what stays is listed wherever it can be, and
// held meanwhile. A start while the folder cannot be written changes
// nothing, and says why; once it can be written, a start and a stop leave
// the network as it was before the first start. A failed write is told in
// its own words, never taken for a clean stop.
void TestGlobalMode::journalCannotBeWritten()
{
    QFETCH(QString, loss);
    QFETCH(bool, undoFails);
    QFETCH(int, stopFailure);
    QFETCH(int, startFailure);
    QFETCH(bool, failsAgain);
    const QString parent =
        m_dir.filePath(QStringLiteral("unwritable-%1").arg(QTest::currentDataTag()).replace(' ', '-'));
    const QString folder = parent + QStringLiteral("/state");
    const QString journal = folder + QStringLiteral("/globalmode.journal");
    QVERIFY(QDir().mkpath(folder));
    const QFileDevice::Permissions writable =
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
    const QFileDevice::Permissions readOnly = QFileDevice::ReadOwner | QFileDevice::ExeOwner;
    const auto cleanUp = qScopeGuard([&] {
        QFile::setPermissions(parent, writable);
        QFile::setPermissions(folder, writable);
        QDir(parent).removeRecursively();
    });
    auto mode = makeMode(journal);
    QString detail;
    QVERIFY2(start(*mode, kNodeA, &detail), qPrintable(detail));
    QCOMPARE(m_net->state(), madeFor(kNodeA));
    QStringList left = m_initial;
    if (undoFails) {
        left.removeAll(QStringLiteral("link ZRTAP tun down"));
        left = sorted(left + kLeftMade);
    }

    {
        PermissionBitsBind bind;
        if (loss == QLatin1String("read-only")) {
            QVERIFY(QFile::setPermissions(folder, readOnly));
        } else {
            QVERIFY(QDir(folder).removeRecursively());
            if (loss == QLatin1String("gone"))
                QVERIFY(QFile::setPermissions(parent, readOnly));
        }
        if (undoFails)
            failTheUndoOfHalfRouteAndLink(*m_net);
        QSignalSpy spy(mode.get(), &GlobalMode::stopped);
        mode->stop(++m_request);
        QCOMPARE(spy.count(), 1);
        QCOMPARE(m_net->pendingFaults(), 0);
        QCOMPARE(m_net->state(), left);
        QCOMPARE(resolvConf(), kResolvConf);
        QCOMPARE(mode->bridgeProcessId(), 0);
        QCOMPARE(spy.first().at(2).toInt(), stopFailure);
        QCOMPARE(spy.first().at(1).toBool(), stopFailure == GlobalMode::NoFailure);
        if (stopFailure == GlobalMode::NotUndone) {
            // listed for the start-up repair, should the client end now
            const QStringList listed = recorded(journal);
            for (const QString &change : kLeftRecorded)
                QVERIFY2(listed.contains(change), qPrintable(listed.join(QStringLiteral("; "))));
        }
        if (loss == QLatin1String("gone"))
            QVERIFY(!QFileInfo::exists(folder));

        if (startFailure != GlobalMode::NoFailure) {
            int failure = GlobalMode::NoFailure;
            QVERIFY(!start(*mode, kNodeA, &detail, &failure));
            QCOMPARE(failure, startFailure);
            QVERIFY2(detail.contains(QStringLiteral("journal")), qPrintable(detail));
            // what was left is undone, nothing else is changed
            QCOMPARE(m_net->state(), m_initial);
            QCOMPARE(resolvConf(), kResolvConf);
            QCOMPARE(mode->bridgeProcessId(), 0);
        }
    }

    // the folder back
    QVERIFY(QFile::setPermissions(parent, writable));
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(QFile::setPermissions(folder, writable));
    if (failsAgain)
        failTheUndoOfHalfRouteAndLink(*m_net);
    QVERIFY2(start(*mode, kNodeA, &detail), qPrintable(detail));
    QCOMPARE(m_net->pendingFaults(), 0);
    QCOMPARE(m_net->state(), madeFor(kNodeA));
    if (failsAgain) {
        // still in place, as the failed undo left them: they stay listed
        const QStringList listed = recorded(journal);
        for (const QString &change : kLeftRecorded)
            QVERIFY2(listed.contains(change), qPrintable(listed.join(QStringLiteral("; "))));
    }
    QVERIFY(stop(*mode));
    QCOMPARE(m_net->state(), m_initial);
    QCOMPARE(resolvConf(), kResolvConf);
    QVERIFY(!QFileInfo::exists(journal));
}

void TestGlobalMode::bridgeLostTellsWhatStays_data()
{
    QTest::addColumn<QStringList>("commands");
    QTest::addColumn<QStringList>("stillMade");
    QTest::addColumn<QStringList>("stillRecorded");

    QTest::newRow("everything undone") << QStringList() << QStringList() << QStringList();
    QTest::newRow("address delete refused") << QStringList{"ip -4 addr del"}
                                            << QStringList{"address 10.10.0.23/24 dev ZRTAP"}
                                            << QStringList{"address 10.10.0.23/24 on ZRTAP"};
    // a device that stays up keeps its half route
    QTest::newRow("half route and link down refused")
        << QStringList{"ip -4 route del 128.0.0.0/1", "ip link set dev ZRTAP down"}
        << QStringList{"link ZRTAP tun up", "route 128.0.0.0/1 via 10.10.0.1 dev ZRTAP metric 0"}
        << QStringList{"ZRTAP up", "route 128.0.0.0/1 via 10.10.0.1 dev ZRTAP"};
}

// The bridge ends and cannot be started again: the global mode is taken
// down, and what it says tells whether everything was undone.
void TestGlobalMode::bridgeLostTellsWhatStays()
{
    QFETCH(QStringList, commands);
    QFETCH(QStringList, stillMade);
    QFETCH(QStringList, stillRecorded);
    auto mode = makeMode();
    QString detail;
    QVERIFY2(start(*mode, kNodeA, &detail), qPrintable(detail));
    const QString aside = m_bridge + QStringLiteral(".aside");
    QVERIFY(QFile::rename(m_bridge, aside));
    const auto restore = qScopeGuard([&] { QFile::rename(aside, m_bridge); });
    for (const QString &command : commands)
        m_net->failOnce(command);

    QSignalSpy lost(mode.get(), &GlobalMode::bridgeLost);
    QCOMPARE(::kill(pid_t(mode->bridgeProcessId()), SIGKILL), 0);
    QVERIFY(lost.wait(60000));
    QCOMPARE(m_net->pendingFaults(), 0);
    QCOMPARE(lost.first().at(0).toInt(),
             int(stillRecorded.isEmpty() ? GlobalMode::BridgeNotStarted : GlobalMode::NotUndone));
    QVERIFY(!mode->isActive());
    QStringList expected = m_initial;
    if (stillMade.contains(QStringLiteral("link ZRTAP tun up")))
        expected.removeAll(QStringLiteral("link ZRTAP tun down"));
    QCOMPARE(m_net->state(), sorted(expected + stillMade));
    QCOMPARE(recorded(), stillRecorded);
    QCOMPARE(QFileInfo::exists(m_journal), !stillRecorded.isEmpty());

    // what stayed goes with the next stop
    QVERIFY(stop(*mode));
    QCOMPARE(m_net->state(), m_initial);
    QCOMPARE(resolvConf(), kResolvConf);
    QVERIFY(!QFileInfo::exists(m_journal));
}

// A start called off before it runs (a stop came while it was queued)
// changes nothing.
void TestGlobalMode::calledOffBeforeItBegins()
{
    auto mode = makeMode();
    const quint64 request = ++m_request;
    mode->callOff(request);
    QSignalSpy spy(mode.get(), &GlobalMode::started);
    mode->start(request, m_bridge, kNodeA, 1080);
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.first().at(1).toBool(), false);
    QCOMPARE(spy.first().at(2).toInt(), int(GlobalMode::CalledOff));
    QCOMPARE(m_net->state(), m_initial);
    QVERIFY(!QFileInfo::exists(m_journal));
    // a later request is not called off
    QString detail;
    QVERIFY2(start(*mode, kNodeA, &detail), qPrintable(detail));
    QVERIFY(stop(*mode));
    QCOMPARE(m_net->state(), m_initial);
}

// A program recorded again under its name (the relay started anew after a
// move to another node) replaces the earlier entry of that name, wherever
// it stands in the journal, and only that one.
void TestGlobalMode::recordedProgramReplacesTheEarlier()
{
    auto mode = makeMode();
    QString detail;
    QVERIFY2(start(*mode, kNodeA, &detail), qPrintable(detail));
    const qint64 own = QCoreApplication::applicationPid();
    // ids of programs that are not running: the stop finds them gone
    const QString relay = QStringLiteral("vexaloserver.exe");
    mode->recordProcess(own + 1000001, relay);
    QSignalSpy moved(mode.get(), &GlobalMode::nodeMoved);
    mode->moveNode(++m_request, kNodeB);
    QCOMPARE(moved.count(), 1);
    QVERIFY(moved.first().at(1).toBool());
    mode->recordProcess(own + 1000002, relay);
    QStringList expected = journalFor(kNodeA);
    expected.removeAll(QStringLiteral("route %1/32 via 192.0.2.1 dev va").arg(kNodeA));
    expected << QStringLiteral("route %1/32 via 192.0.2.1 dev va").arg(kNodeB) << relay + QStringLiteral(" (process)");
    QCOMPARE(recorded(), expected);
    GlobalModeJournal journal(m_journal);
    QVERIFY(journal.load());
    QCOMPARE(journal.changes().constLast(), NetworkChange::process(own + 1000002, relay));
    QVERIFY(stop(*mode));
    QCOMPARE(m_net->state(), m_initial);
    QVERIFY(!QFileInfo::exists(m_journal));
}

QTEST_GUILESS_MAIN(TestGlobalMode)
#include "tst_globalmode.moc"
