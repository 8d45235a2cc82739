/*
 * Switches the system hosts file and saves the user's domain list for the window. The hosts folder
 * is read from the settings once, in setUpSettings. Each switch builds a fresh HostsSwitch over
 * that folder, so the state reported comes from the disk rather than from a kept flag. setHosts
 * replaces or restores the file, then reports either the finished switch or a message from
 * hostsFailureText along with the state left on disk.
 */
#include "ui/middlewarewidget.h"

#include "core/appsettings.h"
#include "net/networktool.h"
#include "platform/hostsswitch.h"
#include "service/globalmode.h"
#include "service/programservice.h"

#include <QtDebug>

#include <cerrno>

namespace {

// What the window says when the hosts file could not be switched.
QString hostsFailureText(bool replacing, HostsSwitch::Result result, const HostsSwitch &hosts)
{
    // The message has three parts: a head for replace or restore, the step that failed, and the
    // reason in brackets when errno gives one. A replace that failed with BackupFailed and EACCES
    // gives the replace head, the backup text and the administrator reason.
    QString what;
    switch (result) {
    case HostsSwitch::Result::NoHostsFile:
        what = QStringLiteral("没有找到hosts文件");
        break;
    case HostsSwitch::Result::BackupFailed:
        what = QStringLiteral("无法备份hosts文件，hosts文件未改动");
        break;
    case HostsSwitch::Result::WriteFailed:
        what = QStringLiteral("无法写入hosts文件，hosts文件未改动");
        break;
    case HostsSwitch::Result::RestoreFailed:
        what = QStringLiteral("无法恢复hosts文件，原文件保存在%1").arg(hosts.backupPath());
        break;
    case HostsSwitch::Result::BackupNotRemoved:
        what = QStringLiteral("hosts文件已恢复，但无法删除备份%1").arg(hosts.backupPath());
        break;
    case HostsSwitch::Result::Done:
        break;
    }
    QString why;
    switch (hosts.lastErrno()) {
    // An errno of 0 or ENOENT adds no reason.
    case 0:
    case ENOENT:
        break;
    case EACCES:
    case EPERM:
        why = QStringLiteral("需要管理员权限");
        break;
    case EROFS:
        why = QStringLiteral("文件系统为只读");
        break;
    case ENOSPC:
    case EDQUOT:
        why = QStringLiteral("磁盘空间不足");
        break;
    default:
        // Any other errno falls back to the switch's own error text.
        why = hosts.errorString();
        break;
    }
    const QString head = replacing ? QStringLiteral("设置hosts文件失败：") : QStringLiteral("恢复hosts文件失败：");
    return head + what + (why.isEmpty() ? QString() : QStringLiteral("（%1）").arg(why));
}

} // namespace

void MiddlewareWidget::setUpSettings()
{
    m_hostsDir = AppSettings::instance().string(QStringLiteral("platform/hostsDir"));
}

void MiddlewareWidget::wireSettings()
{
    QObject *root = m_root;
    link(root, SIGNAL(setHosts(QVariant)), this, SLOT(setHosts(QVariant)));
    // These two links forward this object's signals to the root's signals of the same name, not to
    // slots.
    link(this, SIGNAL(setHostsFailed(QVariant,QVariant)), root, SIGNAL(setHostsFailed(QVariant,QVariant)));
    link(this, SIGNAL(hostsState(QVariant)), root, SIGNAL(hostsState(QVariant)));
    link(root, SIGNAL(sendCurrentNewDomianPacText(QVariant)), this, SLOT(getCurrentNewDomianPacText(QVariant)));
    // The switch shows what is on disk, also after a restart.
    emit hostsState(HostsSwitch(m_hostsDir).isSwitched());
}

void MiddlewareWidget::setHosts(QVariant isSure)
{
    const bool replacing = isSure.toBool();
    // The global mode's device settings and node route go back in place
    // first, on the global mode's own thread; outside it this does nothing.
    if (m_globalMode)
        QMetaObject::invokeMethod(m_globalMode, &GlobalMode::reassert, Qt::QueuedConnection);
    HostsSwitch hosts(m_hostsDir);
    // Whether the file was unswitched before this call; only such a first replace flushes the DNS
    // cache.
    const bool first = !hosts.isSwitched();
    const HostsSwitch::Result result = replacing ? hosts.replace() : hosts.restore();
    if (result == HostsSwitch::Result::Done) {
        // names the old file resolved must not linger in the resolver
        if (replacing && first)
            NetworkTool().flushDnsCache();
        emit setHostsFinished(replacing);
        return;
    }
    const QString text = hostsFailureText(replacing, result, hosts);
    qWarning().noquote() << "hosts:" << text << hosts.errorString();
    emit setHostsFailed(replacing, text);
    // After a failure the window is told the state actually on disk, which may differ from what it
    // asked for.
    emit hostsState(hosts.isSwitched());
}

void MiddlewareWidget::getCurrentNewDomianPacText(QVariant domainPacText)
{
    ProgramService::instance()->saveUserDomains(domainPacText.toString());
}
