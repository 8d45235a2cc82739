/*
 * Keeps the node catalogue and backend settings in the node database and loads them into the
 * shared model. loadNodeDatabase reads each table in turn, decrypting text columns with a
 * StringCipher whose key comes from a setting. It fills countries, node weights, home countries,
 * domains, the backend URL, DNS servers, picture domains and the last sync time, and reports
 * whether the open and every query succeeded. Each writer opens the database, runs its statements
 * in a transaction and returns whether the commit worked; node addresses are stored as encrypted
 * "ip:port:grade" text.
 */
#include "service/programservice.h"

#include "service/backendaddress.h"
#include "service/nodedatabase.h"

#include <QDateTime>
#include <QDebug>
#include <QHash>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QVector>

namespace {

// Country 12 is loaded with sort 14 instead of its stored value.
constexpr int kRemappedCountry = 12;
constexpr int kRemappedCountrySort = 14;
// A missing time stamp asks the next synchronisation for the last 30 minutes.
constexpr qint64 kDefaultSyncWindowSeconds = 1800;

// Columns of t_node, in the order the seed declares them.
enum NodeColumn {
    NodeId = 0,
    NodeNums = 1,
    NodeName = 2,
    NodeMsg = 3,
    // Index 4 is the ping column written by addDbNode and updateNodePing; it is not read here.
    NodeCountryId = 5,
    NodeInfo = 6,
    NodeCountrySort = 7,
    NodeSort = 8,
    NodeCollected = 9,
    NodeNameEn = 10,
    NodeInfoEn = 11,
    NodeOnlyRechargeShow = 12,
};

struct CountryRow
{
    int id = 0;
    int sort = 0;
    QString name;
};

struct NodeRow
{
    int id = 0;
    int nums = 0;
    QString name;
    QString info;
    // False when the decrypted msg column does not parse; such rows are not added to the model but
    // still record weights and home countries.
    bool addressRead = false;
    QString ip;
    quint16 port = 0;
    int grade = 0;
    int countrySort = 0;
    int sort = 0;
    bool collected = false;
    int onlyRechargeShow = 0;
};

// A fresh cipher is built on each call, with its key read from the setting.
StringCipher nodeDbCipher()
{
    return StringCipher(StringCipher::keyFromSetting(QStringLiteral("client/nodeDbCipherKey")));
}

// NOT NULL text columns take "" for a null string.
QString text(const QString &value)
{
    return value.isNull() ? QStringLiteral("") : value;
}

// Display level of a node: 2, 3 or 4.
int displayLevel()
{
    // bounded(3) yields 0, 1 or 2.
    return 2 + int(QRandomGenerator::global()->bounded(3));
}

} // namespace

bool ProgramService::loadNodeDatabase()
{
    NodeDatabase db(m_paths.nodeDbPath);
    StringCipher cipher = nodeDbCipher();
    // Starts as the open state and is ANDed with every query's result, so one failure makes the
    // whole load report false.
    bool complete = db.isOpen();

    // Read everything first: the model lock is held only while the rows are
    // put into the model.
    QVector<CountryRow> countryRows;
    QSet<int> wanted;
    {
        QSqlQuery q = db.query();
        complete = db.run(q, QStringLiteral("select * from t_country")) && complete;
        while (q.next()) {
            CountryRow row;
            row.id = q.value(0).toInt();
            row.name = q.value(2).toString();
            row.sort = row.id == kRemappedCountry ? kRemappedCountrySort : q.value(3).toInt();
            countryRows.append(row);
            // The free nodes are never loaded from the file.
            if (row.id != m_freeCountryId)
                wanted.insert(row.id);
        }
    }

    // One pass over t_node, grouped by country; each group keeps table order.
    QHash<int, QVector<NodeRow>> nodeRows;
    {
        QSqlQuery q = db.query();
        complete = db.run(q, QStringLiteral("select * from t_node")) && complete;
        // The name and info columns are chosen once per load by language.
        const int nameColumn = m_chineseNames ? NodeName : NodeNameEn;
        const int infoColumn = m_chineseNames ? NodeInfo : NodeInfoEn;
        while (q.next()) {
            const int countryId = q.value(NodeCountryId).toInt();
            if (!wanted.contains(countryId))
                continue;
            NodeRow row;
            row.id = q.value(NodeId).toInt();
            row.nums = q.value(NodeNums).toInt();
            row.name = q.value(nameColumn).toString();
            row.info = q.value(infoColumn).toString();
            row.addressRead = Country::parseAddressText(cipher.decryptText(q.value(NodeMsg).toString()), &row.ip,
                                                        &row.port, &row.grade);
            row.countrySort = q.value(NodeCountrySort).toInt();
            row.sort = q.value(NodeSort).toInt();
            row.collected = q.value(NodeCollected).toBool();
            row.onlyRechargeShow = q.value(NodeOnlyRechargeShow).toInt();
            nodeRows[countryId].append(row);
        }
    }

    {
        QMutexLocker lock(&m_modelLock);
        for (const CountryRow &c : qAsConst(countryRows)) {
            // The free country is still created, though its nodes come only from the dynamic list.
            Country *country = getOrCreateCountry(c.id, c.sort, c.name, QString());
            if (c.id == m_freeCountryId)
                continue;
            for (const NodeRow &n : nodeRows.value(c.id)) {
                // The first value seen wins, so a weight already raised by addNodeWeight is kept;
                // zero counts are not recorded.
                if (n.nums > 0 && !m_nodeWeights.contains(n.id))
                    m_nodeWeights.insert(n.id, n.nums);
                if (!m_nodeCountryIds.contains(n.id))
                    m_nodeCountryIds.insert(n.id, c.id);
                if (n.addressRead)
                    country->addOrUpdateNode(n.id, n.nums, n.name, n.info, n.ip, n.port, n.grade, displayLevel(),
                                             n.countrySort, n.sort, n.collected, n.onlyRechargeShow, 0, 0, 0);
            }
            QList<Node *> named;
            country->appendNodes(named);
            // A country left with no nodes after the merge is dropped from the model.
            if (named.isEmpty())
                removeCountry(c.id);
        }
    }

    {
        QSqlQuery q = db.query();
        m_domainMap.clear();
        complete = db.run(q, QStringLiteral("select * from t_domain")) && complete;
        while (q.next()) {
            const int id = q.value(0).toInt();
            QString host = cipher.decryptText(q.value(1).toString());
            if (host.contains(QLatin1Char(':')))
                host = stripHost(host);
            qDebug().noquote() << "domain" << id << host;
            m_domainMap.insert(id, host);
        }
    }

    {
        QSqlQuery q = db.query();
        complete = db.run(q, QStringLiteral("select ip from t_ip where id=?"), {1}) && complete;
        if (q.next()) {
            m_baseIp = cipher.decryptText(q.value(0).toString());
            qDebug().noquote() << "read db baseIp:" << m_baseIp;
            if (!m_baseIp.isEmpty()) {
                QMutexLocker lock(&m_baseUrlLock);
                // A stored value starting with "http" is used as the URL as it is; anything else
                // goes through candidateUrl.
                m_baseUrl = m_baseIp.startsWith(QLatin1String("http")) ? m_baseIp : BackendAddress::candidateUrl(m_baseIp, randomInt(10000, 99));
            }
        }
    }

    {
        QSqlQuery q = db.query();
        m_dnsServers.clear();
        complete = db.run(q, QStringLiteral("select ip from t_dns")) && complete;
        while (q.next())
            m_dnsServers.append(q.value(0).toString());
    }

    {
        QSqlQuery q = db.query();
        m_picDomains.clear();
        complete = db.run(q, QStringLiteral("select domain from t_picurl")) && complete;
        // split always returns at least one entry, so only the first row is ever read.
        while (m_picDomains.isEmpty() && q.next()) {
            const QString domains = cipher.decryptText(q.value(0).toString());
            qDebug().noquote() << "picture domain" << domains;
            m_picDomains.append(domains.split(QLatin1Char(',')));
        }
    }

    {
        QSqlQuery q = db.query();
        complete = db.run(q, QStringLiteral("select * from t_ts where id=?"), {m_timestampRowId}) && complete;
        // A missing row or a zero stamp falls back to now minus 1800 seconds.
        qint64 ts = q.next() ? q.value(1).toLongLong() : 0;
        if (ts == 0)
            ts = QDateTime::currentSecsSinceEpoch() - kDefaultSyncWindowSeconds;
        m_lastNodeTimestamp = ts;
    }
    return complete;
}

void ProgramService::closeRuntimeDatabase()
{
    NodeDatabase::closeKept();
}

bool ProgramService::addNodeWeight(int nodeId)
{
    // The model lock is held across the read and write so two increments cannot read the same
    // count.
    QMutexLocker lock(&m_modelLock);
    NodeDatabase db(m_paths.nodeDbPath);
    db.begin();
    int nums = 0;
    {
        QSqlQuery q = db.query();
        // A missing row reads as 0, so the stored weight becomes 1 even when the update touches no
        // row.
        if (db.run(q, QStringLiteral("select nums from t_node where id=?"), {nodeId}) && q.next())
            nums = q.value(0).toInt();
    }
    db.exec(QStringLiteral("update t_node set nums=? where id=?"), {nums + 1, nodeId});
    if (!db.commit())
        return false;
    m_nodeWeights.insert(nodeId, nums + 1);
    return true;
}

bool ProgramService::updateNodeCollected(const QString &name, int countryId, int nodeId, bool collected)
{
    // The row is matched by id and by the name in the current language's column; text() turns a
    // null name into "".
    Q_UNUSED(countryId)
    const QString statement = m_chineseNames
        ? QStringLiteral("update t_node set iscollected=? where id=? and name=?")
        : QStringLiteral("update t_node set iscollected=? where id=? and name_en=?");
    NodeDatabase db(m_paths.nodeDbPath);
    db.begin();
    db.exec(statement, {collected ? 1 : 0, nodeId, text(name)});
    return db.commit();
}

bool ProgramService::saveNodeAddress(int nodeId, const QString &ip, int port, int grade)
{
    StringCipher cipher = nodeDbCipher();
    const QString msg = cipher.encryptText(QStringLiteral("%1:%2:%3").arg(ip).arg(port).arg(grade));
    NodeDatabase db(m_paths.nodeDbPath);
    db.begin();
    db.exec(QStringLiteral("update t_node set msg=? where id=?"), {msg, nodeId});
    return db.commit();
}

namespace {

// Row 1 of a one-value table (t_ip, t_picurl): updated when it exists,
// inserted otherwise.
bool saveRowOne(const QString &path, const QString &table, const QString &column, const QString &value)
{
    NodeDatabase db(path);
    db.begin();
    bool exists = false;
    {
        QSqlQuery q = db.query();
        // The table name is formatted into the statement; callers pass fixed names only.
        exists = db.run(q, QStringLiteral("select id from %1 where id=?").arg(table), {1}) && q.next();
    }
    if (exists) {
        qDebug() << "updateip";
        db.exec(QStringLiteral("update %1 set %2=? where id=?").arg(table, column), {text(value), 1});
    } else {
        qDebug() << "updateIp";
        db.exec(QStringLiteral("insert into %1 values (?,?)").arg(table), {1, text(value)});
    }
    if (!db.commit())
        return false;
    qDebug() << "success update ip";
    return true;
}

} // namespace

bool ProgramService::saveBaseIp(const QString &ip)
{
    StringCipher cipher = nodeDbCipher();
    // Row 1 of t_ip holds the encrypted backend address that loadNodeDatabase reads back.
    return saveRowOne(m_paths.nodeDbPath, QStringLiteral("t_ip"), QStringLiteral("ip"), cipher.encryptText(ip));
}

bool ProgramService::savePicDomain(const QString &domain)
{
    StringCipher cipher = nodeDbCipher();
    return saveRowOne(m_paths.nodeDbPath, QStringLiteral("t_picurl"), QStringLiteral("domain"),
                      cipher.encryptText(domain));
}

bool ProgramService::updateNodePing(int nodeId, int ping)
{
    NodeDatabase db(m_paths.nodeDbPath);
    db.begin();
    db.exec(QStringLiteral("update t_node set ping=? where id=?"), {ping, nodeId});
    return db.commit();
}

bool ProgramService::addDbNode(int id, QString name, QString ip, int port, int grade, int ping, int c_id,
                               QString info, int country_sort, int sort, bool isCollected, QString name_en,
                               QString info_en, int onlyRechargeShowInt)
{
    StringCipher cipher = nodeDbCipher();
    const QString msg = cipher.encryptText(QStringLiteral("%1:%2:%3").arg(ip).arg(port).arg(grade));
    NodeDatabase db(m_paths.nodeDbPath);
    db.begin();
    // nums starts at 0; only the name goes through text(), so a null info or English text is bound
    // as null.
    db.exec(QStringLiteral("insert into t_node values (?,?,?,?,?,?,?,?,?,?,?,?,?)"),
            {id, 0, text(name), msg, ping, c_id, info, country_sort, sort, isCollected ? 1 : 0, name_en, info_en,
             onlyRechargeShowInt});
    return db.commit();
}

bool ProgramService::deleteDbNode(int cid, int nodeid)
{
    NodeDatabase db(m_paths.nodeDbPath);
    db.begin();
    // Both id and country must match for the row to go.
    db.exec(QStringLiteral("delete from t_node where id=? and country_id=?"), {nodeid, cid});
    return db.commit();
}

bool ProgramService::isIP(const QString &text)
{
    static const QRegularExpression re(QRegularExpression::anchoredPattern(
        QStringLiteral("\\b(?:(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\.){3}"
                       "(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\b")));
    const bool ip = re.match(text).hasMatch();
    qDebug().noquote() << text << (ip ? "isIP" : "isNotIP");
    return ip;
}

QString ProgramService::stripHost(const QString &text)
{
    // Everything up to and including the first "//" is cut, then the host ends at the first ":" or
    // "/"; text without these is returned unchanged.
    const int scheme = text.indexOf(QLatin1String("//"));
    QString host = scheme >= 0 ? text.mid(scheme + 2) : text;
    const int end = host.indexOf(QRegularExpression(QStringLiteral("[:/]")));
    if (end >= 0)
        host.truncate(end);
    return host;
}
