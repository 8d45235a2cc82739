/*
 * Keeps the client's settings in one key-to-value table: defaults from one INI file, then a second
 * file that may only replace keys the defaults hold. initialize() builds a single process-wide
 * object under a mutex and keeps it even when loading failed, and instance() makes that failure
 * fatal. Every getter reads through lookup() under a shared lock.
 */
#include "core/appsettings.h"

#include <QDebug>
#include <QFileInfo>
#include <QMutex>
#include <QSettings>

#include <memory>

// Kept outside the anonymous namespace, where Q_INIT_RESOURCE cannot be used.
static void initSettingsResource()
{
    Q_INIT_RESOURCE(settings);
}

namespace {

bool strictByDefault()
{
#ifdef QT_DEBUG
    return true;
#else
    return false;
#endif
}

QMutex g_instanceMutex;
std::unique_ptr<AppSettings> g_instance;

AppSettings *makeProcessSettings()
{
    initSettingsResource();
    // An unset variable gives an empty path, which the constructor treats as no override file.
    const QString overridePath = qEnvironmentVariable(AppSettings::kEnvVar);
    return new AppSettings(QString::fromLatin1(AppSettings::kDefaultsResource), overridePath,
                           strictByDefault());
}

} // namespace

AppSettings::AppSettings(const QString &defaultsPath, const QString &overridePath, bool strictUnknownKeys)
    : m_strict(strictUnknownKeys)
{
    initSettingsResource();
    // Without defaults every key would be unknown, so the override is not read and m_error keeps
    // the defaults' message.
    if (!loadFile(defaultsPath, true))
        return;
    if (!overridePath.isEmpty())
        loadFile(overridePath, false);
}

bool AppSettings::loadFile(const QString &path, bool isDefaults)
{
    QFileInfo info(path);
    if (!info.exists() || !info.isFile() || !info.isReadable()) {
        m_error = QStringLiteral("settings file %1 cannot be read").arg(path);
        return false;
    }
    QSettings file(path, QSettings::IniFormat);
    if (file.status() != QSettings::NoError) {
        m_error = QStringLiteral("settings file %1 is not a valid INI file").arg(path);
        return false;
    }
    // Example: defaults hold net/port, and the override holds net/port and net/prot. net/port is
    // replaced and net/prot lands in m_unknown. In strict mode the known keys are already replaced
    // when the error is returned.
    for (const QString &key : file.allKeys()) {
        if (!isDefaults && !m_values.contains(key)) {
            m_unknown << key;
            continue;
        }
        m_values.insert(key, file.value(key));
    }
    if (!m_unknown.isEmpty()) {
        const QString msg = QStringLiteral("settings file %1 has unknown keys: %2").arg(path, m_unknown.join(QLatin1String(", ")));
        if (m_strict) {
            m_error = msg;
            return false;
        }
        qWarning().noquote() << msg;
    }
    return true;
}

bool AppSettings::initialize(QString *error)
{
    QMutexLocker lock(&g_instanceMutex);
    // The first call creates the object and later calls reuse it, failed or not. A failed load is
    // never retried, and each call reports the same message.
    if (!g_instance)
        g_instance.reset(makeProcessSettings());
    if (!g_instance->isValid()) {
        if (error)
            *error = g_instance->errorString();
        return false;
    }
    return true;
}

AppSettings &AppSettings::instance()
{
    QString error;
    if (!initialize(&error))
        qFatal("%s", qPrintable(error));
    return *g_instance;
}

QVariant AppSettings::lookup(const QString &key) const
{
    QReadLocker lock(&m_lock);
    auto it = m_values.constFind(key);
    if (it == m_values.constEnd()) {
        // A key without a default is a programming error.
        if (m_strict)
            qFatal("unknown setting %s", qPrintable(key));
        // Reached only when not strict. The invalid QVariant becomes an empty string, 0, false or
        // an empty list in the typed getters.
        qWarning().noquote() << "unknown setting" << key;
        return QVariant();
    }
    return it.value();
}

bool AppSettings::contains(const QString &key) const
{
    QReadLocker lock(&m_lock);
    return m_values.contains(key);
}

QVariant AppSettings::value(const QString &key) const
{
    return lookup(key);
}

QString AppSettings::string(const QString &key) const
{
    const QVariant v = lookup(key);
    // INI values with commas come back as lists; a text setting keeps them.
    if (v.type() == QVariant::StringList)
        return v.toStringList().join(QLatin1Char(','));
    return v.toString();
}

int AppSettings::integer(const QString &key, bool *ok) const
{
    bool good = false;
    // Base 0 follows C after trimming: "0x1F" gives 31, "010" gives 8 and "12" gives 12.
    const int n = string(key).trimmed().toInt(&good, 0);
    if (ok)
        *ok = good;
    if (!good)
        qWarning().noquote() << "setting" << key << "is not a whole number";
    return good ? n : 0;
}

bool AppSettings::boolean(const QString &key) const
{
    const QString s = string(key).trimmed().toLower();
    // Any other text, including "false", "2" or an empty value, is false without a warning.
    return s == QLatin1String("true") || s == QLatin1String("1") || s == QLatin1String("yes") || s == QLatin1String("on");
}

QStringList AppSettings::stringList(const QString &key) const
{
    const QVariant v = lookup(key);
    if (v.type() == QVariant::StringList)
        return v.toStringList();
    const QString s = v.toString();
    // An empty or missing value gives an empty list, not one empty element.
    if (s.isEmpty())
        return {};
    return QStringList{s};
}

void AppSettings::set(const QString &key, const QVariant &value)
{
    // Adds keys without a default as well, and lookup then finds them without a warning. m_unknown
    // is not touched.
    QWriteLocker lock(&m_lock);
    m_values.insert(key, value);
}
