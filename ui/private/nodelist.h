#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QVector>

// The node list as the window takes it (sendNode / received): which nodes a
// user sees and in which order, built from a copy of the node model. Pure
// functions, so that the list is the same whichever thread builds it.
namespace NodeList {

struct Node
{
    int id = 0;
    int countryId = 0;
    QString name;
    QString info;
    QString ip;
    int port = 0;
    int grade = 0;
    int ping = 0;
    bool iscollected = false;
    bool isEffected = false;
    int nodeLimit = 0;
    int stopTimestamp = 0;
    int stopTs = 0;
    int onlyRechargeShow = 0;
};

struct Country
{
    int id = 0;
    int sort = 0;
    QString name;
    QVector<Node> nodes; // the named nodes, in model order
};

struct Input
{
    QVector<Country> countries; // in model order
    int freeCountryId = 1001;
    qint64 stopTime = 0;   // seconds since the epoch; 0: none
    qint64 limitHours = 0; // hours of use when there is no stop time
    int userGrade = 0;
    int userRecharge = 0;
    QList<int> failedIds; // nodes whose probe failed in this run
};

struct Output
{
    QString nodes;      // compact JSON: group name -> array of node objects
    QStringList groups; // group names in display order
    QString stopTime;   // "yyyy-MM-dd hh:mm:ss", or the limit hours
    QString limitFlag;  // "0" stop time, "1" limit hours, "2" neither
};

// Whether node a comes before node b for a user of that grade.
bool before(const Node &a, const Node &b, int userGrade);
// Whether a user with that recharge value sees the node.
bool visible(const Node &node, int userRecharge);
// Countries that share a name form one group, in the place of the first
// one (by sort), with the nodes of all of them.
Output build(const Input &input);

} // namespace NodeList
