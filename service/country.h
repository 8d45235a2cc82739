#pragma once

#include "service/node.h"

#include <QHash>
#include <QList>
#include <QMetaType>
#include <QString>

class StringCipher;

// A group of nodes as the node list shows it: a country, or one of the two
// pseudo-countries (free nodes, recommended nodes). It owns its nodes and
// holds each node id once.
//
// Not thread-safe: every access happens under the service core's model lock.
class Country
{
public:
    Country(int id, int sort, const QString &name, const QString &icon);
    ~Country();
    Q_DISABLE_COPY(Country)

    // Creates the node of that id, or updates the one the country holds
    // (also when its name is empty), with every value given; a ping of 0
    // keeps the previous display level. The node counts as valid afterwards.
    Node *addOrUpdateNode(int id, int nums, const QString &name, const QString &info, const QString &ip,
                          quint16 port, int grade, int ping, int country_sort, int sort, bool iscollected,
                          int only_recharge_show, int node_limit, int stop_timestamp, int stop_ts);
    // The same from a node-database row, whose address, port and grade are
    // still enciphered in `msg` ("ip:port:grade" under `cipher`). A row whose
    // text does not have those three parts changes nothing (null).
    Node *addNodeFromDb(int id, int nums, const QString &name, const QString &info, const QString &msg, int ping,
                        int country_sort, int sort, bool iscollected, int only_recharge_show, int node_limit,
                        int stop_timestamp, StringCipher &cipher);
    void clearNodes();
    // The node of that id when it has a name; null otherwise.
    Node *findNode(int id) const;
    // Appends the nodes that have a name, in list order.
    void appendNodes(QList<Node *> &out) const;

    // "ip:port:grade": exactly three parts; a port or grade that is not a
    // number reads as 0. False when the text has another number of parts.
    static bool parseAddressText(const QString &text, QString *ip, quint16 *port, int *grade);

    int id;
    int sort;
    QString name;
    QString icon;
    // In insertion order. Change it through the operations above only.
    QList<Node *> nodes;

private:
    QHash<int, Node *> m_byId;
};

Q_DECLARE_METATYPE(Country *)
