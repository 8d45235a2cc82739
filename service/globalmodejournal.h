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
// undoing has to accept a change that never came about. The entries are
// also held in memory: a file that cannot be written (its folder removed or
// read-only) or read loses none of them; they are written out at the next
// write that succeeds.
class GlobalModeJournal
{
public:
    explicit GlobalModeJournal(const QString &path);

    QString path() const { return m_path; }
    // Reads the file and adds what it lists beyond the entries held here:
    // those come first, as the older ones (an earlier run's, or this run's
    // that were undone while the file could not be written: undoing them
    // again finds them gone). No file adds
    // nothing; lines that are not changes are skipped. False when the file
    // exists but cannot be read: the entries held stay as they are, and
    // nothing is written to the file or removed until a later load() reads
    // it.
    bool load();
    bool isEmpty() const { return m_changes.isEmpty(); }
    qint64 owner() const { return m_owner; }
    const QVector<NetworkChange> &changes() const { return m_changes; }
    // True when the file, as last read or written, lists every entry held
    // here, and nothing when none is held: what a start-up repair would
    // find. False while the file cannot be read.
    bool isWritten() const;
    // True when the latest write (or removal) of the file failed.
    bool writeFailed() const { return m_writeFailed; }

    // Makes this process the owner of the entries held (read from the file
    // by load() first: those an earlier run could not undo are undone with
    // the new ones) and writes them out. False when the file cannot be
    // written.
    bool begin(qint64 owner);
    // Each write makes the file's folder again when it has gone. An entry
    // stays held when the file cannot be written.
    bool append(const NetworkChange &change);
    // Removes the latest entry equal to `change`; false when there is none
    // or the file cannot be written.
    bool remove(const NetworkChange &change);
    // Deletes the file and forgets every entry; false when the file stays.
    bool discard();
    // Writes the entries held when the file does not list them yet, or
    // deletes it when none is held; true when isWritten() is now.
    bool flush();

    // The file's text for a journal, and back (exposed for tests).
    static QByteArray serialize(qint64 owner, const QVector<NetworkChange> &changes);
    static void parse(const QByteArray &text, qint64 *owner, QVector<NetworkChange> *changes);

private:
    bool save();

    QString m_path;
    qint64 m_owner = 0;
    QVector<NetworkChange> m_changes;
    QVector<NetworkChange> m_written; // what the file lists, as last read or written
    bool m_unreadable = false;
    bool m_writeFailed = false;
};
