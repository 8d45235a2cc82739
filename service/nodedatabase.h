#pragma once

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QVariantList>

// The node database (an SQLite file, through Qt's SQLite driver) as one
// thread uses it for a while.
//
// A connection belongs to the thread that opened it. On the application's
// main thread every handle uses the kept connection "runtime"; on any other
// thread each handle opens a connection of its own under a name of its own
// and removes it when the handle is destroyed. Queries made on a handle must
// be gone before the handle is.
//
// Every statement binds its values; none is pasted into SQL text. Writes go
// in change sets: begin() takes the one write lock of the process and opens
// a transaction, exec() runs the statements, and commit() keeps them only
// when every statement of the set succeeded (else everything is rolled
// back). A thread that also holds the node model lock takes that lock first.
class NodeDatabase
{
public:
    static const QString keptConnectionName; // "runtime"

    explicit NodeDatabase(const QString &path);
    ~NodeDatabase();
    Q_DISABLE_COPY(NodeDatabase)

    bool isOpen() const { return m_db.isOpen(); }
    QString connectionName() const { return m_name; }
    QSqlDatabase database() const { return m_db; }

    // Runs one statement with `values` bound in order; its rows (if any) are
    // then read from `query`, which is made on this connection. Inside a
    // change set a failure fails the set. False (logged) when it fails.
    bool run(QSqlQuery &query, const QString &statement, const QVariantList &values = QVariantList());
    // A query on this connection that reads forward only.
    QSqlQuery query() const;
    // A statement prepared once on `query` and run many times: runPrepared()
    // binds `values` in order and runs it, with failures counted as run()
    // counts them.
    bool prepare(QSqlQuery &query, const QString &statement);
    bool runPrepared(QSqlQuery &query, const QVariantList &values);

    // Change sets.
    bool begin();
    bool exec(const QString &statement, const QVariantList &values = QVariantList());
    // True when the set was kept; false when a statement failed or the
    // commit did not go through (then nothing of the set remains).
    bool commit();
    void rollback();
    bool inChangeSet() const { return m_inSet; }
    bool failed() const { return m_failed; }

    // Closes the kept connection (main thread).
    static void closeKept();

    // Closes the kept connection and deletes the file at `path`, at a moment
    // when no change set of any thread is under way (main thread). Nothing
    // makes the file again: later statements fail until the seed is
    // installed at the next start.
    enum class Removal { Missing, Removed, Failed };
    static Removal removeFile(const QString &path);
    // Closes and forgets the kept connection (main thread).
    static void removeKept();

private:
    void endChangeSet();
    void failedStatement(const QSqlQuery &query, const QString &statement);

    QString m_name;
    QSqlDatabase m_db;
    bool m_kept = false;
    bool m_inSet = false;
    bool m_transaction = false;
    bool m_failed = false;
};
