/*
 * Reads and writes the backend's addresses in the node database through Qt's SQLite driver. Each
 * public call runs inside withConnection(), which opens a connection for one job on the calling
 * thread and removes it afterwards, and uses run() to prepare, bind and execute one statement.
 * load() gathers whatever tables it can read into one Rows value; store() writes a base
 * configuration in a single transaction and rolls it back when any step fails.
 */
#include "service/backendstore.h"

#include "crypto/stringcipher.h"
#include "service/backendaddress.h"

#include <QDebug>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QVariant>

#include <functional>

namespace {

// A connection of this thread for the length of one job.
void withConnection(const QString &path, const std::function<void(QSqlDatabase &)> &job)
{
    // The name carries the thread id, so calls on different threads never share one named
    // connection.
    const QString name = QStringLiteral("backend-%1").arg(quintptr(QThread::currentThreadId()));
    {
        // The inner scope destroys this handle before removeDatabase(), so no copy of the
        // connection is still alive when it is removed.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        // other connections (the node synchronisation) may hold the file
        // for a moment
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
        // A file that cannot be opened only logs; the job never runs, so load() returns empty rows
        // and store() returns false.
        if (db.open())
            job(db);
        else
            qWarning().noquote() << "node database:" << path << "cannot be opened:" << db.lastError().text();
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
}

bool run(QSqlQuery &query, const QString &statement, const QVariantList &values = {})
{
    // Values bind positionally in list order; a failed prepare returns false without a log line.
    if (!query.prepare(statement))
        return false;
    for (const QVariant &v : values)
        query.addBindValue(v);
    if (query.exec())
        return true;
    qWarning().noquote() << "node database:" << statement << "failed:" << query.lastError().text();
    return false;
}

} // namespace

BackendStore::BackendStore(const QString &databasePath) : m_path(databasePath) {}

BackendStore::Rows BackendStore::load(StringCipher &cipher) const
{
    Rows rows;
    withConnection(m_path, [&](QSqlDatabase &db) {
        QSqlQuery q(db);
        if (run(q, QStringLiteral("select id, domain from t_domain"))) {
            while (q.next()) {
                const QString host = BackendAddress::hostOf(cipher.decryptText(q.value(1).toString()));
                qDebug().noquote() << "backend domain" << q.value(0).toInt() << host;
                // Hosts that decipher to an invalid name or address are left out; a repeated id
                // keeps the last host read.
                if (BackendAddress::isValidHost(host))
                    rows.domains.insert(q.value(0).toInt(), host);
            }
        }
        // Only row 1 of t_ip is read, and only its first result.
        if (run(q, QStringLiteral("select ip from t_ip where id=1")) && q.next()) {
            rows.baseIp = cipher.decryptText(q.value(0).toString());
            qDebug().noquote() << "read db baseIp:" << rows.baseIp;
        }
        if (run(q, QStringLiteral("select ip from t_dns"))) {
            while (q.next())
                rows.dnsServers.append(q.value(0).toString());
        }
        if (run(q, QStringLiteral("select domain from t_picurl"))) {
            // the first row that names any picture
            while (rows.picDomains.isEmpty() && q.next()) {
                const QString text = cipher.decryptText(q.value(0).toString());
                qDebug().noquote() << "picture domains" << text;
                for (const QString &part : text.split(QLatin1Char(','))) {
                    if (!part.isEmpty())
                        rows.picDomains.append(part);
                }
            }
        }
    });
    return rows;
}

bool BackendStore::store(StringCipher &cipher, const QString &baseIp, const QString &pictureUrl,
                         const QStringList &domains, QMap<int, QString> *domainMap) const
{
    bool stored = false;
    QMap<int, QString> map;
    withConnection(m_path, [&](QSqlDatabase &db) {
        if (!db.transaction()) {
            qWarning().noquote() << "node database: no transaction:" << db.lastError().text();
            return;
        }
        QSqlQuery q(db);
        bool ok = true;
        // Each step runs only while every earlier one succeeded, so the first failure skips the
        // rest and leads to the rollback.
        if (!baseIp.isEmpty())
            ok = run(q, QStringLiteral("insert or replace into t_ip (id, ip) values (1, ?)"),
                     {cipher.encryptText(baseIp)});
        if (ok && !pictureUrl.isEmpty())
            ok = run(q, QStringLiteral("insert or replace into t_picurl (id, domain) values (1, ?)"),
                     {cipher.encryptText(pictureUrl)});
        if (ok && !domains.isEmpty()) {
            // The old domains are all deleted and the new list numbered from 1: ["a.com", "b.com"]
            // becomes ids 1 and 2.
            ok = run(q, QStringLiteral("delete from t_domain"));
            for (int i = 0; ok && i < domains.size(); ++i) {
                ok = run(q, QStringLiteral("insert into t_domain (id, domain) values (?, ?)"),
                         {i + 1, cipher.encryptText(domains.at(i))});
                map.insert(i + 1, domains.at(i));
            }
        }
        if (ok && db.commit()) {
            stored = true;
            return;
        }
        qWarning().noquote() << "node database: the base configuration is not stored";
        db.rollback();
    });
    // The map is handed out only after a commit, so a failed store leaves *domainMap as it was.
    if (stored && !domains.isEmpty())
        *domainMap = map;
    return stored;
}
