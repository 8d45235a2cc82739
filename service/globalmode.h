#pragma once

#include "service/globalmodejournal.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVector>

#include <atomic>
#include <functional>
#include <memory>

class CommandRunner;
class DnsSettings;
class IpRoute;
class NetAdapters;
class QProcess;

// The global mode's network on this platform: all IPv4 traffic goes into the
// TUN device ZRTAP, where the packet bridge (tunweave) hands it to the local
// relay. The machine's own default route is never touched: two routes,
// 0.0.0.0/1 and 128.0.0.0/1 through the bridge's address, are more specific
// and win; a host route to the node through the saved gateway keeps the
// relay's own connection to the node off the device. The device gets the
// adapter's address and the DNS servers of the settings
// (systemTools/adapterDnsServers).
//
// Every change is recorded in a journal file (GlobalModeJournal) before it
// is made; stopping, a failed start and the repair at the next start after a
// crash undo exactly the recorded changes, newest first. A change that cannot
// be undone stays recorded until it is: the next start tries again before it
// records anything new. The stop undoes what the running global mode knows
// it made, whatever became of the file meanwhile, and what the file adds
// from an earlier run; a file it can no longer read is left as it is, and
// the stop says so. While the file cannot be written (its folder removed
// and not to be made again, or read-only), what could not be undone is held
// in memory, listed at the next write that succeeds and undone at the next
// start or stop; the failed write is told, never taken for a clean stop.
// A table that cannot be read is never taken for a
// change in place: the start fails and undoes what it made. A TUN device that
// had to be made is left in place (persistent, down, without addresses).
//
// The bridge runs as a child process; when it ends on its own it is started
// again (at most kBridgeRestarts times within kBridgeRestartWindowMs), else
// the global mode is taken down and bridgeLost says why.
//
// An object of this class lives on one worker thread: its slots do the
// waiting (commands, the bridge attaching to the device) off the GUI thread,
// and its results come back as signals. Without network-administration
// rights nothing is changed at all.
class GlobalMode : public QObject
{
    Q_OBJECT
public:
    enum Failure {
        NoFailure,
        NoRights,          // no CAP_NET_ADMIN
        NodeNotIpv4,       // the node is not a numeric IPv4 address
        NoGateway,         // no default route to reach the node through
        NoDnsServers,      // no valid address in systemTools/adapterDnsServers
        NoBridgeProgram,   // the bridge program is missing or not executable
        DeviceUnusable,    // ZRTAP is not a TUN device and cannot be made one
        BridgeNotStarted,  // the bridge ended or did not attach to the device
        ChangeRefused,     // a route, address or DNS change failed
        NotActive,         // no global mode to change
        NotUndone,         // a start or stop failed to undo all it changed yet (it stays recorded)
        // The record of the changes cannot be read: a start changes nothing;
        // a stop undoes what this run made, but cannot tell what else it lists.
        JournalUnreadable,
        CalledOff,         // a stop came while the start was under way
        // Some changes could not be undone and the journal cannot be written
        // (or read) to list them: they are held in memory and undone at the
        // next start or stop of this run (the client's end included), and
        // written down as soon as the file can be; a client killed meanwhile
        // leaves nothing that tells the next start-up about them.
        NotUndoneUnrecorded,
        // The journal cannot be written (its folder is read-only, or cannot
        // be made again). Nothing is left changed: a start does not begin
        // (what it made is undone); a stop undid everything, but the file
        // may still list changes that are gone now.
        JournalUnwritable,
    };
    Q_ENUM(Failure)

    // How the operating system is reached; the defaults are the real thing.
    struct System
    {
        CommandRunner *runner = nullptr; // not owned; null: real commands
        QString sysfsRoot;               // empty: /sys/class/net
        std::function<bool()> hasRights; // empty: Privileges::hasNetworkAdmin
    };

    static const QString deviceName;     // "ZRTAP"
    static const QString componentId;    // "tap0901"
    static const QString bridgeAddress;  // "10.10.0.1": the gateway inside the device
    static const QString adapterAddress; // "10.10.0.23": the device's own address
    static const QString tapNetwork;     // "10.10.0.0"
    static const QString tapNetmask;     // "255.255.255.0"
    static constexpr int kBridgeAttachMs = 5000;
    static constexpr int kBridgeRestarts = 3;
    static constexpr int kBridgeRestartWindowMs = 30000;

    // The bridge's four arguments for a local SOCKS port.
    static QStringList bridgeArguments(quint16 socksPort);

    explicit GlobalMode(const QString &journalPath, QObject *parent = nullptr);
    GlobalMode(const QString &journalPath, const System &system, QObject *parent = nullptr);
    ~GlobalMode() override;

    // Undoes what the journal of a client that ended without tearing down
    // lists, unless that client still runs, then clears what is left on the
    // program's own device (see clearOwnDevice). True when nothing is left
    // to undo. Called once at start, before anything else touches the
    // network.
    static bool repairLeftovers(const QString &journalPath, const System &system);

    // Calls off every start with a request number up to `request` that is
    // still under way: it stops at its next step and undoes what it made.
    // Any thread; the stop that follows is queued as usual.
    void callOff(quint64 request);

    // On the object's own thread only.
    bool isActive() const { return m_active; }
    qint64 bridgeProcessId() const;

public slots:
    // Sets the network up for the node; ends in started().
    void start(quint64 request, const QString &bridgeProgram, const QString &nodeAddress, quint16 socksPort);
    // Moves the host route to another node; ends in nodeMoved().
    void moveNode(quint64 request, const QString &nodeAddress);
    // Records a program started for the global mode (the relay): it is
    // stopped with everything else. An earlier one of that name is replaced.
    void recordProcess(qint64 pid, const QString &image);
    // Starts the bridge again when it is gone.
    void checkBridge();
    // Puts back what the running global mode made and something else has
    // taken away since (the device's address, its routes, its DNS servers).
    // Without a global mode there is nothing to put back.
    void reassert();
    // Undoes everything this run made and what the journal adds from an
    // earlier one; ends in stopped().
    void stop(quint64 request);

signals:
    void started(quint64 request, bool ok, int failure, QString detail);
    void nodeMoved(quint64 request, bool ok);
    // clean: everything undone and the journal up to date; else failure is
    // NotUndone, NotUndoneUnrecorded, JournalUnreadable or JournalUnwritable.
    void stopped(quint64 request, bool clean, int failure);
    void bridgeRestarted();
    // The bridge could not be kept running: the global mode is down.
    // failure is BridgeNotStarted when everything it changed is undone, else
    // what the tear-down left: NotUndone, NotUndoneUnrecorded,
    // JournalUnwritable or JournalUnreadable.
    void bridgeLost(int failure, QString detail);

private:
    struct Gateway
    {
        quint32 address = 0;
        QString device;
    };
    enum class Presence { Absent, Present, Unknown };

    bool hasRights() const;
    bool findGateway(Gateway *gateway, QString *detail);
    Failure prepareDevice(QString *detail);
    // Writes the change down, then makes it. A route or address that is
    // there already counts as made (and is not recorded: it is not ours,
    // unless an earlier change of ours still in the journal made it). A
    // change that fails stays recorded for the caller's undo: it may have
    // come about all the same.
    bool apply(const NetworkChange &change, QString *detail);
    bool make(const NetworkChange &change);
    // Unknown when the table cannot be read.
    Presence presence(const NetworkChange &change);
    bool undo(const NetworkChange &change);
    // ZRTAP is the program's own: at start-up, while no bridge holds it,
    // every route through it (but a default route, which the route repair
    // of the start-up handles), its addresses, its DNS servers and its link
    // up are leftovers, whether a journal lists them or not. True when none
    // is left.
    bool clearOwnDevice();
    // Undoes the journal newest first and brings its file up to date; true
    // when nothing is left and the file says so.
    bool undoAll();
    // After undoAll(): NoFailure, NotUndone, NotUndoneUnrecorded,
    // JournalUnreadable (when the file could not be read) or
    // JournalUnwritable.
    Failure undoOutcome(bool readable) const;
    // For the log and a failure's detail.
    QString outcomeDetail(Failure outcome) const;
    // Stops the bridge and undoes what the journal holds in memory and on
    // disk: an undoOutcome().
    Failure undoEverything();
    // Takes the journal, as start() has read it, over for a new start:
    // undoes what an earlier run left in it; what cannot be undone yet stays
    // and is undone with the changes of this start. False when the journal
    // cannot be written.
    bool takeOverJournal(QString *detail);
    bool calledOff(quint64 request) const;
    bool startBridge(QString *detail, quint64 request = 0);
    void stopBridge();
    bool carrierUp() const;
    void onBridgeFinished();
    void restartBridge();
    void takeDown(Failure failure, const QString &detail);

    std::unique_ptr<CommandRunner> m_ownRunner;
    CommandRunner *m_runner;
    QString m_sysfsRoot;
    std::function<bool()> m_hasRights;
    std::unique_ptr<IpRoute> m_ip;
    std::unique_ptr<DnsSettings> m_dns;
    std::unique_ptr<NetAdapters> m_adapters;
    QVector<quint32> m_dnsServers;
    GlobalModeJournal m_journal;

    bool m_active = false;
    bool m_bridgeExpected = false;
    QString m_bridgeProgram;
    quint16 m_socksPort = 0;
    QProcess *m_bridge = nullptr;
    NetworkChange m_bridgeChange;
    NetworkChange m_hostRoute;
    bool m_hostRouteOurs = false;
    Gateway m_gateway;
    QVector<qint64> m_bridgeStarts; // ms of the session clock
    QElapsedTimer m_clock;
    std::atomic<quint64> m_calledOffUpTo{0};
};
