#include "service/programservice.h"

#include "core/appconstants.h"
#include "core/appsettings.h"
#include "core/processfunctions.h"
#include "net/networktool.h"
#include "platform/commandrunner.h"
#include "platform/iproute.h"
#include "platform/ipv4.h"
#include "platform/netadapters.h"
#include "service/globalmode.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <memory>

// A global mode that ended without tearing down (a crash, a power cut)
// leaves its routes into the bridge's device behind. The global mode of this
// platform records every change in a journal, which the next start undoes.
// A default route left pointing into the bridge (a client of the original
// platform replaced it) is also repaired: each normal start saves the
// physical gateway in network.config; a start that finds the default route
// going into the bridge puts it back through the saved gateway.

namespace {

const QString kGatewayPrefix = QStringLiteral("defaultGw:");

int commandTimeoutMs()
{
    const int ms = AppSettings::instance().integer(QStringLiteral("systemTools/commandTimeoutMs"));
    return ms > 0 ? ms : 5000;
}

// Whether the default route in use (the lowest metric) goes into the bridge:
// through its address, or out of a TUN/TAP device. False when there is none
// or the table cannot be read.
bool defaultRouteThroughBridge(CommandRunner &runner, const QString &sysfsRoot)
{
    QVector<RouteEntry> routes;
    if (!IpRoute(runner, commandTimeoutMs()).routes(&routes))
        return false;
    const RouteEntry *current = nullptr;
    for (const RouteEntry &r : routes) {
        if (r.isDefault() && (!current || r.metric < current->metric))
            current = &r;
    }
    if (!current)
        return false;
    quint32 bridge = 0;
    Ipv4::parse(NetworkTool::bridgeAddress, &bridge);
    if (current->hasGateway && current->gateway == bridge)
        return true;
    for (const NetAdapter &a : NetAdapters(sysfsRoot).list()) {
        if (a.name == current->device && !a.kind.isEmpty())
            return true;
    }
    return false;
}

// The gateway saved in network.config: "defaultGw:" and an IPv4 address
// that is not the bridge's; empty for anything else.
QString savedGateway(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    const QString text = QString::fromLatin1(file.read(256)).trimmed();
    if (!text.startsWith(kGatewayPrefix))
        return QString();
    const QString gateway = text.mid(text.lastIndexOf(QLatin1Char(':')) + 1);
    quint32 address = 0;
    if (!Ipv4::parse(gateway, &address) || address == 0 || gateway == NetworkTool::bridgeAddress)
        return QString();
    return gateway;
}

} // namespace

void ProgramService::checkDefaultRoute()
{
    // What a global mode of this platform changed, recorded as it went: a
    // client that ended without tearing down left the list.
    GlobalMode::System system;
    system.runner = m_system.commandRunner;
    system.sysfsRoot = m_system.sysfsRoot;
    GlobalMode::repairLeftovers(m_paths.globalModeJournalFile, system);

    std::unique_ptr<ProcessRunner> ownRunner;
    CommandRunner *runner = m_system.commandRunner;
    if (!runner) {
        ownRunner = std::make_unique<ProcessRunner>();
        runner = ownRunner.get();
    }
    NetworkTool tool(runner, m_system.sysfsRoot);
    tool.loadDefaultGateway();
    const QString gateway = tool.gateway();
    const QString interfaceAddress = tool.interfaceAddress();

    const QString configFile = m_paths.networkConfigFile;
    if (!defaultRouteThroughBridge(*runner, m_system.sysfsRoot)) {
        if (!gateway.isEmpty() && !interfaceAddress.isEmpty() && !QFileInfo::exists(configFile)) {
            QSaveFile file(configFile);
            if (!file.open(QIODevice::WriteOnly) || file.write((kGatewayPrefix + gateway).toLatin1()) < 0
                || !file.flush() || !file.commit())
                qWarning().noquote() << "default route:" << configFile << "cannot be written";
        }
    } else if (isProcessRunning(AppConstants::bridgeExeName)) {
        // Another client's global mode is running: its route is no leftover.
        qDebug() << "default route: through the running bridge";
    } else {
        const QString saved = savedGateway(configFile);
        if (saved.isEmpty()) {
            qWarning().noquote() << "default route: goes into the bridge, and" << configFile
                                 << "holds no gateway to put it back through";
        } else {
            qWarning().noquote() << "default route: goes into the bridge; putting it back through" << saved;
            tool.deleteRoute(QStringLiteral("0.0.0.0"));
            tool.addRoute(QStringLiteral("0.0.0.0"), QStringLiteral("0.0.0.0"), saved);
        }
    }
    if (QFileInfo::exists(configFile))
        QFile::setPermissions(configFile, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}
