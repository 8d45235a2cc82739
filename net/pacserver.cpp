/*
 * Serves PAC scripts to local HTTP clients and keeps the process-wide smart-mode script state.
 * Each accepted socket gets an entry in m_pending that collects bytes until requestHeadComplete()
 * says the head has arrived. The head then goes to answer(), which routes it by path prefix and
 * Host check. It writes either the browser-global resource or pacScript() for the port that the
 * SOCKS source reports, then disconnects. A single-shot timer bound to each socket aborts it after
 * the connection limit, whatever state it is in. The static functions share one ScriptState:
 * buildDomainsUsingProxy() refreshes the domain block and then rebuilds, and pacScript() rebuilds
 * only when the port changes or the cache is empty.
 */
#include "net/pacserver.h"

#include "core/appsettings.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <cctype>

// Registers the compiled-in pac resources. It runs before every path that reads them (the
// constructor, rebuildPacScript, buildDomainsUsingProxy), so the static functions work even when
// no PacServer exists yet.
static void initPacResource()
{
    Q_INIT_RESOURCE(pac);
}

namespace {

// Both prefixes are compared with startsWith against the first bytes of the raw request, and
// routeRequest tests the global one first.
const char kSmartPrefix[] = "GET /pac";
const char kGlobalPrefix[] = "GET /browserGlobal";
const char kBrowserGlobalResource[] = ":/pac/browserGlobal.js";
const char kSmartResource[] = ":/pac/pac.js";
const char kBypassResource[] = ":/pac/bypass";
// A browser's request head is a few hundred bytes; past this we judge what
// has arrived instead of waiting for the blank line.
constexpr int kMaxRequestHead = 8192;

// The process-wide state of the smart-mode script.
struct ScriptState
{
    // The port that the cached script was built for. While it is 0, rebuildPacScript leaves
    // cachedScript as it is.
    int cachedPort = 0;
    QByteArray cachedScript;
    QByteArray bypass;
    // A separate flag, so the built-in list is read only once even when that read gives an empty
    // result.
    bool bypassLoaded = false;
    QByteArray domainBlock;
    // Empty means the built-in template is used.
    QString downloadedFile;
};

// A function-local static, created on first use and shared by every PacServer and every static
// call.
ScriptState &state()
{
    static ScriptState s;
    return s;
}

// Returns an empty array when the file cannot be opened, so callers cannot tell a failed read from
// an empty file.
QByteArray readWhole(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        qDebug() << "pac: cannot read" << path << f.errorString();
        return QByteArray();
    }
    return f.readAll();
}

// Existence is checked on each call, so deleting the downloaded file makes the next rebuild fall
// back to the built-in template.
QByteArray smartTemplate()
{
    const QString &downloaded = state().downloadedFile;
    if (!downloaded.isEmpty() && QFileInfo::exists(downloaded))
        return readWhole(downloaded);
    return readWhole(QString::fromLatin1(kSmartResource));
}

// Accepts 1 to 253 characters taken from letters, digits, dot and hyphen. "example.com" passes; "a
// b", a name containing a quote, and the empty string all fail.
bool isHostName(const QString &name)
{
    static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9.-]{1,253}$"));
    return re.match(name).hasMatch();
}

// A JavaScript string literal for the text.
QByteArray jsQuoted(const QString &text)
{
    QByteArray out("\"");
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if (u == '"' || u == '\\') {
            out += '\\';
            out += char(u);
        } else if (u >= 0x20 && u < 0x7f) {
            out += char(u);
        } else {
            out += "\\u" + QByteArray::number(u, 16).rightJustified(4, '0');
        }
    }
    out += '"';
    return out;
}

// The user's entries arrive as lines "\"name\": 1,". Each name that is a host
// name is written again as such a line; anything else is left out, so that no
// user text can change the script around it.
QByteArray userDomainMembers(const QString &text)
{
    // The whole trimmed line must be a quoted name, a colon, 1 and an optional comma. For
    // `"example.org" : 1` the capture is example.org. For `"example.org": 2,` there is no match,
    // the name is empty, and isHostName rejects it.
    static const QRegularExpression member(QStringLiteral("^\"([^\"]*)\"\\s*:\\s*1\\s*,?$"));
    QByteArray out;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (const QString &raw : lines) {
        const QString line = raw.trimmed();
        if (line.isEmpty())
            continue;
        const QRegularExpressionMatch m = member.match(line);
        const QString name = m.hasMatch() ? m.captured(1).trimmed() : QString();
        if (!isHostName(name)) {
            qDebug() << "pac: user domain entry left out:" << line;
            continue;
        }
        // The line is rebuilt with its own quoting and a fixed ": 1,\n", so the output's shape
        // never depends on the user's spacing.
        out += jsQuoted(name) + ": 1,\n";
    }
    return out;
}

} // namespace

// The limit is taken from the setting; zero or a negative value falls back to 5000 ms.
PacServer::PacServer(QObject *parent)
    : QObject(parent)
    , m_server(new QTcpServer(this))
    , m_connectionLimitMs(AppSettings::instance().integer(QStringLiteral("netServices/pacConnectionLimitMs")))
{
    initPacResource();
    if (m_connectionLimitMs <= 0)
        m_connectionLimitMs = 5000;
    connect(m_server, &QTcpServer::newConnection, this, &PacServer::newConnection);
}

PacServer::~PacServer() = default;

// Port 0 lets the system choose a port, which serverPort() then reports. The pending-connection
// cap is set after the listen call.
void PacServer::listen()
{
    if (m_server->isListening())
        return;
    if (!m_server->listen(QHostAddress::LocalHost, 0))
        qDebug() << "pac: cannot listen:" << m_server->errorString();
    m_server->setMaxPendingConnections(1024);
}

quint16 PacServer::serverPort() const
{
    return m_server->isListening() ? m_server->serverPort() : 0;
}

void PacServer::close()
{
    m_server->close();
}

// The source is called at each smart-mode answer, so every script is built for the port that is
// current at request time.
void PacServer::setSocksPortSource(std::function<int()> source)
{
    m_socksPort = std::move(source);
}

// The timer is armed in newConnection, so a new limit applies only to connections accepted
// afterwards.
void PacServer::setConnectionLimit(int milliseconds)
{
    m_connectionLimitMs = milliseconds;
}

// Rebuilds when the port differs from the cached one or the cache is empty. For example, cached
// 1080 and asked for 1081 gives a rebuild. A port of 0 stores 0, and rebuildPacScript then leaves
// the old cachedScript in place, which is what gets returned.
QByteArray PacServer::pacScript(int socksPort)
{
    ScriptState &s = state();
    if (socksPort != s.cachedPort || s.cachedScript.isEmpty()) {
        s.cachedPort = socksPort;
        rebuildPacScript();
    }
    return s.cachedScript;
}

// The script stored is the template bytes exactly as read.
void PacServer::rebuildPacScript()
{
    initPacResource();
    ScriptState &s = state();
    if (s.cachedPort != 0)
        s.cachedScript = smartTemplate();
}

void PacServer::setDownloadedPacFile(const QString &path)
{
    state().downloadedFile = path;
}

// User entries come first and the built-in list after them. The list is read once and reused on
// later calls.
void PacServer::buildDomainsUsingProxy(const QString &domainText)
{
    initPacResource();
    ScriptState &s = state();
    if (!s.bypassLoaded) {
        s.bypass = readWhole(QString::fromLatin1(kBypassResource));
        s.bypassLoaded = true;
    }
    // For the text `"example.org": 1,` the block is "var domainsUsingProxy = {\r\n\"example.org\":
    // 1,\n", then the bypass bytes, then "\r\n}\r\n".
    s.domainBlock = "var domainsUsingProxy = {\r\n" + userDomainMembers(domainText) + s.bypass + "\r\n}\r\n";
    rebuildPacScript();
}

QByteArray PacServer::domainsUsingProxy()
{
    return state().domainBlock;
}

// Content-Length is the body's byte count. "Connection: Close" agrees with answer() disconnecting
// after the write.
QByteArray PacServer::httpAnswer(const QByteArray &body)
{
    return "HTTP/1.1 200 OK\r\n"
           "Server: PACServer\r\n"
           "Content-Type: application/x-ns-proxy-autoconfig\r\n"
           "Connection: Close\r\n"
           "Content-Length: "
        + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// Two checks decide the route. The first is the path prefix, with the global prefix tested first.
// The second is that the request names this server's host and port.
PacServer::Route PacServer::routeRequest(const QByteArray &request, quint16 serverPort)
{
    const bool global = request.startsWith(kGlobalPrefix);
    if (!global && !request.startsWith(kSmartPrefix))
        return Route::Refused;
    // The request must name this server: "127.0.0.1:" and our port, not a
    // longer number that merely begins with it.
    const QByteArray host = "127.0.0.1:" + QByteArray::number(serverPort);
    bool named = false;
    for (int at = request.indexOf(host); at >= 0; at = request.indexOf(host, at + 1)) {
        const int end = at + host.size();
        if (end == request.size() || !std::isdigit(static_cast<unsigned char>(request.at(end)))) {
            named = true;
            break;
        }
    }
    if (!named)
        return Route::Refused;
    return global ? Route::BrowserGlobal : Route::Smart;
}

// A bare "\n\n" also ends the head. At 8192 bytes the request is judged as it stands.
bool PacServer::requestHeadComplete(const QByteArray &bytes)
{
    return bytes.contains("\r\n\r\n") || bytes.contains("\n\n") || bytes.size() >= kMaxRequestHead;
}

// Drains every queued connection. Each socket gets an empty pending entry and is deleted on
// disconnect. The destroyed handler removes its entry, so m_pending never keeps a deleted socket.
void PacServer::newConnection()
{
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        m_pending.insert(socket, QByteArray());
        connect(socket, &QTcpSocket::readyRead, this, &PacServer::readyRead);
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // The captured pointer is used only as a hash key here and is never dereferenced.
        connect(socket, &QObject::destroyed, this, [this, socket] { m_pending.remove(socket); });
        // Whatever state the connection is in, it ends after the time limit:
        // a client that never sends its request, or never reads the answer,
        // holds nothing for longer.
        QTimer::singleShot(m_connectionLimitMs, socket, [socket] {
            // The timer's context is the socket, so if the socket is destroyed first the timer
            // never fires.
            socket->abort();
            socket->deleteLater();
        });
    }
}

// Appends each read to the socket's pending bytes. When the head is complete, the entry is removed
// and the request is answered. Bytes that arrive after that are read and thrown away.
void PacServer::readyRead()
{
    auto *socket = qobject_cast<QTcpSocket *>(sender());
    if (!socket)
        return;
    auto it = m_pending.find(socket);
    if (it == m_pending.end()) {
        socket->readAll(); // answered already
        return;
    }
    it.value() += socket->readAll();
    if (!requestHeadComplete(it.value()))
        return;
    // Copied before erase, because erase ends the iterator's access to the stored bytes.
    const QByteArray request = it.value();
    m_pending.erase(it);
    answer(socket, request);
}

// A refused request gets no bytes at all and is only closed. The global body is read from the
// resource on every request. The smart body uses the SOCKS source's current port, or 0 when no
// source is set.
void PacServer::answer(QTcpSocket *socket, const QByteArray &request)
{
    const Route route = routeRequest(request, serverPort());
    if (route != Route::Refused) {
        QByteArray body;
        if (route == Route::BrowserGlobal)
            body = readWhole(QString::fromLatin1(kBrowserGlobalResource));
        else
            body = pacScript(m_socksPort ? m_socksPort() : 0);
        socket->write(httpAnswer(body));
    }
    // Closes once everything queued is written; the time limit set when the
    // connection arrived drops a client that does not read.
    socket->disconnectFromHost();
}
