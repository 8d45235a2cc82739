#pragma once

#include <QString>
#include <QtGlobal>

class Country;

// One node (a proxy server the user can connect to), owned by its country.
// Created only by Country; a new node starts empty, zero and false.
struct Node
{
    int id = 0;
    int nums = 0;           // weight: how often the user used the node
    int node_limit = 0;     // free nodes: limit value
    int stop_timestamp = 0; // free nodes: stop time, seconds since the epoch
    int stop_ts = 0;        // free nodes: second stop value
    QString name;
    QString info;
    int grade = 0;          // membership grade: 1 VIP, 2 SVIP, 3 SSVIP
    QString ip;             // IPv4 text or host name
    quint16 port = 0;
    int ping = 0;           // display level shown in the node list, not a time
    int only_recharge_show = 0;
    int country_sort = 0;
    bool iscollected = false; // the user's favourite
    bool isEffected = false;  // currently valid
    int sort = 0;
    Country *country = nullptr; // the owner
};
