#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVector>

// The payloads of the backend's node replies, read into plain records
// without touching the model or the node database. Missing keys read as 0 or
// an empty text, a missing array as empty. Node addresses stay in their
// encrypted form ("hash"); the service core opens them with its key.

// One change set of the node synchronisation.
struct NodeChangeSet
{
    struct DeletedNode
    {
        int id = 0;
        int countryId = 0;
    };
    struct ChangedNode
    {
        int id = 0;
        int countryId = 0;
        QString name;
        QString info;
        QString nameEn;
        QString infoEn;
        QString hash;
        int grade = 0; // "node_class"
        QString countryZh;
        int countrySort = 0;
        int sort = 0;
        int onlyRechargeShow = 0;
    };
    struct ChangedCountry
    {
        int id = 0;
        QString country;
        QString countryZh;
        int sort = 0;
        QString icon; // "country_img"
    };

    // The server time of the change set, in seconds; 0 when the reply has
    // none.
    qint64 timestamp = 0;
    QVector<DeletedNode> deletedNodes;
    QVector<ChangedNode> changedNodes;
    QVector<int> deletedCountries;
    QVector<ChangedCountry> changedCountries;

    bool hasChanges() const
    {
        return !deletedNodes.isEmpty() || !changedNodes.isEmpty() || !deletedCountries.isEmpty()
            || !changedCountries.isEmpty();
    }

    // The "data" object of a node-change reply.
    static NodeChangeSet read(const QJsonObject &data);
};

// The dynamic node data: the free nodes and the limits of the free service.
struct DynamicNodeData
{
    struct FreeNode
    {
        int id = 0;
        QString name;
        QString info;
        QString nameEn;
        QString infoEn;
        QString hash;
        int grade = 0;
        int countrySort = 0;
        int sort = 0;
        int onlyRechargeShow = 0;
        int nodeLimit = 0;
        int stopTimestamp = 0;
        int stopTs = 0;
    };

    QVector<FreeNode> freeNodes;
    qint64 stopTime = 0;
    // "crowd_node_class" split at ","; empty when the reply gives none
    QStringList crowdedNodeClasses;
    // "limit_hour"; read only when the stop time is 0
    qint64 limitHour = 0;

    // The "data" object of a dynamic-node-data reply.
    static DynamicNodeData read(const QJsonObject &data);
};

// One entry of the recommended-node reply: a node and the display level the
// backend gives it, in the backend's order of preference.
struct RankedNode
{
    int id = 0;
    int grade = 0;

    static QVector<RankedNode> read(const QJsonArray &data);
};
