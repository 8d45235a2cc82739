#pragma once

#include <QJsonObject>
#include <QString>
#include <QVector>

// One change the global mode made to the machine: what was added, so that
// exactly that can be taken away again.
struct NetworkChange
{
    enum Kind {
        Route,      // destination/prefixLength via gateway dev device (metric 0)
        Address,    // address/prefixLength on device
        LinkUp,     // device brought up
        DnsServers, // DNS servers given to device
        Process,    // a program started (pid, image name)
    };

    Kind kind = Route;
    QString device;
    quint32 address = 0;
    int prefixLength = 0;
    quint32 gateway = 0;
    qint64 pid = 0;
    QString image;

    static NetworkChange route(quint32 destination, int prefixLength, quint32 gateway, const QString &device);
    static NetworkChange interfaceAddress(const QString &device, quint32 address, int prefixLength);
    static NetworkChange linkUp(const QString &device);
    static NetworkChange dnsServers(const QString &device);
    static NetworkChange process(qint64 pid, const QString &image);

    QJsonObject toJson() const;
    // False for an object that is no change of a known kind.
    static bool fromJson(const QJsonObject &object, NetworkChange *change);
    // For the log: "route 0.0.0.0/1 via 10.10.0.1 dev ZRTAP".
    QString describe() const;

    bool operator==(const NetworkChange &other) const;
    bool operator!=(const NetworkChange &other) const { return !(*this == other); }
};

// The changes of the running (or last) global mode, in the order they were
// made, kept in a file so that a client that ends without tearing down (a
// crash, kill -9, a power cut) leaves the next start a list of exactly what
// to undo. The file names the process that made the changes. A change is
// written down (atomically) before it is made, a program once it runs, so
// undoing has to accept a change that never came about.
class GlobalModeJournal
{
public:
    explicit GlobalModeJournal(const QString &path);

    QString path() const { return m_path; }
    // Reads the file; no file is an empty journal. False when the file
    // exists but cannot be read; lines that are not changes are skipped.
    // A file that cannot be read is left as it is: nothing is written to it
    // or removed until a later load() or reload() reads it.
    bool load();
    // Reads the file again without forgetting the entries held here: those
    // of the file that are not held (an earlier run's) come first, as the
    // older ones. No file, or one that lost entries, leaves the held ones as
    // they are. False when the file exists but cannot be read.
    bool reload();
    bool isEmpty() const { return m_changes.isEmpty(); }
    qint64 owner() const { return m_owner; }
    const QVector<NetworkChange> &changes() const { return m_changes; }

    // Reads the file again and makes this process its owner (written out).
    // Entries it still holds, which an earlier run could not undo, are kept:
    // they are undone with the new ones. False when the file cannot be read
    // or written.
    bool begin(qint64 owner);
    bool append(const NetworkChange &change);
    // Removes the latest entry equal to `change`; false when there is none
    // or the file cannot be written.
    bool remove(const NetworkChange &change);
    // Deletes the file and forgets every entry; false when the file stays.
    bool discard();

    // The file's text for a journal, and back (exposed for tests).
    static QByteArray serialize(qint64 owner, const QVector<NetworkChange> &changes);
    static void parse(const QByteArray &text, qint64 *owner, QVector<NetworkChange> *changes);

private:
    bool save();

    QString m_path;
    qint64 m_owner = 0;
    QVector<NetworkChange> m_changes;
    bool m_unreadable = false;
};
