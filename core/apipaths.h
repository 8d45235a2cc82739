/*
 * Holds each backend path as a const QString field with a default initializer. Callers reach the
 * table through instance(), and because every field is const, that table never changes after
 * construction. all() lists the fields in declaration order. The strings are the exact text used
 * to name a request's path and to match a reply, so changing a literal changes both the request
 * and the matching.
 */
#pragma once

#include <QString>
#include <QStringList>

// The backend's URL paths, one field each, in a fixed order. Requests name
// their path through this table and reply dispatch compares against it.
struct ApiPaths
{
    const QString baseConfig = QStringLiteral("/api/baseConfig");
    const QString login = QStringLiteral("/api/login");
    const QString registerUser = QStringLiteral("/api/register");
    const QString equipmentInfo = QStringLiteral("/api/equipment/info");
    const QString nav = QStringLiteral("/api/nav");
    const QString userGetUserInfo = QStringLiteral("/api/user/getUserInfo");
    // The "/hash2" suffix is part of the path itself; it is sent and compared as written.
    const QString nodeModifyNodeData = QStringLiteral("/api/node/modifyNodeData/hash2");
    const QString nodeDynamicNodeData = QStringLiteral("/api/node/dynamicNodeData/hash2");
    const QString nodeGetHash = QStringLiteral("/api/node/getHash");
    const QString nodeSortNode = QStringLiteral("/api/node/sortNode");
    // "/api/ad" is a prefix of "/api/ads" and "/api/adLink", so only matching by equality tells
    // them apart.
    const QString ads = QStringLiteral("/api/ads");
    const QString tos = QStringLiteral("/api/tos");
    const QString activityCard = QStringLiteral("/api/activity/card");
    const QString passwordReset = QStringLiteral("/api/password/reset");
    const QString passwordForget = QStringLiteral("/api/password/forget");
    const QString shopBuyOne = QStringLiteral("/api/shop/buyOne");
    const QString shopBuyTwo = QStringLiteral("/api/shop/buyTwo");
    const QString codePayClient = QStringLiteral("/api/code/pay_client");
    const QString userHeadImage = QStringLiteral("/api/user/headImage");
    const QString codePayStatus = QStringLiteral("/api/code/pay_status");
    const QString shopGetShopV2 = QStringLiteral("/api/shop/getShopV2");
    const QString inviteInviteInfo = QStringLiteral("/api/invite/inviteInfo");
    const QString faq = QStringLiteral("/api/faq");
    const QString ticketCreate = QStringLiteral("/api/ticket/create");
    // This path is a prefix of ticketCreate, ticketFind and ticketPost; prefix matching would take
    // them for this one.
    const QString ticket = QStringLiteral("/api/ticket");
    const QString ticketFind = QStringLiteral("/api/ticket/find");
    const QString ticketPost = QStringLiteral("/api/ticket/post");
    // This one is a template: %1 must be filled, for example with QString::arg, before it forms a
    // path. The filled text no longer equals the field, and unlike the rest it lies outside /api/.
    const QString pcUserShop = QStringLiteral("/pc/user/shop?token=%1");
    // This is a different path from codePay; the two are not interchangeable.
    const QString codePay111 = QStringLiteral("/api/code/pay111");
    const QString codeCodepost = QStringLiteral("/api/code/codepost");
    const QString logout = QStringLiteral("/api/logout");
    const QString ipRecordV6 = QStringLiteral("/api/ip/recordV6");
    const QString adLink = QStringLiteral("/api/adLink");
    const QString announcement = QStringLiteral("/api/announcement");
    const QString announcementGetTS = QStringLiteral("/api/announcement/getTS");
    const QString ad = QStringLiteral("/api/ad");
    const QString couponHave = QStringLiteral("/api/coupon/have");
    const QString couponList = QStringLiteral("/api/coupon/list");
    const QString discountGenerateCode = QStringLiteral("/api/discount/generateCode");
    const QString discountUseCode = QStringLiteral("/api/discount/useCode");
    const QString codePay = QStringLiteral("/api/code/pay");
    const QString couponCheck = QStringLiteral("/api/coupon/check");
    const QString nodeUnusual = QStringLiteral("/api/node/unusual");
    const QString nodeNotifyNodeLimit = QStringLiteral("/api/node/notifyNodeLimit");

    // The single table, built on first use (thread-safe).
    static const ApiPaths &instance();

    // Every path in declaration order.
    QStringList all() const;
};
