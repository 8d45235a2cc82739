/*
 * Runs the Python fake backend as a child process and talks to it through files in a private
 * temporary directory: routes.json carries the routes in, and record.jsonl brings back one JSON
 * line per request. start() and startOn() differ only in the listen arguments they hand to
 * launch(). launch() writes the routes, deletes the old record, starts the script and waits for
 * its READY line to learn the port. requests() rereads the whole record on every call, and
 * waitForRequests() polls it while the event loop runs.
 */
#include "fakebackend.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>
#include <QTest>

QByteArray FakeRequest::header(const QByteArray &name) const
{
    // Scans in received order, so when a header repeats the first one wins.
    for (const auto &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    }
    return QByteArray();
}

int FakeRequest::count(const QByteArray &name) const
{
    int n = 0;
    for (const auto &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            ++n;
    }
    return n;
}

FakeBackend::FakeBackend() = default;

FakeBackend::~FakeBackend()
{
    stop();
}

QString FakeBackend::scriptDir()
{
    // The directory is fixed at build time through the FAKE_BACKEND_DIR macro.
    return QStringLiteral(FAKE_BACKEND_DIR);
}

bool FakeBackend::start(const QJsonObject &routes, const QString &tlsCert, const QString &tlsKey, const QString &host)
{
    // Kills any running server first, so calling start again restarts it with the new routes.
    stop();
    m_host = host;
    // The certificate path alone decides TLS; the key path is passed on as given.
    m_tls = !tlsCert.isEmpty();
    QStringList args{QStringLiteral("--host"), host};
    if (m_tls)
        args << QStringLiteral("--tls-cert") << tlsCert << QStringLiteral("--tls-key") << tlsKey;
    return launch(routes, args);
}

bool FakeBackend::startOn(const QStringList &hosts, quint16 firstPort, quint16 lastPort, const QJsonObject &routes)
{
    stop();
    // Only the first host goes into m_host and so into baseUrl(); an empty list leaves it empty.
    m_host = hosts.value(0);
    m_tls = false;
    QStringList args{QStringLiteral("--ports"), QStringLiteral("%1-%2").arg(firstPort).arg(lastPort)};
    for (const QString &host : hosts)
        args << QStringLiteral("--host") << host;
    return launch(routes, args);
}

bool FakeBackend::launch(const QJsonObject &routes, const QStringList &listenArgs)
{
    // Without the temporary directory there is nowhere to keep the routes or the record.
    if (!m_dir.isValid())
        return false;
    if (routes.isEmpty())
        QFile::copy(scriptDir() + QStringLiteral("/routes.json"), m_dir.filePath(QStringLiteral("routes.json")));
    else
        setRoutes(routes);
    // Deleting the record keeps requests() from returning an earlier run's requests.
    QFile::remove(m_dir.filePath(QStringLiteral("record.jsonl")));
    const QStringList args = QStringList{scriptDir() + QStringLiteral("/fakebackend.py"),
                                         QStringLiteral("--routes"), m_dir.filePath(QStringLiteral("routes.json")),
                                         QStringLiteral("--record"), m_dir.filePath(QStringLiteral("record.jsonl"))}
                             + listenArgs;
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    m_process.setReadChannel(QProcess::StandardOutput);
    // The interpreter path is fixed at build time.
    m_process.start(QStringLiteral(VEXALO_PYTHON3), args);
    if (!m_process.waitForStarted(60000))
        return false;
    // Waits up to 60 s for one whole stdout line, polling every 200 ms; a process that exits first
    // fails at once instead of waiting out the deadline.
    QDeadlineTimer deadline(60000);
    while (!m_process.canReadLine()) {
        if (deadline.hasExpired() || m_process.state() != QProcess::Running)
            return false;
        m_process.waitForReadyRead(200);
    }
    const QByteArray line = m_process.readLine().trimmed();
    if (!line.startsWith("READY "))
        return false;
    // "READY 8080" gives port 8080; a non-numeric rest gives 0, and launch() returns false.
    m_port = quint16(line.mid(6).toUInt());
    return m_port != 0;
}

void FakeBackend::stop()
{
    // Waits for the process to end so that its port is released before the next launch.
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(60000);
    }
    m_port = 0;
}

void FakeBackend::setRoutes(const QJsonObject &routes)
{
    // QSaveFile writes a temporary file and renames it on commit, so the server never reads a
    // half-written routes.json.
    QSaveFile f(m_dir.filePath(QStringLiteral("routes.json")));
    if (!f.open(QIODevice::WriteOnly))
        qFatal("fake backend: cannot write routes");
    f.write(QJsonDocument(routes).toJson());
    f.commit();
}

QString FakeBackend::baseUrl() const
{
    return QStringLiteral("%1://%2:%3").arg(m_tls ? QStringLiteral("https") : QStringLiteral("http"), m_host).arg(m_port);
}

QList<FakeRequest> FakeBackend::requests() const
{
    QList<FakeRequest> out;
    QFile f(m_dir.filePath(QStringLiteral("record.jsonl")));
    if (!f.open(QIODevice::ReadOnly))
        return out;
    while (!f.atEnd()) {
        const QByteArray line = f.readLine();
        // A line without its newline is skipped for now; a later call reads it whole.
        if (!line.endsWith('\n'))
            break; // still being written
        // A line that is not a JSON object yields a request whose fields are all empty.
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        FakeRequest r;
        r.local = o.value(QStringLiteral("local")).toString();
        r.method = o.value(QStringLiteral("method")).toString();
        r.target = o.value(QStringLiteral("target")).toString();
        r.path = o.value(QStringLiteral("path")).toString();
        r.query = o.value(QStringLiteral("query")).toString();
        for (const QJsonValue &h : o.value(QStringLiteral("headers")).toArray()) {
            const QJsonArray pair = h.toArray();
            // Each header is recorded as a [name, value] array.
            r.headers.append(qMakePair(pair.at(0).toString().toLatin1(), pair.at(1).toString().toLatin1()));
        }
        // The body is carried as hex so that binary bodies survive JSON.
        r.body = QByteArray::fromHex(o.value(QStringLiteral("body_hex")).toString().toLatin1());
        out.append(r);
    }
    return out;
}

bool FakeBackend::waitForRequests(int n, int timeoutMs) const
{
    QDeadlineTimer deadline(timeoutMs);
    // Each pass rereads the whole file; qWait(10) keeps the event loop running so the client under
    // test can send meanwhile.
    while (requests().size() < n) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(10);
    }
    return true;
}

void FakeBackend::clearRequests()
{
    // Truncates the record, so requests() afterwards returns only requests recorded after this
    // call.
    QFile::resize(m_dir.filePath(QStringLiteral("record.jsonl")), 0);
}
