/*
 * Handles the nodes in use: it marks favourites, reads today's unusual-node list, reports unusual
 * nodes and node limits to the backend, and measures pings with the system ping command.
 * onAsyncUpdatePing copies each node's id and address under the model lock, then pings without
 * holding it. It stores each result and then announces the update.
 */
#include "service/programservice.h"

#include "core/apipaths.h"
#include "core/appconstants.h"
#include "net/apiservice.h"
#include "platform/commandrunner.h"
#include "platform/ipv4.h"

#include <QDate>
#include <QDebug>
#include <QFile>
#include <QRegularExpression>

#include <memory>

namespace {

// Returned when the host is no IPv4 address or no reply time is read.
constexpr int kNoAnswer = 999;
// ping ends on its own after a second; the command gets a little longer.
constexpr int kPingCommandMs = 2000;

} // namespace

bool ProgramService::nodeCollected(const QString &name, int countryId, int nodeId, bool collected)
{
    // The lock stays held while updateNodeCollected runs, so the model and the stored flag change
    // under one lock.
    QMutexLocker lock(&m_modelLock);
    if (const Country *country = findCountry(countryId)) {
        if (Node *node = country->findNode(nodeId))
            node->iscollected = collected;
    }
    return updateNodeCollected(name, countryId, nodeId, collected);
}

QList<int> ProgramService::readUnusualNodes()
{
    QFile file(m_paths.unusualNodeFile);
    // When the file cannot be opened, the content read by an earlier call is used.
    if (file.open(QIODevice::ReadOnly))
        m_unusualNodeContent = file.readAll();
    if (m_unusualNodeContent.isEmpty())
        return {};
    QByteArray bytes = m_unusualNodeContent;
    // Anything from the first zero byte on is ignored.
    const int zero = bytes.indexOf('\0');
    if (zero >= 0)
        bytes.truncate(zero);
    const QStringList parts = QString::fromUtf8(bytes).split(QLatin1Char(':'));
    // The content is a yyyy-MM-dd day, a colon, then comma-separated ids. For today, a tail of
    // "12,x,7,12" gives [12, 7], skipping the non-number and the duplicate.
    if (parts.first() != QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"))) {
        // another day's list
        m_unusualNodeContent.clear();
        QFile::remove(m_paths.unusualNodeFile);
        return {};
    }
    QList<int> ids;
    const QStringList texts = parts.value(1).split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString &text : texts) {
        bool ok = false;
        const int id = text.toInt(&ok, 10);
        if (ok && !ids.contains(id))
            ids.append(id);
    }
    return ids;
}

void ProgramService::reportUnusualNodes(const QString &nodeIds)
{
    const QJsonObject body{{QStringLiteral("brand_id"), m_userInfo.accountValue},
                           {QStringLiteral("node_id"), nodeIds}};
    ApiService::instance()->postJson(ApiPaths::instance().nodeUnusual, body, userRequestHeaders());
}

void ProgramService::notifyNodeLimit(int nodeId)
{
    const ApiPaths &paths = ApiPaths::instance();
    ApiService::instance()->asyncPostJson(paths.nodeNotifyNodeLimit, QJsonObject{{QStringLiteral("node_id"), nodeId}},
                                          paths.nodeNotifyNodeLimit, userRequestHeaders());
}

int ProgramService::pingHost(const QString &host)
{
    // Anything but an IPv4 address gets kNoAnswer without running a command.
    if (!Ipv4::parse(host, nullptr))
        return kNoAnswer;
    std::unique_ptr<ProcessRunner> ownRunner;
    CommandRunner *runner = m_system.commandRunner;
    // Without a configured runner, a ProcessRunner is made for this call and freed on return.
    if (!runner) {
        ownRunner = std::make_unique<ProcessRunner>();
        runner = ownRunner.get();
    }
    // Four echoes 0.2 s apart, one second in all; the C locale keeps the
    // "time=" field as it is matched here.
    const CommandResult result =
        runner->run(QStringLiteral("env"),
                    {QStringLiteral("LC_ALL=C"), QStringLiteral("ping"), QStringLiteral("-n"), QStringLiteral("-c"),
                     QStringLiteral("4"), QStringLiteral("-i"), QStringLiteral("0.2"), QStringLiteral("-w"),
                     QStringLiteral("1"), QStringLiteral("--"), host},
                    kPingCommandMs);
    static const QRegularExpression timeField(QStringLiteral("time=(\\d+)"));
    // The lowest echo time wins, and only whole milliseconds are read: "time=28.4", 31 and 40 give
    // 28. Times of 999 or more, or no replies, give 999.
    int best = kNoAnswer;
    QRegularExpressionMatchIterator it = timeField.globalMatch(QString::fromLocal8Bit(result.standardOutput));
    while (it.hasNext()) {
        bool ok = false;
        const int ms = it.next().captured(1).toInt(&ok);
        if (ok && ms < best)
            best = ms;
    }
    return best;
}

void ProgramService::onAsyncUpdatePing()
{
    QVector<QPair<int, QString>> targets;
    bool any = false;
    {
        QMutexLocker lock(&m_modelLock);
        any = !m_countries.isEmpty();
        for (const Country *country : qAsConst(m_countries)) {
            QList<Node *> nodes;
            country->appendNodes(nodes);
            for (const Node *node : qAsConst(nodes))
                targets.append({node->id, node->ip});
        }
    }
    // With no countries nothing is pinged or announced, but the runtime database is still closed.
    if (any) {
        for (const QPair<int, QString> &target : qAsConst(targets))
            updateNodePing(target.first, pingHost(target.second));
        emit updatePingValueFinished();
    }
    closeRuntimeDatabase();
}
