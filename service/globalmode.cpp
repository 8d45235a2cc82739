/*
 * Sends the machine's IPv4 traffic through a TUN device held open by a child bridge process that
 * forwards to a local SOCKS port. start() checks its preconditions, loads the journal and prepares
 * the device. It then applies the changes in order: address, link up, bridge, a host route to the
 * node, DNS servers, then two routes into the device. apply() records each change in the journal
 * before making it, so undoAll() can take the changes back in reverse, whether from stop(), a
 * failed start, takeDown() or repairLeftovers() at start-up. m_active, m_bridge, m_hostRoute and
 * m_gateway describe the running mode. callOff() stores a request number that a start in progress
 * checks between steps.
 */
#include "service/globalmode.h"

#include "core/appsettings.h"
#include "platform/commandrunner.h"
#include "platform/dnssettings.h"
#include "platform/iproute.h"
#include "platform/ipv4.h"
#include "platform/netadapters.h"
#include "platform/privileges.h"
#include "platform/processtable.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QtDebug>

#include <unistd.h>

const QString GlobalMode::deviceName = QStringLiteral("ZRTAP");
const QString GlobalMode::componentId = QStringLiteral("tap0901");
const QString GlobalMode::bridgeAddress = QStringLiteral("10.10.0.1");
const QString GlobalMode::adapterAddress = QStringLiteral("10.10.0.23");
const QString GlobalMode::tapNetwork = QStringLiteral("10.10.0.0");
const QString GlobalMode::tapNetmask = QStringLiteral("255.255.255.0");

namespace {

// kPollMs is the slice that startBridge waits on the bridge between carrier checks. kProcessWaitMs
// bounds each wait for a process to start, finish or terminate.
constexpr int kPollMs = 50;
constexpr int kProcessWaitMs = 3000;

// Falls back to 5000 ms when the setting is missing, zero or negative.
int commandTimeoutMs()
{
    const int ms = AppSettings::instance().integer(QStringLiteral("systemTools/commandTimeoutMs"));
    return ms > 0 ? ms : 5000;
}

// The parse result is not checked: text that does not parse yields 0.
quint32 address(const QString &text)
{
    quint32 a = 0;
    Ipv4::parse(text, &a);
    return a;
}

int tapPrefixLength()
{
    return Ipv4::prefixLength(address(GlobalMode::tapNetmask));
}

// The image name is compared with the process table entry of a journal's owner pid, to tell a
// living client of this program from an unrelated process that reuses the pid.
QString ownImageName()
{
    return QFileInfo(QCoreApplication::applicationFilePath()).fileName();
}

} // namespace

QStringList GlobalMode::bridgeArguments(quint16 socksPort)
{
    return {bridgeAddress, tapNetmask, QStringLiteral("127.0.0.1:%1").arg(socksPort),
            QStringList{componentId, deviceName, adapterAddress, tapNetwork, tapNetmask}.join(QLatin1Char(':'))};
}

GlobalMode::GlobalMode(const QString &journalPath, QObject *parent) : GlobalMode(journalPath, System(), parent) {}

// An empty runner, sysfs root or rights check in `system` falls back to an owned ProcessRunner,
// /sys/class/net and Privileges. DNS server entries that do not parse, or that parse to 0, are
// dropped with a warning; if none remain, start() refuses with NoDnsServers.
GlobalMode::GlobalMode(const QString &journalPath, const System &system, QObject *parent)
    : QObject(parent), m_runner(system.runner), m_sysfsRoot(system.sysfsRoot), m_hasRights(system.hasRights),
      m_journal(journalPath)
{
    if (!m_runner) {
        m_ownRunner = std::make_unique<ProcessRunner>();
        m_runner = m_ownRunner.get();
    }
    if (m_sysfsRoot.isEmpty())
        m_sysfsRoot = QStringLiteral("/sys/class/net");
    const AppSettings &settings = AppSettings::instance();
    const int timeoutMs = commandTimeoutMs();
    DnsSettings::Backend backend = DnsSettings::Backend::Automatic;
    const QString backendText = settings.string(QStringLiteral("systemTools/dnsBackend"));
    if (!DnsSettings::parseBackend(backendText, &backend))
        qWarning().noquote() << "global mode: unknown DNS back end" << backendText << "- using auto";
    m_ip = std::make_unique<IpRoute>(*m_runner, timeoutMs);
    m_dns = std::make_unique<DnsSettings>(*m_runner, backend, settings.string(QStringLiteral("systemTools/resolvConf")),
                                          timeoutMs);
    m_adapters = std::make_unique<NetAdapters>(m_sysfsRoot);
    const QStringList servers = settings.stringList(QStringLiteral("systemTools/adapterDnsServers"));
    for (const QString &server : servers) {
        quint32 a = 0;
        if (Ipv4::parse(server.trimmed(), &a) && a != 0)
            m_dnsServers << a;
        else
            qWarning().noquote() << "global mode: DNS server" << server << "is no IPv4 address";
    }
    // Bridge start times are taken from this clock; restartBridge compares them against its
    // window.
    m_clock.start();
}

GlobalMode::~GlobalMode()
{
    // The owner stops the global mode before it lets go of it; a bridge
    // still running here would only be left without its routes.
    if (m_bridge) {
        // Disconnecting first keeps the kill from reaching onBridgeFinished and restarting the
        // bridge while the object is being destroyed.
        m_bridge->disconnect(this);
        m_bridge->kill();
        m_bridge->waitForFinished(kProcessWaitMs);
    }
}

qint64 GlobalMode::bridgeProcessId() const
{
    return m_bridge ? m_bridge->processId() : 0;
}

bool GlobalMode::hasRights() const
{
    return m_hasRights ? m_hasRights() : Privileges::hasNetworkAdmin();
}

// Returns false without touching anything while the journal's owner pid is alive under this
// program's image in another process. Otherwise a temporary GlobalMode undoes the journal and
// clears the device. The result is true only when the journal was readable and both steps came out
// clean.
bool GlobalMode::repairLeftovers(const QString &journalPath, const System &system)
{
    GlobalModeJournal journal(journalPath);
    const bool readable = journal.load();
    const qint64 owner = readable ? journal.owner() : 0;
    // A journal owned by this very process, or one with no owner, is never treated as held by a
    // living client.
    if (readable && !journal.isEmpty() && owner > 0 && owner != ::getpid()) {
        QVector<ProcessEntry> processes;
        if (ProcessTable().snapshot(&processes)) {
            for (const ProcessEntry &p : processes) {
                if (p.pid == owner && p.imageName == ownImageName()) {
                    qDebug().noquote() << "global mode: the client" << owner << "still runs its global mode";
                    return false;
                }
            }
        }
    }
    // The temporary instance has its own journal object for the same path, so it loads the file
    // itself before undoAll reads its list.
    GlobalMode mode(journalPath, system);
    bool clean = readable;
    if (readable && journal.isEmpty()) {
        journal.discard();
    } else if (readable) {
        qWarning().noquote() << "global mode: a client that ended without tearing down left"
                             << journal.changes().size() << "changes; undoing them";
        mode.m_journal.load();
        clean = mode.undoAll();
    }
    // What sits on the program's own device is the program's own, listed or
    // not (a journal that could not be written, or was lost, or cannot be
    // read).
    return mode.clearOwnDevice() && clean;
}

// Returns true at once when the device does not exist, or when it has a carrier, meaning a bridge
// holds it. Otherwise it removes gateway routes into the device, its addresses, its DNS servers
// and its up state. A step that fails marks the result false but does not stop the steps after it.
bool GlobalMode::clearOwnDevice()
{
    if (m_adapters->indexOf(deviceName) <= 0)
        return true;
    // A bridge holds the device: a global mode runs (another user's client).
    if (carrierUp()) {
        qDebug().noquote() << "global mode:" << deviceName << "is in use; its routes and state are left as they are";
        return true;
    }
    bool clean = true;
    QVector<RouteEntry> routes;
    if (!m_ip->routes(&routes)) {
        qWarning() << "global mode: the route table cannot be read; routes into" << deviceName << "not checked";
        clean = false;
    }
    // When the route table could not be read, `routes` stays empty and this loop removes nothing.
    for (const RouteEntry &r : qAsConst(routes)) {
        // A default route into the device is the start-up's route repair's
        // (it may have to put the machine's own back).
        if (r.device != deviceName || !r.hasGateway || r.isDefault())
            continue;
        qWarning().noquote() << "global mode: a route left into" << deviceName << "goes:" << Ipv4::text(r.destination)
                             << "/" << r.prefixLength << "via" << Ipv4::text(r.gateway);
        if (!m_ip->deleteRoute(r)) {
            qWarning() << "global mode: cannot remove it";
            clean = false;
        }
    }
    QVector<InterfaceAddress> addresses;
    if (!m_ip->addresses(deviceName, &addresses)) {
        qWarning() << "global mode: the addresses of" << deviceName << "cannot be read";
        clean = false;
    }
    for (const InterfaceAddress &a : qAsConst(addresses)) {
        qWarning().noquote() << "global mode: an address left on" << deviceName << "goes:" << Ipv4::text(a.address);
        if (!m_ip->deleteAddress(deviceName, a.address, a.prefixLength)) {
            qWarning() << "global mode: cannot remove it";
            clean = false;
        }
    }
    if (!m_dns->clearServers(deviceName)) {
        qWarning() << "global mode: the DNS servers of" << deviceName << "cannot be cleared";
        clean = false;
    }
    // Only a device seen up is taken down: a state that cannot be read says
    // nothing of what the program left.
    const NetworkChange up = NetworkChange::linkUp(deviceName);
    if (presence(up) == Presence::Present) {
        qWarning().noquote() << "global mode:" << deviceName << "left up; taking it down";
        if (!undo(up)) {
            qWarning() << "global mode: cannot take it down";
            clean = false;
        }
    }
    return clean;
}

// Picks the default route with a gateway that has the lowest metric, skipping routes via the
// bridge address and routes on devices whose adapter kind is non-empty. With defaults of metric
// 600 on wlan0 and 100 on eth0, eth0 wins; this mode's own TUN device is never taken for the real
// gateway.
bool GlobalMode::findGateway(Gateway *gateway, QString *detail)
{
    QVector<RouteEntry> routes;
    if (!m_ip->routes(&routes)) {
        *detail = QStringLiteral("the route table cannot be read");
        return false;
    }
    QStringList virtualDevices;
    for (const NetAdapter &a : m_adapters->list()) {
        if (!a.kind.isEmpty())
            virtualDevices << a.name;
    }
    const quint32 bridge = address(bridgeAddress);
    const RouteEntry *best = nullptr;
    for (const RouteEntry &r : routes) {
        if (!r.isDefault() || !r.hasGateway || r.gateway == bridge || r.device.isEmpty()
            || virtualDevices.contains(r.device))
            continue;
        if (!best || r.metric < best->metric)
            best = &r;
    }
    if (!best) {
        *detail = QStringLiteral("no default route through a gateway");
        return false;
    }
    gateway->address = best->gateway;
    gateway->device = best->device;
    return true;
}

// An existing device of kind "tun" is used as it is, and a device of any other kind is refused. A
// missing device is created and then confirmed through the adapter index.
GlobalMode::Failure GlobalMode::prepareDevice(QString *detail)
{
    for (const NetAdapter &a : m_adapters->list()) {
        if (a.name != deviceName)
            continue;
        if (a.kind == QLatin1String("tun"))
            return NoFailure;
        *detail = QStringLiteral("%1 exists and is not a TUN-mode device").arg(deviceName);
        return DeviceUnusable;
    }
    // The bridge only attaches to an existing device: make a persistent one.
    // It stays when the global mode ends.
    qDebug().noquote() << "global mode: making the TUN device" << deviceName;
    if (!m_ip->addTunDevice(deviceName) || m_adapters->indexOf(deviceName) <= 0) {
        *detail = QStringLiteral("the TUN device %1 cannot be made").arg(deviceName);
        return DeviceUnusable;
    }
    return NoFailure;
}

// Unknown means the relevant table could not be read. A route counts as present only with metric
// 0, the metric undo deletes with. DnsServers and Process always read Absent, so apply always
// makes them and reassert skips the presence check for them.
GlobalMode::Presence GlobalMode::presence(const NetworkChange &change)
{
    switch (change.kind) {
    case NetworkChange::Route: {
        QVector<RouteEntry> routes;
        if (!m_ip->routes(&routes))
            return Presence::Unknown;
        for (const RouteEntry &r : routes) {
            if (r.destination == change.address && r.prefixLength == change.prefixLength && r.hasGateway
                && r.gateway == change.gateway && r.device == change.device && r.metric == 0)
                return Presence::Present;
        }
        return Presence::Absent;
    }
    case NetworkChange::Address: {
        if (m_adapters->indexOf(change.device) <= 0)
            return Presence::Absent;
        QVector<InterfaceAddress> addresses;
        if (!m_ip->addresses(change.device, &addresses))
            return Presence::Unknown;
        for (const InterfaceAddress &a : addresses) {
            if (a.address == change.address && a.prefixLength == change.prefixLength)
                return Presence::Present;
        }
        return Presence::Absent;
    }
    case NetworkChange::LinkUp: {
        if (m_adapters->indexOf(change.device) <= 0)
            return Presence::Absent;
        bool up = false;
        if (!m_ip->isLinkUp(change.device, &up))
            return Presence::Unknown;
        return up ? Presence::Present : Presence::Absent;
    }
    case NetworkChange::DnsServers:
    case NetworkChange::Process:
        return Presence::Absent;
    }
    return Presence::Unknown;
}

// A Process change cannot be made here: startBridge records the bridge process itself, after
// launching it.
bool GlobalMode::make(const NetworkChange &change)
{
    switch (change.kind) {
    case NetworkChange::Route:
        return m_ip->addRoute(change.address, change.prefixLength, change.gateway, change.device);
    case NetworkChange::Address:
        return m_ip->replaceAddress(change.device, change.address, change.prefixLength);
    case NetworkChange::LinkUp:
        return m_ip->setLinkUp(change.device);
    case NetworkChange::DnsServers:
        return m_dns->setServers(change.device, m_dnsServers);
    case NetworkChange::Process:
        return false;
    }
    return false;
}

// A change already present elsewhere is left unlisted and so never undone. When the state cannot
// be read, the change fails. An absent change is listed before it is made, so a crash in between
// still leaves a record; if making it fails, the entry stays listed and a later undo finds it
// absent.
bool GlobalMode::apply(const NetworkChange &change, QString *detail)
{
    switch (presence(change)) {
    case Presence::Present:
        // Listed: an undo of ours that failed left it; it stays listed, so
        // that the next stop undoes it.
        if (m_journal.changes().contains(change)) {
            qDebug().noquote() << "global mode: still in place from an undo that failed, kept listed:"
                               << change.describe();
            return true;
        }
        // Elsewhere it is someone else's. On the program's own device it is
        // a leftover of an earlier run that nothing listed: listed now, so
        // that the stop undoes it.
        if (change.device != deviceName) {
            qDebug().noquote() << "global mode: already in place:" << change.describe();
            return true;
        }
        if (!m_journal.append(change)) {
            *detail = QStringLiteral("the journal %1 cannot be written").arg(m_journal.path());
            return false;
        }
        qDebug().noquote() << "global mode: left in place by an earlier run, now listed:" << change.describe();
        return true;
    case Presence::Unknown:
        *detail = QStringLiteral("cannot tell whether %1 is in place: the table cannot be read").arg(change.describe());
        return false;
    case Presence::Absent:
        break;
    }
    if (!m_journal.changes().contains(change) && !m_journal.append(change)) {
        *detail = QStringLiteral("the journal %1 cannot be written").arg(m_journal.path());
        return false;
    }
    if (make(change)) {
        qDebug().noquote() << "global mode: made" << change.describe();
        return true;
    }
    *detail = QStringLiteral("refused: %1").arg(change.describe());
    return false;
}

// For routes, addresses and link state, the outcome is judged by a fresh presence check rather
// than by the delete command. Something already gone counts as undone, while a table that cannot
// be read counts as not undone.
bool GlobalMode::undo(const NetworkChange &change)
{
    switch (change.kind) {
    case NetworkChange::Route:
        if (presence(change) != Presence::Absent)
            m_ip->deleteRoute(change.address, change.prefixLength, change.gateway, change.device, 0);
        return presence(change) == Presence::Absent;
    case NetworkChange::Address:
        if (presence(change) != Presence::Absent)
            m_ip->deleteAddress(change.device, change.address, change.prefixLength);
        return presence(change) == Presence::Absent;
    case NetworkChange::LinkUp:
        if (presence(change) != Presence::Absent)
            m_ip->setLinkDown(change.device);
        return presence(change) == Presence::Absent;
    case NetworkChange::DnsServers:
        // With the resolvectl back end the servers belong to the link, so a link that no longer
        // exists has nothing left to clear.
        if (m_dns->effectiveBackend() == DnsSettings::Backend::Resolvectl && m_adapters->indexOf(change.device) <= 0)
            return true; // the link's servers went with the link
        return m_dns->clearServers(change.device);
    case NetworkChange::Process: {
        const ProcessTable::Outcome outcome = ProcessTable::terminate(change.pid, change.image, kProcessWaitMs);
        // A process that cannot be found counts as undone, just like one that ended.
        return outcome == ProcessTable::Outcome::Gone || outcome == ProcessTable::Outcome::NotFound;
    }
    }
    return false;
}

// Walks the list backwards, so the two routes into the device and the DNS servers are taken back
// before the bridge, the link state and the address they were added after. Returns true only when
// the list is empty and the file matches it.
bool GlobalMode::undoAll()
{
    const QVector<NetworkChange> changes = m_journal.changes();
    for (int i = changes.size() - 1; i >= 0; --i) {
        const NetworkChange &change = changes.at(i);
        if (undo(change)) {
            qDebug().noquote() << "global mode: undid" << change.describe();
            m_journal.remove(change);
        } else {
            qWarning().noquote() << "global mode: cannot undo" << change.describe() << "- it stays recorded";
        }
    }
    // A write that failed on the way is tried again here: the file lists
    // what is left, or goes.
    if (!m_journal.flush())
        qWarning().noquote() << "global mode: the journal" << m_journal.path() << "cannot be brought up to date";
    return m_journal.isEmpty() && m_journal.isWritten();
}

// A non-empty list gives NotUndone when it is on disk and NotUndoneUnrecorded when it is not. An
// empty list gives JournalUnreadable after a failed load; otherwise it gives NoFailure when
// written and JournalUnwritable when not.
GlobalMode::Failure GlobalMode::undoOutcome(bool readable) const
{
    if (!m_journal.isEmpty())
        return m_journal.isWritten() ? NotUndone : NotUndoneUnrecorded;
    if (!readable)
        return JournalUnreadable;
    return m_journal.isWritten() ? NoFailure : JournalUnwritable;
}

QString GlobalMode::outcomeDetail(Failure outcome) const
{
    switch (outcome) {
    case NotUndone:
        return QStringLiteral("not everything could be undone yet");
    case NotUndoneUnrecorded:
        return QStringLiteral("not everything could be undone yet, and the journal %1 cannot be written to list it")
            .arg(m_journal.path());
    case JournalUnwritable:
        return QStringLiteral("the journal %1 cannot be written").arg(m_journal.path());
    case JournalUnreadable:
        return QStringLiteral("the journal %1 cannot be read").arg(m_journal.path());
    default:
        return QString();
    }
}

// Leftovers are undone before begin() marks this process as the owner, the pid that
// repairLeftovers later checks. A failed undo does not stop the start.
bool GlobalMode::takeOverJournal(QString *detail)
{
    if (!m_journal.isEmpty()) {
        qWarning().noquote() << "global mode: an earlier run or stop left" << m_journal.changes().size()
                             << "changes; undoing them first";
        if (!undoAll())
            qWarning().noquote() << "global mode: what cannot be undone yet is undone with this start's changes";
    }
    if (!m_journal.begin(::getpid())) {
        *detail = QStringLiteral("the journal %1 cannot be written").arg(m_journal.path());
        return false;
    }
    return true;
}

// The mark only rises. With 5 stored, callOff(3) leaves it at 5; a raced compare-exchange reloads
// `seen` and retries.
void GlobalMode::callOff(quint64 request)
{
    quint64 seen = m_calledOffUpTo.load();
    while (seen < request && !m_calledOffUpTo.compare_exchange_weak(seen, request)) {
    }
}

// Request 0 is never called off, and neither is any request above the stored mark.
bool GlobalMode::calledOff(quint64 request) const
{
    return request != 0 && request <= m_calledOffUpTo.load();
}

// Reads the sysfs carrier file. A file that is missing or cannot be read counts as no carrier.
bool GlobalMode::carrierUp() const
{
    QFile file(m_sysfsRoot + QLatin1Char('/') + deviceName + QStringLiteral("/carrier"));
    return file.open(QIODevice::ReadOnly) && file.read(4).trimmed() == "1";
}

// Stdio goes to the null device. The pid is recorded only after the process has started. The
// finished signal is connected only after the device has a carrier, so an early exit is caught by
// the polling loop below and never by onBridgeFinished.
bool GlobalMode::startBridge(QString *detail, quint64 request)
{
    const QString image = QFileInfo(m_bridgeProgram).fileName();
    m_bridge = new QProcess(this);
    m_bridge->setProgram(m_bridgeProgram);
    m_bridge->setArguments(bridgeArguments(m_socksPort));
    m_bridge->setStandardInputFile(QProcess::nullDevice());
    m_bridge->setStandardOutputFile(QProcess::nullDevice());
    m_bridge->setStandardErrorFile(QProcess::nullDevice());
    m_bridge->start();
    if (!m_bridge->waitForStarted(kProcessWaitMs)) {
        *detail = QStringLiteral("%1 cannot be started: %2").arg(m_bridgeProgram, m_bridge->errorString());
        delete m_bridge;
        m_bridge = nullptr;
        return false;
    }
    m_bridgeChange = NetworkChange::process(m_bridge->processId(), image);
    // If the process cannot be recorded, it is killed, so that no bridge runs that nothing would
    // undo.
    if (!m_journal.append(m_bridgeChange)) {
        *detail = QStringLiteral("the journal %1 cannot be written").arg(m_journal.path());
        m_bridge->kill();
        m_bridge->waitForFinished(kProcessWaitMs);
        delete m_bridge;
        m_bridge = nullptr;
        return false;
    }
    // Each successful launch counts toward restartBridge's limit, including the first one from
    // start().
    m_bridgeStarts.append(m_clock.elapsed());

    // Attached once the device has a carrier: the bridge holds it open.
    QElapsedTimer waited;
    waited.start();
    while (!carrierUp()) {
        // The wait for an exit also serves as the pause between carrier checks.
        if (m_bridge->waitForFinished(kPollMs) || m_bridge->state() == QProcess::NotRunning) {
            *detail = QStringLiteral("the bridge ended at once (exit status %1)").arg(m_bridge->exitCode());
            stopBridge();
            return false;
        }
        if (calledOff(request)) {
            *detail = QStringLiteral("called off while the bridge attached");
            stopBridge();
            return false;
        }
        if (waited.elapsed() > kBridgeAttachMs) {
            *detail = QStringLiteral("the bridge did not attach to %1 within %2 ms").arg(deviceName).arg(kBridgeAttachMs);
            stopBridge();
            return false;
        }
    }
    connect(m_bridge, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this, &GlobalMode::onBridgeFinished);
    qDebug().noquote() << "global mode: bridge" << m_bridge->processId() << "attached to" << deviceName;
    return true;
}

// The journal entry goes only once the process is seen not running. A bridge that survives the
// kill stays listed, so that a later undo can terminate it by pid and image.
void GlobalMode::stopBridge()
{
    if (!m_bridge)
        return;
    m_bridge->disconnect(this);
    if (m_bridge->state() != QProcess::NotRunning) {
        m_bridge->kill();
        m_bridge->waitForFinished(kProcessWaitMs);
    }
    if (m_bridge->state() == QProcess::NotRunning)
        m_journal.remove(m_bridgeChange);
    delete m_bridge;
    m_bridge = nullptr;
}

// The checks run in order and the first failure wins. Until prepareDevice succeeds, nothing is
// changed, and started is emitted exactly once per call.
void GlobalMode::start(quint64 request, const QString &bridgeProgram, const QString &nodeAddress, quint16 socksPort)
{
    if (m_active)
        stop(0);

    Failure failure = NoFailure;
    QString detail;
    quint32 node = 0;
    if (!hasRights()) {
        failure = NoRights;
        detail = QStringLiteral("the client has no network-administration rights (CAP_NET_ADMIN)");
    } else if (!Ipv4::parse(nodeAddress, &node) || node == 0) {
        failure = NodeNotIpv4;
        detail = QStringLiteral("the node %1 is no IPv4 address").arg(nodeAddress);
    } else if (m_dnsServers.isEmpty()) {
        failure = NoDnsServers;
        detail = QStringLiteral("no DNS server for the device in systemTools/adapterDnsServers");
    } else if (!QFileInfo(bridgeProgram).isExecutable()) {
        failure = NoBridgeProgram;
        detail = QStringLiteral("no bridge program at %1").arg(bridgeProgram);
    } else if (!findGateway(&m_gateway, &detail)) {
        failure = NoGateway;
    }
    // What an earlier run changed is known from the journal alone: one that
    // cannot be read is neither replaced nor removed, and nothing is changed
    // on top of changes nobody could undo. Read before the device is made;
    // takeOverJournal() goes on from what is read here.
    if (failure == NoFailure && !m_journal.load()) {
        failure = JournalUnreadable;
        detail = QStringLiteral("the journal %1 of earlier changes cannot be read").arg(m_journal.path());
        // What this run could not undo before is known all the same: it is
        // undone (or held) and the file left as it is.
        if (!m_journal.isEmpty()) {
            qWarning().noquote() << "global mode: undoing the" << m_journal.changes().size()
                                 << "changes this run could not undo yet";
            undoAll();
            if (!m_journal.isEmpty()) {
                failure = NotUndoneUnrecorded;
                detail += QStringLiteral("; ") + outcomeDetail(failure);
            }
        }
    }
    if (failure == NoFailure && calledOff(request)) {
        failure = CalledOff;
        detail = QStringLiteral("called off before it began");
    }
    if (failure == NoFailure)
        failure = prepareDevice(&detail);
    if (failure != NoFailure) {
        qWarning().noquote() << "global mode: not started, nothing changed:" << detail;
        emit started(request, false, failure, detail);
        return;
    }

    // Done before startBridge launches the child process.
    Privileges::shareNetworkAdminWithChildren();
    m_bridgeProgram = bridgeProgram;
    m_socksPort = socksPort;
    m_bridgeStarts.clear();
    const quint32 bridge = address(bridgeAddress);
    // A /32 route to the node through the real gateway keeps the tunnel's own traffic off the
    // routes into the device added below.
    m_hostRoute = NetworkChange::route(node, 32, m_gateway.address, m_gateway.device);
    bool ok = takeOverJournal(&detail);
    if (!ok)
        failure = JournalUnwritable;
    // One step after the other, each only while the start is still wanted.
    const auto step = [&](Failure onFailure, const std::function<bool()> &change) {
        if (!ok)
            return;
        if (calledOff(request)) {
            ok = false;
        } else {
            ok = change();
            failure = onFailure;
        }
        if (!ok && calledOff(request)) {
            failure = CalledOff;
            detail = QStringLiteral("called off by a stop");
        }
        // the journal's failure outlasts this start: it is the one told
        if (!ok && m_journal.writeFailed())
            failure = JournalUnwritable;
    };
    const auto change = [&](const NetworkChange &c) { return [this, c, &detail] { return apply(c, &detail); }; };
    step(ChangeRefused, change(NetworkChange::interfaceAddress(deviceName, address(adapterAddress), tapPrefixLength())));
    step(ChangeRefused, change(NetworkChange::linkUp(deviceName)));
    step(BridgeNotStarted, [&] { return startBridge(&detail, request); });
    step(ChangeRefused, change(m_hostRoute));
    step(ChangeRefused, change(NetworkChange::dnsServers(deviceName)));
    step(ChangeRefused, change(NetworkChange::route(0, 1, bridge, deviceName)));
    step(ChangeRefused, change(NetworkChange::route(0x80000000U, 1, bridge, deviceName)));
    // Runs nothing but still checks whether a stop called the start off during the last real step.
    step(ChangeRefused, [] { return true; }); // a stop that came during the last step
    // The reported failure becomes what the undo left only when something remains, keeping the
    // step's own detail in front.
    if (!ok) {
        qWarning().noquote() << "global mode: not started:" << detail << "- undoing what was changed";
        stopBridge();
        undoAll();
        // What is left stays recorded (or held): the next start, stop or
        // start-up undoes it. A journal that cannot be written is told too.
        const Failure left = undoOutcome(true);
        if (left != NoFailure && left != failure) {
            failure = left;
            detail += QStringLiteral("; ") + outcomeDetail(left);
        }
        emit started(request, false, failure, detail);
        return;
    }
    m_dns->flushCache();
    // m_bridgeExpected lets onBridgeFinished restart the bridge from now on; undoEverything clears
    // it again.
    m_active = true;
    m_bridgeExpected = true;
    qDebug().noquote() << "global mode: on through" << Ipv4::text(m_gateway.address) << "dev" << m_gateway.device;
    emit started(request, true, NoFailure, QString());
}

// Fails when the mode is not running or the address is not a non-zero IPv4 address. An identical
// route succeeds without any change. The old host route is removed only when listed, since an
// unlisted one was already in place and belongs elsewhere.
void GlobalMode::moveNode(quint64 request, const QString &nodeAddress)
{
    quint32 node = 0;
    if (!m_active || !Ipv4::parse(nodeAddress, &node) || node == 0) {
        emit nodeMoved(request, false);
        return;
    }
    const NetworkChange next = NetworkChange::route(node, 32, m_gateway.address, m_gateway.device);
    if (next == m_hostRoute) {
        emit nodeMoved(request, true);
        return;
    }
    if (m_journal.changes().contains(m_hostRoute)) {
        if (undo(m_hostRoute))
            m_journal.remove(m_hostRoute);
        else
            qWarning().noquote() << "global mode: cannot undo" << m_hostRoute.describe() << "- it stays recorded";
    }
    QString detail;
    const bool ok = apply(next, &detail);
    if (ok)
        m_hostRoute = next;
    else
        qWarning().noquote() << "global mode: the host route cannot move:" << detail;
    emit nodeMoved(request, ok);
}

// Keeps at most one record per image besides the bridge's, so a later undo terminates only the
// latest process. Calls while inactive or with pid 0 or below are ignored.
void GlobalMode::recordProcess(qint64 pid, const QString &image)
{
    if (!m_active || pid <= 0)
        return;
    // a copy: each removal changes the journal's list
    const QVector<NetworkChange> changes = m_journal.changes();
    for (const NetworkChange &c : changes) {
        if (c.kind == NetworkChange::Process && c.image == image && c != m_bridgeChange)
            m_journal.remove(c);
    }
    m_journal.append(NetworkChange::process(pid, image));
}

void GlobalMode::onBridgeFinished()
{
    // Ignored after a stop or take-down, which clear m_active and m_bridgeExpected before killing
    // the bridge.
    if (!m_active || !m_bridgeExpected)
        return;
    qWarning().noquote() << QStringLiteral("global mode: the bridge ended (exit status %1)")
                                .arg(m_bridge ? m_bridge->exitCode() : -1);
    restartBridge();
}

void GlobalMode::checkBridge()
{
    if (!m_active)
        return;
    // Restarts the bridge when it is missing or has stopped running, even without a finished
    // signal.
    if (!m_bridge || m_bridge->state() == QProcess::NotRunning)
        restartBridge();
}

// Re-makes listed changes that are found absent. DNS servers are always set again, because their
// presence cannot be read. Changes whose presence cannot be told are skipped and logged.
void GlobalMode::reassert()
{
    if (!m_active)
        return;
    for (const NetworkChange &change : m_journal.changes()) {
        if (change.kind == NetworkChange::Process)
            continue;
        if (change.kind != NetworkChange::DnsServers) {
            const Presence now = presence(change);
            if (now == Presence::Present)
                continue;
            if (now == Presence::Unknown) {
                qWarning().noquote() << "global mode: cannot tell whether" << change.describe() << "is in place";
                continue;
            }
        }
        if (make(change))
            qDebug().noquote() << "global mode: put back" << change.describe();
        else
            qWarning().noquote() << "global mode: cannot put back" << change.describe();
    }
}

void GlobalMode::restartBridge()
{
    stopBridge();
    const qint64 now = m_clock.elapsed();
    // Counts the launches within kBridgeRestartWindowMs, before the new one. When that count
    // exceeds kBridgeRestarts, the whole mode is taken down instead of the bridge being launched
    // again.
    int recent = 0;
    for (qint64 t : qAsConst(m_bridgeStarts))
        recent += now - t < kBridgeRestartWindowMs;
    if (recent > kBridgeRestarts) {
        takeDown(BridgeNotStarted, QStringLiteral("the bridge keeps ending"));
        return;
    }
    QString detail;
    if (!startBridge(&detail)) {
        takeDown(BridgeNotStarted, detail);
        return;
    }
    emit bridgeRestarted();
}

// Clears m_bridgeExpected before stopBridge, so the kill cannot trigger a restart, and clears
// m_active before undoing.
GlobalMode::Failure GlobalMode::undoEverything()
{
    m_bridgeExpected = false;
    // What this run made is known from its own record, whatever became of
    // the file meanwhile; the file adds what an earlier run left in it. A
    // file that cannot be read may list more: it is left as it is.
    const bool readable = m_journal.load();
    if (!readable)
        qWarning().noquote() << "global mode: the journal" << m_journal.path()
                             << "cannot be read; undoing what this run made";
    stopBridge();
    m_active = false;
    undoAll();
    // What is left stays recorded for the next start or start-up, or held
    // here for the next start or stop while the file cannot be written.
    return undoOutcome(readable);
}

// Emits bridgeLost exactly once: with the original failure if everything was undone, else with the
// undo outcome and both details.
void GlobalMode::takeDown(Failure failure, const QString &detail)
{
    qWarning().noquote() << "global mode: taken down:" << detail;
    // What the tear-down left is told as it is (NotUndone,
    // NotUndoneUnrecorded, JournalUnwritable or JournalUnreadable); the
    // bridge's end only when everything is undone.
    const Failure outcome = undoEverything();
    if (outcome == NoFailure)
        emit bridgeLost(failure, detail);
    else
        emit bridgeLost(outcome, detail + QStringLiteral("; ") + outcomeDetail(outcome));
}

void GlobalMode::stop(quint64 request)
{
    // Flushing the DNS cache after the servers are cleared keeps answers obtained through the
    // device from lingering.
    const Failure failure = undoEverything();
    m_dns->flushCache();
    if (failure == NoFailure)
        qDebug().noquote() << "global mode: off";
    else
        qDebug().noquote() << "global mode: off," << outcomeDetail(failure);
    emit stopped(request, failure == NoFailure, failure);
}
