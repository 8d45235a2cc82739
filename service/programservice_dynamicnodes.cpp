/*
 * Fetches the free nodes' dynamic list and per-node addresses from the backend and merges them
 * into the shared country model. Each dynamic-data reply gets a sequence number and the model
 * generation in a NodeTask. It is parsed off the main thread and written under m_modelLock only if
 * the model was not rebuilt and no later reply was applied; the timing fields and the recommend
 * signal then follow on the main thread. Node hashes are Base64 text holding AES-128-CBC data,
 * decrypted with the service's key and IV into a NodeAddress. getNodeHash posts from a pool
 * thread, and nodeHashConfig runs on the main thread only while the session generation is
 * unchanged.
 */
#include "service/programservice.h"

#include "core/apipaths.h"
#include "crypto/aescipher.h"
#include "net/apiservice.h"
#include "service/private/nodereplies.h"

#include <QDebug>
#include <QJsonDocument>

// Text that decodes to no bytes returns an empty array without calling the cipher; otherwise the
// result is whatever the cipher yields.
QByteArray ProgramService::decryptNodeHash(const QString &hash) const
{
    const QByteArray sealed = QByteArray::fromBase64(hash.toLatin1());
    if (sealed.isEmpty())
        return QByteArray();
    AesCipher aes(AesCipher::Aes128, AesCipher::CBC, AesCipher::PKCS7);
    return aes.decrypt(sealed, m_nodeHashKey, m_nodeHashIv);
}

// An empty hash gives a default NodeAddress without decrypting; callers test isValid() on the
// result.
NodeAddress ProgramService::nodeAddressFromHash(const QString &hash) const
{
    if (hash.isEmpty())
        return NodeAddress();
    return NodeAddress::fromPlaintext(decryptNodeHash(hash));
}

// The path is also passed as the request's tag; the reply is not handled here.
void ProgramService::getDynamicNodeData()
{
    const ApiPaths &paths = ApiPaths::instance();
    ApiService::instance()->asyncPost(paths.nodeDynamicNodeData, QByteArray(), paths.nodeDynamicNodeData,
                                      userRequestHeaders());
}

// A reply that arrives signed out is dropped before it takes a sequence number; the pre-increment
// gives the first reply 1, and parsing moves to a pool task.
void ProgramService::dynamicNodeDataConfig(QByteArray res)
{
    if (!signedIn()) {
        qDebug() << "dynamic node data: signed out, the reply is dropped";
        return;
    }
    const NodeTask task = nodeTask(++m_dynamicReplies);
    startNodeTask([this, res, task] { applyDynamicNodeData(res, task); });
}

void ProgramService::onDynamicNodeData(QByteArray res)
{
    dynamicNodeDataConfig(res);
}

// Runs on the caller's thread without the signed-in check, but still takes a sequence number, so
// an older pool task finishing later is discarded.
void ProgramService::dodynamicNodeDataConfig(QByteArray res)
{
    applyDynamicNodeData(res, nodeTask(++m_dynamicReplies));
}

void ProgramService::applyDynamicNodeData(const QByteArray &res, const NodeTask &task)
{
    // Called for its side effect as well: a logout-forcing code emits forceLogout at most once.
    const ReplyEnvelope envelope = readReplyAs(res, m_directMode);
    QJsonObject object = QJsonDocument::fromJson(res).object();
    if (m_directMode)
        object = object.value(QLatin1String("data")).toObject();
    // Only an explicit "errorCode": null counts; a missing key reads as undefined, not null.
    const bool nullCode = object.value(QLatin1String("errorCode")).isNull();
    if (envelope.forcesLogout())
        qDebug().noquote() << "dydomain" << res.left(300);
    const QJsonObject data = envelope.data.toObject();
    const bool usable = envelope.readable && !object.isEmpty() && !nullCode && envelope.errorCode == 0
        && !data.isEmpty();

    bool applied = false;
    DynamicNodeData dynamic;
    if (usable) {
        dynamic = DynamicNodeData::read(data);
        QVector<NodeAddress> addresses;
        QVector<int> levels;
        // Decryption and the random display levels are done before taking m_modelLock; both
        // vectors stay index-aligned with freeNodes.
        for (const DynamicNodeData::FreeNode &n : qAsConst(dynamic.freeNodes)) {
            addresses.append(nodeAddressFromHash(n.hash));
            levels.append(randomInt(2, 3));
        }

        QMutexLocker lock(&m_modelLock);
        // Dropped after the logout, and when a later reply is in already.
        if (modelGeneration() == task.generation && task.sequence > m_dynamicApplied) {
            m_dynamicApplied = task.sequence;
            applied = true;
            // The free nodes the new list does not hold stay, not valid.
            if (Country *free = findCountry(m_freeCountryId)) {
                qDebug() << "NOT NULL PTR";
                QList<Node *> nodes;
                free->appendNodes(nodes);
                for (Node *node : qAsConst(nodes))
                    node->isEffected = false;
            } else {
                qDebug() << "NULL PTR";
            }
            for (int i = 0; i < dynamic.freeNodes.size(); ++i) {
                const DynamicNodeData::FreeNode &n = dynamic.freeNodes.at(i);
                Country *free = freeCountry();
                NodeAddress address = addresses.at(i);
                // A hash that gives no valid address keeps the ip and port the free country
                // already holds for that id, so a bad hash does not blank a known node.
                if (!address.isValid()) {
                    if (const Node *known = free->findNode(n.id)) {
                        address.ip = known->ip;
                        address.port = known->port;
                    }
                }
                // The language comes from the task, as captured when the task was made.
                free->addOrUpdateNode(n.id, 0, task.chineseNames ? n.name : n.nameEn,
                                      task.chineseNames ? n.info : n.infoEn, address.ip, address.port, n.grade,
                                      levels.at(i), n.countrySort, n.sort, false, n.onlyRechargeShow, n.nodeLimit,
                                      n.stopTimestamp, n.stopTs);
            }
        }
    }

    // The generation is checked again because a logout may come between the pool task and this
    // call; toGetRecommendNodes is emitted even for an unusable or stale reply.
    onMainThread([this, task, applied, dynamic] {
        if (modelGeneration() != task.generation)
            return;
        if (applied) {
            m_freeStopTime = dynamic.stopTime;
            // The limit hour is taken only when there is no stop time.
            if (dynamic.stopTime == 0)
                m_freeLimitHour = dynamic.limitHour;
            // An empty list keeps the previous crowded classes.
            if (!dynamic.crowdedNodeClasses.isEmpty()) {
                m_crowdedNodeClasses = dynamic.crowdedNodeClasses;
                qDebug() << "free" << m_crowdedNodeClasses;
            }
        }
        emit toGetRecommendNodes();
    });
}

void ProgramService::getNodeHash(int nodeId, int countryId, int grade)
{
    const QJsonObject body{{QStringLiteral("node_id"), nodeId},
                           {QStringLiteral("is_free"), countryId == m_freeCountryId ? 1 : 0}};
    const QMap<QString, QString> headers = userRequestHeaders();
    // Captured before the pool task starts; a logout or new login bumps m_sessionGeneration, so a
    // late reply is dropped.
    const quint64 session = m_sessionGeneration;
    // The request waits on a pool thread, so that its reply is known to be
    // this node's whatever else was asked for meanwhile.
    startNodeTask([this, body, headers, session, nodeId, countryId, grade] {
        // Blocking call, acceptable only because it runs on a pool thread.
        const QByteArray reply = ApiService::instance()->postJson(ApiPaths::instance().nodeGetHash, body, headers);
        onMainThread([this, reply, session, nodeId, countryId, grade] {
            if (session == m_sessionGeneration)
                nodeHashConfig(nodeId, countryId, grade, reply);
        });
    });
}

// The address is returned, and nodeHashFinished emitted, whether or not it is valid.
NodeAddress ProgramService::nodeHashConfig(int nodeId, int countryId, int grade, const QByteArray &res)
{
    // parseResponseData gives Null on a nonzero error code, so the hash reads as empty and the
    // address stays default.
    const QString hash = parseResponseData(res).toObject().value(QLatin1String("hash")).toString();
    const NodeAddress address = nodeAddressFromHash(hash);
    // The address itself is not written to the log.
    qDebug().noquote() << "nodehash" << nodeId << (address.isValid() ? "usable" : "no usable address");
    if (address.isValid()) {
        QMutexLocker lock(&m_modelLock);
        // Free nodes never go into the node database.
        if (countryId != m_freeCountryId)
            saveNodeAddress(nodeId, address.ip, address.port, grade);
        // Every copy of the node: where it was picked and, unless it is a
        // free node, its own country and the recommended group.
        QList<int> places{countryId};
        // Example: a node picked in country 3 whose home in m_nodeCountryIds is 5 updates
        // countries 3, 5 and the recommended group; an unknown home falls back to 3.
        if (countryId != m_freeCountryId)
            places << m_nodeCountryIds.value(nodeId, countryId) << recommendedCountryId;
        for (int place : places) {
            const Country *country = findCountry(place);
            // The country may be absent or may not hold the node; such places are skipped.
            if (Node *node = country ? country->findNode(nodeId) : nullptr) {
                node->ip = address.ip;
                node->port = address.port;
            }
        }
    }
    emit nodeHashFinished(nodeId, countryId, address.ip, int(address.port));
    return address;
}
