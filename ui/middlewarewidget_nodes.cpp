/*
 * Keeps the window's node list in step with the service's model of countries and nodes, and passes
 * node actions on to the service. setUpNodes wires the service's update and node-hash signals and
 * routes the three node refresh replies to the service core. buildNodeList copies the model under
 * its lock and hands the copy to NodeList::build. It runs either on the caller's thread through
 * reAllnode or on a pool thread started by startNodeListTask, and waitForNodeListTasks waits for
 * the pool builds. A node-hash request records its node in m_hashNodeId, so only the answer for
 * that node is passed on.
 */
#include "ui/middlewarewidget.h"

#include "core/apipaths.h"
#include "service/nodedatabase.h"
#include "service/programservice.h"
#include "ui/private/nodelist.h"

#include <QMutexLocker>
#include <QtConcurrent>
#include <QtDebug>

void MiddlewareWidget::setUpNodes()
{
    ProgramService *service = ProgramService::instance();
    // Every model update rebuilds the list with the current account values and failed ids.
    connect(service, &ProgramService::updateNode, this, &MiddlewareWidget::reAllnode);
    connect(service, &ProgramService::nodeHashFinished, this,
            [this](int nodeId, int, const QString &ip, int port) {
                // An answer for a node the window has moved on from is not
                // handed to it.
                if (nodeId != m_hashNodeId)
                    return;
                emit reNodeHash(ip, port);
                // A fresh list follows, built from the model as it stands after the answer.
                reAllnode();
            });

    // The node refresh: each reply goes to its step in the service core.
    const ApiPaths &paths = ApiPaths::instance();
    // These handlers hand over the raw body; the parsed value is not used.
    addReplyHandler(paths.nodeDynamicNodeData, [](const QByteArray &body, const QJsonValue &) {
        ProgramService::instance()->dynamicNodeDataConfig(body);
    });
    addReplyHandler(paths.nodeSortNode, [](const QByteArray &body, const QJsonValue &) {
        ProgramService::instance()->recommendnodeConfig(body);
    });
    addReplyHandler(paths.nodeModifyNodeData, [](const QByteArray &body, const QJsonValue &) {
        ProgramService::instance()->nodeModifyNodeDataConfig(body);
    });
}

void MiddlewareWidget::wireNodes()
{
    QObject *root = m_root;
    link(root, SIGNAL(getNodeHash(QVariant,QVariant,QVariant)), this, SLOT(getNodeHash(QVariant,QVariant,QVariant)));
    link(root, SIGNAL(sendNodelimit(QVariant)), this, SLOT(sendNodelimit(QVariant)));
    link(root, SIGNAL(sentCollected(QVariant,QVariant,QVariant,QVariant)), this,
         SLOT(nodeCollected(QVariant,QVariant,QVariant,QVariant)));
    link(root, SIGNAL(getNode()), this, SLOT(reAllnode()));
    link(root, SIGNAL(getFreeNode()), this, SLOT(getFreeNode()));
    link(root, SIGNAL(delLocalDb()), this, SLOT(delLocalDb()));
}

void MiddlewareWidget::delLocalDb()
{
    // A file that was not there emits nothing; 1 reports a removal and 0 a removal that failed.
    switch (NodeDatabase::removeFile(ProgramService::instance()->paths().nodeDbPath)) {
    case NodeDatabase::Removal::Missing:
        break;
    case NodeDatabase::Removal::Removed:
        emit dellocalFinished(1);
        break;
    case NodeDatabase::Removal::Failed:
        emit dellocalFinished(0);
        break;
    }
}

void MiddlewareWidget::reAllnode()
{
    const ProgramService *service = ProgramService::instance();
    // Builds on the caller's thread with the account values read now and the ids in m_failedIds as
    // they stand.
    buildNodeList(service->freeStopTime(), service->freeLimitHour(), service->userInfo().grade,
                  service->userInfo().recharge, m_failedIds);
}

void MiddlewareWidget::startNodeListTask()
{
    // The account values are copied here, on the main thread that writes them.
    const ProgramService *service = ProgramService::instance();
    const qint64 stopTime = service->freeStopTime();
    const qint64 limitHours = service->freeLimitHour();
    const int grade = service->userInfo().grade;
    const int recharge = service->userInfo().recharge;
    const QList<int> failed = m_failedIds;
    // Finished futures are dropped first, so the list holds only builds that may still be running
    // and does not grow with every call.
    for (int i = m_nodeListTasks.size() - 1; i >= 0; --i) {
        if (m_nodeListTasks.at(i).isFinished())
            m_nodeListTasks.removeAt(i);
    }
    // Everything except the service model is captured by value; the task reads the model under its
    // lock.
    m_nodeListTasks << QtConcurrent::run([this, stopTime, limitHours, grade, recharge, failed] {
        buildNodeList(stopTime, limitHours, grade, recharge, failed);
    });
}

void MiddlewareWidget::waitForNodeListTasks()
{
    // Blocks until every build started by startNodeListTask has ended; those builds call
    // buildNodeList on this object and emit its signal.
    for (QFuture<void> &task : m_nodeListTasks)
        task.waitForFinished();
    m_nodeListTasks.clear();
}

// Any thread: the model is read under its lock, and the window gets the
// result queued when this runs on a pool thread.
void MiddlewareWidget::buildNodeList(qint64 stopTime, qint64 limitHours, int userGrade, int userRecharge,
                                     const QList<int> &failedIds)
{
    ProgramService *service = ProgramService::instance();
    NodeList::Input input;
    input.freeCountryId = service->freeCountryId();
    input.stopTime = stopTime;
    input.limitHours = limitHours;
    input.userGrade = userGrade;
    input.userRecharge = userRecharge;
    input.failedIds = failedIds;
    {
        // Only the copy is made under the lock; NodeList::build works on the copy after the lock
        // is released, so the model is held no longer than copying takes.
        QMutexLocker lock(&service->modelLock());
        for (const Country *c : service->countries()) {
            NodeList::Country country;
            country.id = c->id;
            country.sort = c->sort;
            country.name = c->name;
            QList<Node *> nodes;
            c->appendNodes(nodes);
            for (const Node *n : qAsConst(nodes)) {
                NodeList::Node node;
                node.id = n->id;
                // A node's country id is the country it was listed under, not a value read from
                // the node.
                node.countryId = c->id;
                node.name = n->name;
                node.info = n->info;
                node.ip = n->ip;
                node.port = n->port;
                node.grade = n->grade;
                node.ping = n->ping;
                node.iscollected = n->iscollected;
                node.isEffected = n->isEffected;
                node.nodeLimit = n->node_limit;
                node.stopTimestamp = n->stop_timestamp;
                node.stopTs = n->stop_ts;
                node.onlyRechargeShow = n->only_recharge_show;
                country.nodes.append(node);
            }
            input.countries.append(country);
        }
    }
    qDebug() << " freeCountryId " << input.freeCountryId;
    const NodeList::Output list = NodeList::build(input);
    emit sendNode(list.nodes, list.groups, list.stopTime, list.limitFlag);
}

void MiddlewareWidget::getNodeHash(QVariant nodeid, QVariant nodeParentid, QVariant nodeGrade)
{
    // The ids are stored before the check, so a zero id also replaces the node that
    // nodeHashFinished answers are matched against.
    m_hashNodeId = nodeid.toInt();
    m_hashCountryId = nodeParentid.toInt();
    m_hashGrade = nodeGrade.toInt();
    // No node to ask for: the window hears why, and nothing is sent whose
    // answer could find no node.
    if (m_hashNodeId == 0 || m_hashCountryId == 0) {
        emit errorMsgTip(1);
        return;
    }
    ProgramService::instance()->getNodeHash(m_hashNodeId, m_hashCountryId, m_hashGrade);
}

void MiddlewareWidget::nodeCollected(QVariant cname, QVariant c_id, QVariant node_id, QVariant iscollected)
{
    ProgramService::instance()->nodeCollected(cname.toString(), c_id.toInt(), node_id.toInt(), iscollected.toBool());
}

void MiddlewareWidget::unusualNodeid()
{
    // The gathered ids are handed over and cleared together, so each one goes out in a single
    // call.
    ProgramService::instance()->reportUnusualNodes(m_unreportedIds);
    m_unreportedIds.clear();
}

void MiddlewareWidget::sendNodelimit(QVariant nodeid)
{
    ProgramService::instance()->notifyNodeLimit(nodeid.toInt());
}

void MiddlewareWidget::getFreeNode()
{
    ProgramService::instance()->getDynamicNodeData();
}
