#include "service/programservice.h"

#include "core/apipaths.h"
#include "core/appsettings.h"
#include "net/apiservice.h"
#include "service/private/nodereplies.h"

#include <QDebug>

#include <algorithm>

namespace {

const QByteArray kUnavailable = QByteArrayLiteral("Unavailable");
constexpr char kGroupName[] = "recommendedNodes";
// The group: at most this many of the most-used nodes, this many up to the
// user's own grade first, and this many in all.
constexpr int kMostUsed = 2;
constexpr int kOwnGrade = 4;
constexpr int kGroupSize = 6;
constexpr int kTopGrade = 3;

int setting(const char *key, int fallback)
{
    bool ok = false;
    const int value = AppSettings::instance().integer(QString::fromLatin1(key), &ok);
    return ok && value >= 0 ? value : fallback;
}

int namedNodes(const Country *group)
{
    QList<Node *> nodes;
    group->appendNodes(nodes);
    return nodes.size();
}

// Builds the recommended group R (under the model lock).
class GroupBuilder
{
public:
    GroupBuilder(ProgramService &service, Country *group) : m_service(service), m_group(group) {}

    // The node of an id in its own country; with `withFree` clear, none for
    // the free nodes.
    Node *nodeOf(int id, bool withFree = false) const
    {
        const auto country = m_service.nodeCountryIds().constFind(id);
        if (country == m_service.nodeCountryIds().constEnd() || country.value() == ProgramService::recommendedCountryId)
            return nullptr;
        if (!withFree && country.value() == m_service.freeCountryId())
            return nullptr;
        const Country *home = m_service.findCountry(country.value());
        return home ? home->findNode(id) : nullptr;
    }

    bool holds(int id) const { return m_group->findNode(id) != nullptr; }
    int size() const { return namedNodes(m_group); }

    // A copy of the node, sorted after the ones added before.
    void add(const Node *node, int nums, int ping, int nodeLimit)
    {
        m_group->addOrUpdateNode(node->id, nums, node->name, node->info, node->ip, node->port, node->grade, ping,
                                 node->country_sort, size(), node->iscollected, node->only_recharge_show, nodeLimit,
                                 0, 0);
    }

    void addMostUsed()
    {
        const QMap<int, int> &weights = m_service.nodeWeights();
        if (weights.isEmpty())
            return;
        if (weights.size() < 3) {
            for (auto it = weights.cbegin(); it != weights.cend(); ++it) {
                if (const Node *node = nodeOf(it.key()))
                    add(node, node->nums, ProgramService::randomInt(2, 3), 0);
            }
            return;
        }
        QVector<QPair<int, int>> byWeight; // (id, weight)
        for (auto it = weights.cbegin(); it != weights.cend(); ++it)
            byWeight.append({it.key(), it.value()});
        std::stable_sort(byWeight.begin(), byWeight.end(),
                         [](const QPair<int, int> &a, const QPair<int, int> &b) { return a.second > b.second; });
        for (const QPair<int, int> &entry : qAsConst(byWeight)) {
            const Node *node = nodeOf(entry.first);
            if (!node)
                continue;
            if (size() >= kMostUsed)
                break;
            add(node, entry.second, ProgramService::randomInt(2, 3), node->node_limit);
        }
    }

    // One pass over the backend's ranking: the entries not in the group yet
    // whose node `matches`, while the group holds fewer than `limit`.
    template<typename Match>
    void addRanked(const QVector<RankedNode> &ranked, int limit, Match matches)
    {
        for (const RankedNode &entry : ranked) {
            if (holds(entry.id))
                continue;
            const Node *node = nodeOf(entry.id);
            if (!node || !matches(node))
                continue;
            if (size() >= limit)
                break;
            add(node, node->nums, entry.grade, 0);
        }
    }

private:
    ProgramService &m_service;
    Country *m_group;
};

} // namespace

void ProgramService::getRecommendNodes()
{
    // a new step of the chain: any retry of an earlier one is superseded
    m_recommendRetryTimer.stop();
    m_recommendRetries = 0;
    sendRecommendRequest();
}

void ProgramService::sendRecommendRequest()
{
    const ApiPaths &paths = ApiPaths::instance();
    ApiService::instance()->asyncPost(paths.nodeSortNode, QByteArray(), paths.nodeSortNode, userRequestHeaders());
}

void ProgramService::retryRecommendNodes()
{
    const int limit = setting("client/recommendRetries", 5);
    if (m_recommendRetries >= limit) {
        qWarning() << "recommended nodes: no answer after" << limit << "retries; the group stays as it is";
        m_recommendRetries = 0;
        emit updateNode();
        return;
    }
    const qint64 first = qMax(1, setting("client/recommendRetryFirstMs", 1000));
    const qint64 cap = qMax<qint64>(first, setting("client/recommendRetryLimitMs", 60000));
    const qint64 delay = qMin(cap, first << qMin(m_recommendRetries, 20));
    ++m_recommendRetries;
    m_recommendRetryTimer.start(int(delay));
}

void ProgramService::recommendnodeConfig(QByteArray res)
{
    qDebug().noquote() << "get recommend Nodes >>" << res.left(300);
    if (!signedIn()) {
        m_recommendRetryTimer.stop();
        return;
    }
    // The backend is busy, or did not answer before the first group came:
    // asked again after a while, a bounded number of times.
    if (res == kUnavailable || (res.isEmpty() && !m_recommendedReceived)) {
        retryRecommendNodes();
        return;
    }
    m_recommendRetryTimer.stop();
    m_recommendRetries = 0;
    if (res.isEmpty()) {
        // No answer: the list is rebuilt with the group it has.
        emit updateNode();
        return;
    }
    m_recommendedReceived = true;
    const NodeTask task = nodeTask(++m_recommendReplies);
    startNodeTask([this, res, task] { applyRecommendedNodes(res, task); });
}

void ProgramService::onGetrecommendnode(QByteArray res)
{
    recommendnodeConfig(res);
}

void ProgramService::doRecommendnodeConfig(QByteArray res)
{
    m_recommendedReceived = true;
    applyRecommendedNodes(res, nodeTask(++m_recommendReplies));
}

void ProgramService::applyRecommendedNodes(const QByteArray &res, const NodeTask &task)
{
    const ReplyEnvelope envelope = readReplyAs(res, m_directMode);
    const QVector<RankedNode> ranked =
        RankedNode::read(envelope.errorCode == 0 ? envelope.data.toArray() : QJsonArray());
    if (!ranked.isEmpty()) {
        QMutexLocker lock(&m_modelLock);
        // Dropped after the logout, and when a later reply is in already.
        if (modelGeneration() == task.generation && task.sequence > m_recommendApplied) {
            m_recommendApplied = task.sequence;
            removeCountry(recommendedCountryId);
            GroupBuilder group(*this, getOrCreateCountry(recommendedCountryId, 0, QLatin1String(kGroupName),
                                                         QString()));
            group.addMostUsed();
            const int grade = task.userGrade;
            group.addRanked(ranked, kOwnGrade, [grade](const Node *n) { return n->grade == grade; });
            group.addRanked(ranked, kGroupSize, [](const Node *n) { return n->grade == kTopGrade; });
            group.addRanked(ranked, kGroupSize, [grade](const Node *n) { return n->grade >= grade; });
            // The backend's display level goes to the nodes themselves.
            for (const RankedNode &entry : ranked) {
                if (Node *node = group.nodeOf(entry.id, true))
                    node->ping = entry.grade;
            }
        }
    }
    onMainThread([this, task] {
        if (modelGeneration() == task.generation)
            emit updateNode();
    });
}
