/*
 * Supplies the one shared ApiPaths table and its list of paths. instance() returns a
 * function-local static that is built on the first call, and all() copies all 44 fields into a
 * list.
 */
#include "core/apipaths.h"

const ApiPaths &ApiPaths::instance()
{
    static const ApiPaths paths;
    return paths;
}

QStringList ApiPaths::all() const
{
    // This list repeats the field order by hand, so a new field in the header also has to be added
    // here, or all() leaves it out.
    return {
        baseConfig,
        login,
        registerUser,
        equipmentInfo,
        nav,
        userGetUserInfo,
        nodeModifyNodeData,
        nodeDynamicNodeData,
        nodeGetHash,
        nodeSortNode,
        ads,
        tos,
        activityCard,
        passwordReset,
        passwordForget,
        shopBuyOne,
        shopBuyTwo,
        codePayClient,
        userHeadImage,
        codePayStatus,
        shopGetShopV2,
        inviteInviteInfo,
        faq,
        ticketCreate,
        ticket,
        ticketFind,
        ticketPost,
        pcUserShop,
        codePay111,
        codeCodepost,
        logout,
        ipRecordV6,
        adLink,
        announcement,
        announcementGetTS,
        ad,
        couponHave,
        couponList,
        discountGenerateCode,
        discountUseCode,
        codePay,
        couponCheck,
        nodeUnusual,
        nodeNotifyNodeLimit
    };
}
