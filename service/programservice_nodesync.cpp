#include "service/programservice.h"

#include "core/apipaths.h"
#include "net/apiservice.h"
#include "service/nodedatabase.h"
#include "service/private/nodereplies.h"

#include <QDebug>
#include <QJsonDocument>
#include <QSet>
#include <QThread>
#include <QtConcurrent>

#include <algorithm>

namespace {

constexpr int kTimestampRowId = 1;

// NOT NULL text columns take "" for a missing text.
QString text(const QString &value)
{
    return value.isNull() ? QStringLiteral("") : value;
}

// What the node database held for a changed node before the change.
struct StoredNode
{
    bool found = false;
    int countryId = 0;
    NodeAddress address; // the address it knew, when it knew one
};

// A change set as it is applied: the set itself, the address each changed
// node's hash carries, and the display level drawn for each.
struct PreparedChanges
{
    NodeChangeSet set;
    QVector<NodeAddress> addresses;
    QVector<int> levels;
    QVector<StoredNode> stored;
};

void hide(Country *country, int nodeId)
{
    if (!country)
        return;
    if (Node *node = country->findNode(nodeId))
        node->isEffected = false;
}

// The node database's part, in one change set: everything or nothing. Sets
// *stale when the file already holds a newer change set.
bool storeChanges(const QString &path, PreparedChanges &c, bool *stale)
{
    const NodeChangeSet &set = c.set;
    StringCipher cipher(StringCipher::keyFromSetting(QStringLiteral("client/nodeDbCipherKey")));
    NodeDatabase db(path);
    if (!db.begin()) {
        db.rollback();
        return false;
    }
    // Lookups and deletions by node id stay fast with many nodes.
    db.exec(QStringLiteral("create index if not exists idx_t_node_id on t_node(id)"));
    {
        QSqlQuery q = db.query();
        if (db.run(q, QStringLiteral("select timestamp from t_ts where id=?"), {kTimestampRowId}) && q.next()
            && q.value(0).toLongLong() > set.timestamp) {
            *stale = true;
            db.rollback();
            return false;
        }
    }

    // The statements run once per node are prepared once.
    QSqlQuery remove = db.query();
    QSqlQuery find = db.query();
    QSqlQuery update = db.query();
    QSqlQuery insert = db.query();
    QSqlQuery addCountry = db.query();
    if (!db.prepare(remove, QStringLiteral("delete from t_node where id=?"))
        || !db.prepare(find, QStringLiteral("select id, country_id, nums, msg from t_node where id=?"))
        || !db.prepare(update, QStringLiteral("update t_node set name=?, msg=?, ping=0, country_id=?, info=?, "
                                              "country_sort=?, sort=?, iscollected=0, name_en=?, info_en=?, nums=?, "
                                              "only_recharge_show=? where id=?"))
        || !db.prepare(insert, QStringLiteral("insert into t_node values (?,?,?,?,?,?,?,?,?,?,?,?,?)"))
        || !db.prepare(addCountry, QStringLiteral("insert or ignore into t_country values (?,?,?,?,?)"))) {
        db.rollback();
        return false;
    }

    for (const NodeChangeSet::DeletedNode &d : set.deletedNodes)
        db.runPrepared(remove, {d.id});

    QSet<int> countriesStored;
    for (int i = 0; i < set.changedNodes.size() && !db.failed(); ++i) {
        const NodeChangeSet::ChangedNode &n = set.changedNodes.at(i);
        StoredNode &before = c.stored[i];
        // A country that a node brings along is stored as well, or its
        // nodes would not load at the next start.
        if (!countriesStored.contains(n.countryId)) {
            countriesStored.insert(n.countryId);
            db.runPrepared(addCountry,
                           {n.countryId, text(n.countryZh), text(n.countryZh), n.countrySort, QStringLiteral("")});
        }
        int rowId = 0;
        int rowNums = 0;
        if (db.runPrepared(find, {n.id}) && find.next()) {
            before.found = true;
            rowId = find.value(0).toInt();
            before.countryId = find.value(1).toInt();
            rowNums = find.value(2).toInt();
            QString ip;
            quint16 port = 0;
            int grade = 0;
            if (Country::parseAddressText(cipher.decryptText(find.value(3).toString()), &ip, &port, &grade)
                && !ip.isEmpty() && port != 0) {
                before.address.ip = ip;
                before.address.port = port;
            }
        }
        find.finish();
        // A hash without a usable address leaves the address the file knew.
        const NodeAddress &address = c.addresses.at(i).isValid() ? c.addresses.at(i) : before.address;
        const QString msg =
            cipher.encryptText(QStringLiteral("%1:%2:%3").arg(address.ip).arg(address.port).arg(n.grade));
        if (before.found) {
            if (rowId != 0)
                db.runPrepared(update, {text(n.name), msg, n.countryId, n.info, n.countrySort, n.sort, n.nameEn,
                                        n.infoEn, rowNums, n.onlyRechargeShow, n.id});
        } else {
            db.runPrepared(insert, {n.id, 0, text(n.name), msg, c.levels.at(i), n.countryId, n.info, n.countrySort,
                                    n.sort, 0, n.nameEn, n.infoEn, n.onlyRechargeShow});
        }
    }
    remove.finish();
    insert.finish();
    update.finish();
    addCountry.finish();

    for (int id : set.deletedCountries)
        db.exec(QStringLiteral("delete from t_country where id=?"), {id});
    for (const NodeChangeSet::ChangedCountry &country : set.changedCountries) {
        bool exists = false;
        int rowId = 0;
        {
            QSqlQuery q = db.query();
            exists = db.run(q, QStringLiteral("select id from t_country where id=?"), {country.id}) && q.next();
            if (exists)
                rowId = q.value(0).toInt();
        }
        if (!exists)
            db.exec(QStringLiteral("insert into t_country values (?,?,?,?,?)"),
                    {country.id, text(country.country), text(country.countryZh), country.sort, country.icon});
        else if (rowId != 0)
            db.exec(QStringLiteral("update t_country set country=?, icon=?, country_zh=?, sort=? where id=?"),
                    {text(country.country), country.icon, text(country.countryZh), country.sort, country.id});
    }

    db.exec(QStringLiteral("update t_ts set timestamp=? where id=?"), {set.timestamp, kTimestampRowId});
    return db.commit();
}

// The model's part, under the model lock, in the order the file got it:
// node deletions, node changes, country deletions, new countries.
void applyToModel(ProgramService &service, const PreparedChanges &c, bool chineseNames)
{
    const NodeChangeSet &set = c.set;
    Country *recommended = service.findCountry(ProgramService::recommendedCountryId);
    for (const NodeChangeSet::DeletedNode &d : set.deletedNodes) {
        service.nodeWeights().remove(d.id);
        service.nodeCountryIds().remove(d.id);
        hide(recommended, d.id);
        hide(service.findCountry(d.countryId), d.id);
    }

    for (int i = 0; i < set.changedNodes.size(); ++i) {
        const NodeChangeSet::ChangedNode &n = set.changedNodes.at(i);
        const StoredNode &before = c.stored.at(i);
        // A node that moves is hidden where it was, in the file's view and
        // in the model's.
        if (before.found && before.countryId != n.countryId)
            hide(service.findCountry(before.countryId), n.id);
        service.moveNode(n.id, n.countryId);
        Country *country = service.findCountry(n.countryId);
        if (!country)
            country = service.getOrCreateCountry(n.countryId, n.countrySort, n.countryZh, QString());
        NodeAddress address = c.addresses.at(i);
        if (!address.isValid())
            address = before.address;
        if (!address.isValid()) {
            if (const Node *known = country->findNode(n.id)) {
                address.ip = known->ip;
                address.port = known->port;
            }
        }
        country->addOrUpdateNode(n.id, 0, chineseNames ? n.name : n.nameEn, chineseNames ? n.info : n.infoEn,
                                 address.ip, address.port, n.grade, c.levels.at(i), n.countrySort, n.sort, false,
                                 n.onlyRechargeShow, 0, 0, 0);
    }

    for (int id : set.deletedCountries)
        service.removeCountry(id);
    for (const NodeChangeSet::ChangedCountry &country : set.changedCountries) {
        if (!service.findCountry(country.id))
            service.getOrCreateCountry(country.id, country.sort, country.countryZh, country.icon);
    }
}

} // namespace

ProgramService::NodeTask ProgramService::nodeTask(quint64 sequence) const
{
    NodeTask task;
    task.generation = modelGeneration();
    task.sequence = sequence;
    task.chineseNames = m_chineseNames;
    task.lastNodeTimestamp = m_lastNodeTimestamp;
    task.userGrade = m_userInfo.grade;
    return task;
}

void ProgramService::startNodeTask(std::function<void()> work)
{
    m_nodeTasks.erase(std::remove_if(m_nodeTasks.begin(), m_nodeTasks.end(),
                                     [](const QFuture<void> &task) { return task.isFinished(); }),
                      m_nodeTasks.end());
    m_nodeTasks.append(QtConcurrent::run(std::move(work)));
}

void ProgramService::waitForNodeTasks()
{
    // A task may start another one (through the main thread), never from
    // here: the list is only touched on the main thread.
    const QList<QFuture<void>> tasks = m_nodeTasks;
    for (QFuture<void> task : tasks)
        task.waitForFinished();
    m_nodeTasks.clear();
}

void ProgramService::onMainThread(std::function<void()> work)
{
    if (m_closing.loadAcquire())
        return;
    if (QThread::currentThread() == thread())
        work();
    else
        QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
}

void ProgramService::onTimeToUpdateNode()
{
    m_nodeTimer2.stop();
    const ApiPaths &paths = ApiPaths::instance();
    const QString since = QString::number(m_lastNodeTimestamp);
    QMap<QString, QString> headers = userRequestHeaders();
    headers.insert(QStringLiteral("timestamp"), since);
    qDebug().noquote() << "get nodeModifyData" << since;
    ApiService::instance()->asyncPostJson(paths.nodeModifyNodeData, QJsonObject{{QStringLiteral("timestamp"), since}},
                                          paths.nodeModifyNodeData, headers);
}

void ProgramService::nodeModifyNodeDataConfig(QByteArray res)
{
    if (!signedIn()) {
        qDebug() << "node changes: signed out, the reply is dropped";
        return;
    }
    const NodeTask task = nodeTask(0);
    startNodeTask([this, res, task] { applyNodeChanges(res, task); });
}

void ProgramService::onNodeModifyNodeData(QByteArray res)
{
    const QJsonObject object = QJsonDocument::fromJson(res).object();
    if (object.isEmpty())
        return;
    const QByteArray envelope =
        QJsonDocument(object.value(QLatin1String("data")).toObject()).toJson(QJsonDocument::Compact);
    qDebug().noquote() << QString(36, QLatin1Char('=')) << envelope.left(300);
    // Applied on a pool thread like the HTTP reply: the window is not held
    // up by a large change set.
    nodeModifyNodeDataConfig(envelope);
}

void ProgramService::doNodeModifyNodeDataConfig(QByteArray res)
{
    applyNodeChanges(res, nodeTask(0));
}

void ProgramService::applyNodeChanges(const QByteArray &res, const NodeTask &task)
{
    // The change set is the envelope's payload also on the direct channel,
    // which hands the envelope over on its own.
    const ReplyEnvelope envelope = readReplyAs(res, false);
    qDebug().noquote() << QString(44, QLatin1Char('-')) << envelope.errorCode;

    bool advanced = false;
    qint64 timestamp = 0;
    // Only a successful reply carries a change set: an error reply's "data"
    // must not delete or replace nodes.
    if (envelope.succeeded()) {
        PreparedChanges c;
        c.set = NodeChangeSet::read(envelope.data.toObject());
        timestamp = c.set.timestamp;
        if (timestamp != task.lastNodeTimestamp && c.set.hasChanges()) {
            // The slow parts first, without any lock: the addresses.
            const int n = c.set.changedNodes.size();
            c.addresses.reserve(n);
            c.levels.reserve(n);
            for (const NodeChangeSet::ChangedNode &node : qAsConst(c.set.changedNodes)) {
                c.addresses.append(nodeAddressFromHash(node.hash));
                c.levels.append(randomInt(2, 3));
            }
            c.stored.resize(n);

            QMutexLocker sync(&m_syncLock);
            bool stale = false;
            if (!storeChanges(m_paths.nodeDbPath, c, &stale)) {
                if (stale)
                    qDebug() << "node changes: older than the stored ones, dropped";
                else
                    qWarning() << "node changes: not stored; asked for again at the next refresh";
            } else {
                QMutexLocker lock(&m_modelLock);
                if (modelGeneration() == task.generation) {
                    applyToModel(*this, c, task.chineseNames);
                    advanced = true;
                }
            }
        }
    }

    onMainThread([this, task, timestamp, advanced] {
        // signed out meanwhile: the chain ends here
        if (modelGeneration() != task.generation)
            return;
        if (advanced)
            m_lastNodeTimestamp = timestamp;
        emit updatePingValueFinished();
    });
}
