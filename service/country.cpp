/*
 * Keeps a country's nodes in two views over the same heap objects: the `nodes` list in arrival
 * order and the `m_byId` hash for lookup by id. Both views are filled only by addOrUpdateNode,
 * which addNodeFromDb also uses after deciphering a database row. Both are emptied together by
 * clearNodes. Nodes without a name stay stored but are hidden from findNode and appendNodes.
 */
#include "service/country.h"

#include "crypto/stringcipher.h"

#include <QStringList>

Country::Country(int id, int sort, const QString &name, const QString &icon)
    : id(id), sort(sort), name(name), icon(icon)
{
}

Country::~Country()
{
    // The country owns its nodes, so every Node pointer handed out earlier dangles once the
    // country is destroyed.
    clearNodes();
}

Node *Country::addOrUpdateNode(int id, int nums, const QString &name, const QString &info, const QString &ip,
                               quint16 port, int grade, int ping, int country_sort, int sort, bool iscollected,
                               int only_recharge_show, int node_limit, int stop_timestamp, int stop_ts)
{
    // Looked up by id alone: a node that came without a name must be updated
    // by the next refresh, not appended again.
    Node *node = m_byId.value(id);
    if (!node) {
        node = new Node;
        node->id = id;
        node->country = this;
        nodes.append(node);
        m_byId.insert(id, node);
    }
    node->nums = nums;
    node->name = name;
    node->info = info;
    node->ip = ip;
    node->port = port;
    node->grade = grade;
    node->country_sort = country_sort;
    node->sort = sort;
    node->iscollected = iscollected;
    node->only_recharge_show = only_recharge_show;
    node->node_limit = node_limit;
    node->stop_timestamp = stop_timestamp;
    node->stop_ts = stop_ts;
    // A fresh entry keeps whatever ping the Node type starts with until a non-zero ping arrives.
    if (ping != 0)
        node->ping = ping;
    // Set on every call, for new and existing nodes alike; nothing in this class clears it.
    node->isEffected = true;
    return node;
}

Node *Country::addNodeFromDb(int id, int nums, const QString &name, const QString &info, const QString &msg,
                             int ping, int country_sort, int sort, bool iscollected, int only_recharge_show,
                             int node_limit, int stop_timestamp, StringCipher &cipher)
{
    QString ip;
    quint16 port = 0;
    int grade = 0;
    // A row that does not split into three parts leaves the country untouched: no node is created
    // and no existing one is changed.
    if (!parseAddressText(cipher.decryptText(msg), &ip, &port, &grade))
        return nullptr;
    // Database rows carry no stop_ts, so a node refreshed from the database gets 0 there.
    return addOrUpdateNode(id, nums, name, info, ip, port, grade, ping, country_sort, sort, iscollected,
                           only_recharge_show, node_limit, stop_timestamp, 0);
}

void Country::clearNodes()
{
    // Deletes through the list only; the hash holds the same pointers and is cleared without a
    // second delete.
    qDeleteAll(nodes);
    nodes.clear();
    m_byId.clear();
}

Node *Country::findNode(int id) const
{
    Node *node = m_byId.value(id);
    // An id that is stored but has an empty name reads as absent, exactly like an unknown id.
    return node && !node->name.isEmpty() ? node : nullptr;
}

void Country::appendNodes(QList<Node *> &out) const
{
    for (Node *node : nodes) {
        if (!node->name.isEmpty())
            out.append(node);
    }
}

bool Country::parseAddressText(const QString &text, QString *ip, quint16 *port, int *grade)
{
    const QStringList parts = text.split(QLatin1Char(':'));
    if (parts.size() != 3)
        return false;
    bool ok = false;
    const ushort portValue = parts.at(1).toUShort(&ok);
    *ip = parts.at(0);
    *port = ok ? portValue : 0;
    const int gradeValue = parts.at(2).toInt(&ok);
    *grade = ok ? gradeValue : 0;
    return true;
}
