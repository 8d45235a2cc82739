// Applying one node-change reply of 10 000 new nodes in 100 new countries to
// a client that holds the seed: the service core's synchronisation worker on
// the thread pool (node hashes opened, one change set in the node database,
// the model changed under its lock), from the reply handed over until the
// step's end signal. While it works, a second thread keeps taking the model
// lock, as the node list builder would; its longest wait is the longest time
// the synchronisation holds the lock. Baseline in the same run: the same
// rows (countries and nodes, with their enciphered addresses precomputed)
// inserted with the plain sqlite3 library in one transaction into the same
// seed. Prints the medians of several runs and the ratios.
//
// Runs inside a network namespace (the service core reads the route table
// and sets the desktop proxy of a throw-away profile):
//     scripts/netns-run <build>/bench/nodesync/bench_nodesync
// VEXALO_BENCH_SMOKE=1 makes one small run that only checks the result.

#include "assets/resourcebundle.h"
#include "core/appsettings.h"
#include "crypto/aescipher.h"
#include "crypto/stringcipher.h"
#include "service/programservice.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTimer>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Written into the reply as its timestamp; after each run main checks that the service's
// lastNodeTimestamp() equals it, which shows the reply was taken up as a whole.
constexpr qint64 kTimestamp = 1706340000;

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// One new node as both the reply and the baseline see it; `address` is the plaintext the reply's
// hash carries, and `grade` becomes node_class and the last part of the enciphered field.
struct Row
{
    int id;
    int countryId;
    QString name;
    QString info;
    QString nameEn;
    QString address; // "ip:port"
    int grade;
};

QVector<Row> makeRows(int countries, int nodes)
{
    QVector<Row> rows;
    for (int n = 0; n < nodes; ++n) {
        rows.append({100000 + n, 2000 + n % countries, QStringLiteral("节点 %1").arg(n),
                     QStringLiteral("线路 %1").arg(n), QStringLiteral("Node %1").arg(n),
                     QStringLiteral("198.51.%1.%2:%3").arg(100 + n / 250 % 2).arg(n % 250 + 1).arg(443 + n % 7),
                     n % 4});
    }
    return rows;
}

// The node hashes are enciphered with the key and IV from the settings and Base64-encoded, so the
// worker has to open every one to get the address, as it would for a server reply.
QByteArray makeReply(const QVector<Row> &rows, int countries)
{
    const AppSettings &settings = AppSettings::instance();
    const QByteArray key = settings.string(QStringLiteral("client/nodeHashKey")).toLatin1();
    const QByteArray iv = settings.string(QStringLiteral("client/nodeHashIv")).toLatin1();
    AesCipher aes(AesCipher::Aes128, AesCipher::CBC, AesCipher::PKCS7);
    QJsonArray created;
    for (const Row &r : rows) {
        created.append(QJsonObject{{"id", r.id},
                                   {"country_id", r.countryId},
                                   {"name", r.name},
                                   {"info", r.info},
                                   {"name_en", r.nameEn},
                                   {"info_en", "Line"},
                                   {"hash", QString::fromLatin1(aes.encrypt(r.address.toLatin1(), key, iv).toBase64())},
                                   {"node_class", r.grade},
                                   {"country_zh", QStringLiteral("国家 %1").arg(r.countryId)},
                                   {"country_sort", r.countryId},
                                   {"sort", r.id % 10},
                                   {"only_recharge_show", 0}});
    }
    // Countries get ids 2000 to 2000 + countries - 1, matching the countryId values in makeRows.
    QJsonArray newCountries;
    for (int c = 0; c < countries; ++c)
        newCountries.append(QJsonObject{{"id", 2000 + c},
                                        {"country", QStringLiteral("Country %1").arg(c)},
                                        {"country_zh", QStringLiteral("国家 %1").arg(2000 + c)},
                                        {"sort", 2000 + c},
                                        {"country_img", ""}});
    // Both delete lists are empty: the reply only adds, so the node count after a run is the
    // seed's plus `nodes`.
    const QJsonObject data{{"timestamp", kTimestamp},
                           {"nodes", QJsonObject{{"delete_nodes", QJsonArray()}, {"create_nodes", created}}},
                           {"countrys", QJsonObject{{"delete_countrys", QJsonArray()}, {"create_countrys", newCountries}}}};
    // Wrapped with errorCode 0 and an empty msg, in compact JSON.
    return QJsonDocument(QJsonObject{{"errorCode", 0}, {"msg", ""}, {"data", data}}).toJson(QJsonDocument::Compact);
}

// Runs one statement; on failure prints the statement with SQLite's message and frees it.
bool exec(sqlite3 *db, const char *sql)
{
    char *message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK)
        return true;
    std::fprintf(stderr, "bench_nodesync: %s: %s\n", sql, message ? message : "?");
    sqlite3_free(message);
    return false;
}

// The baseline: the same countries and nodes inserted in one transaction.
bool insertPlain(const QString &path, const QVector<Row> &rows, const std::vector<std::string> &msgs, int countries)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open(QFile::encodeName(path).constData(), &db) != SQLITE_OK)
        return false;
    sqlite3_stmt *country = nullptr;
    sqlite3_stmt *node = nullptr;
    // The node insert has fixed values for the columns the reply does not vary; the sixth bound
    // value is the country id, as the reply's country_sort is.
    bool ok = exec(db, "begin")
        && sqlite3_prepare_v2(db, "insert into t_country values (?,?,?,?,'')", -1, &country, nullptr) == SQLITE_OK
        && sqlite3_prepare_v2(db, "insert into t_node values (?,0,?,?,2,?,?,?,?,0,?,'Line',0)", -1, &node, nullptr)
            == SQLITE_OK;
    // Both name columns of a country get the Chinese name the reply gives in country_zh.
    for (int c = 0; ok && c < countries; ++c) {
        const std::string name = "国家 " + std::to_string(2000 + c);
        sqlite3_bind_int(country, 1, 2000 + c);
        sqlite3_bind_text(country, 2, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(country, 3, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(country, 4, 2000 + c);
        ok = sqlite3_step(country) == SQLITE_DONE;
        sqlite3_reset(country);
    }
    // msgs is parallel to rows: msgs[i] is the enciphered field of rows[i].
    for (int i = 0; ok && i < rows.size(); ++i) {
        const Row &r = rows.at(i);
        const std::string name = r.name.toStdString();
        const std::string info = r.info.toStdString();
        const std::string nameEn = r.nameEn.toStdString();
        sqlite3_bind_int(node, 1, r.id);
        sqlite3_bind_text(node, 2, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(node, 3, msgs[size_t(i)].c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(node, 4, r.countryId);
        sqlite3_bind_text(node, 5, info.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(node, 6, r.countryId);
        sqlite3_bind_int(node, 7, r.id % 10);
        sqlite3_bind_text(node, 8, nameEn.c_str(), -1, SQLITE_TRANSIENT);
        ok = sqlite3_step(node) == SQLITE_DONE;
        sqlite3_reset(node);
    }
    // Statements are finalized before sqlite3_close, which would otherwise refuse to close; after
    // a failed step the commit is skipped and the open transaction is dropped with the connection.
    sqlite3_finalize(country);
    sqlite3_finalize(node);
    ok = ok && exec(db, "commit");
    sqlite3_close(db);
    return ok;
}

// Value of the first column of the first row, or -1 if the file does not open, the query does not
// prepare or it gives no row.
int count(const QString &path, const char *sql)
{
    sqlite3 *db = nullptr;
    int n = -1;
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK
        && sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
        n = sqlite3_column_int(stmt, 0);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return n;
}

// Sums the nodes of every country while holding the model lock, so it does not read the model
// while the worker changes it.
int modelNodes(ProgramService &service)
{
    QMutexLocker lock(&service.modelLock());
    int n = 0;
    for (const Country *c : service.countries())
        n += c->nodes.size();
    return n;
}

// QFile::copy does not overwrite, hence the remove first; the copy keeps the source's permissions,
// so owner read and write are set to leave the database writable.
bool replaceFile(const QString &from, const QString &to)
{
    QFile::remove(to);
    return QFile::copy(from, to) && QFile::setPermissions(to, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

} // namespace

int main(int argc, char **argv)
{
    const bool smoke = qEnvironmentVariableIntValue("VEXALO_BENCH_SMOKE") == 1;
    if (qEnvironmentVariableIsEmpty("VEXALO_NETNS"))
        std::fprintf(stderr, "bench_nodesync: note: not inside scripts/netns-run\n");
    QTemporaryDir profile;
    if (!profile.isValid())
        return 1;
    // The environment is set before QCoreApplication and AppSettings::initialize, so the settings,
    // work folder and desktop proxy of this run all land in the temporary profile.
    const QByteArray home = QFile::encodeName(profile.path());
    qputenv("HOME", home);
    qputenv("XDG_DATA_HOME", home + "/.local/share");
    qputenv("XDG_CONFIG_HOME", home + "/.config");
    qputenv("XDG_CACHE_HOME", home + "/.cache");
    qputenv("GSETTINGS_BACKEND", "keyfile");
    qunsetenv("VEXALO_SETTINGS");
    QCoreApplication app(argc, argv);
    QString error;
    if (!AppSettings::initialize(&error)) {
        std::fprintf(stderr, "bench_nodesync: %s\n", qPrintable(error));
        return 1;
    }
    // The resources are registered before the service is made.
    initResourceBundle();

    const int countries = smoke ? 10 : 100;
    const int nodes = smoke ? 1000 : 10000;
    // Seven runs give the median as the fourth smallest time.
    const int runs = smoke ? 1 : 7;
    ProgramService service;
    service.setChineseNames(true);
    service.setSessionIdentity(1, QStringLiteral("00112233445566778899aabbccddeeff"));
    // the refresh chain ends here: nothing is sent
    QObject::disconnect(&service, &ProgramService::updatePingValueFinished, &service,
                        &ProgramService::getDynamicNodeData);

    // The seed is the node database as the service left it on construction; it is copied once so
    // every run starts from the same file.
    const QString path = service.paths().nodeDbPath;
    const QString seed = profile.filePath(QStringLiteral("seed.dat"));
    const QString plainPath = profile.filePath(QStringLiteral("plain.dat"));
    if (!QFile::copy(path, seed)) {
        std::fprintf(stderr, "bench_nodesync: cannot copy %s\n", qPrintable(path));
        return 1;
    }
    const QVector<Row> rows = makeRows(countries, nodes);
    const QByteArray reply = makeReply(rows, countries);
    // the baseline gets the enciphered addresses ready-made
    StringCipher cipher(StringCipher::keyFromSetting(QStringLiteral("client/nodeDbCipherKey")));
    std::vector<std::string> msgs;
    for (const Row &r : rows)
        msgs.push_back(cipher.encryptText(r.address + QLatin1Char(':') + QString::number(r.grade)).toStdString());
    // The row count both the synchronisation and the baseline start from.
    const int seedNodes = count(seed, "select count(*) from t_node");

    std::vector<double> syncMs;
    std::vector<double> plainMs;
    std::vector<double> holdMs;
    for (int run = 0; run < runs; ++run) {
        // The model is emptied and the runtime database closed before its file is replaced; then
        // the seed goes into the service's path and the baseline's file, and the service reloads
        // it.
        service.clearModel();
        service.closeRuntimeDatabase();
        if (!replaceFile(seed, path) || !replaceFile(seed, plainPath) || !service.loadNodeDatabase()) {
            std::fprintf(stderr, "bench_nodesync: cannot prepare run %d\n", run);
            return 1;
        }
        const int before = modelNodes(service);

        // The prober only ends once `working` is cleared after the worker's end signal; main waits
        // for `probing` so the lock is contended from the start of the work. `longestWait` is
        // written only by the prober and read after join.
        std::atomic<bool> working{true};
        std::atomic<bool> probing{false};
        Clock::duration longestWait{};
        std::thread prober([&] {
            probing = true;
            while (working) {
                const Clock::time_point asked = Clock::now();
                service.modelLock().lock();
                const Clock::duration waited = Clock::now() - asked;
                service.modelLock().unlock();
                longestWait = std::max(longestWait, waited);
                std::this_thread::yield();
            }
        });
        while (!probing)
            std::this_thread::yield();

        // The loop ends on the step's end signal or after 120 s; a timeout shows up in the checks
        // below, since the counts or timestamp will not match.
        QEventLoop loop;
        QObject::connect(&service, &ProgramService::updatePingValueFinished, &loop, &QEventLoop::quit);
        QTimer::singleShot(120000, &loop, &QEventLoop::quit);
        QElapsedTimer clock;
        clock.start();
        // The clock runs from handing the reply over, so it covers the worker on the thread pool
        // and the model change.
        service.nodeModifyNodeDataConfig(reply);
        loop.exec();
        const double ms = clock.nsecsElapsed() / 1e6;
        working = false;
        prober.join();

        const int added = modelNodes(service) - before;
        // The reply counts only when the timestamp, the model's growth and the database's row
        // count all agree.
        if (service.lastNodeTimestamp() != kTimestamp || added != nodes
            || count(path, "select count(*) from t_node") != seedNodes + nodes) {
            std::fprintf(stderr, "bench_nodesync: the synchronisation added %d nodes to the model, not %d\n", added,
                         nodes);
            return 1;
        }
        syncMs.push_back(ms);
        holdMs.push_back(std::chrono::duration<double, std::milli>(longestWait).count());

        // The baseline is timed after the synchronisation, into its own fresh copy of the seed.
        clock.restart();
        if (!insertPlain(plainPath, rows, msgs, countries)) {
            std::fprintf(stderr, "bench_nodesync: sqlite3 could not insert the rows\n");
            return 1;
        }
        plainMs.push_back(clock.nsecsElapsed() / 1e6);
    }

    // Medians are of the per-run figures; the printed largest lock hold is the worst single run.
    const double sync = median(syncMs);
    const double plain = median(plainMs);
    const double hold = median(holdMs);
    std::printf("node synchronisation: %d new nodes in %d new countries, median of %d runs\n", nodes, countries,
                runs);
    std::printf("  reply applied (worker)     %8.2f ms\n", sync);
    std::printf("  plain sqlite3 insert       %8.2f ms\n", plain);
    std::printf("  ratio applied / sqlite3    %8.2f\n", plain > 0 ? sync / plain : 0.0);
    std::printf("  longest model lock hold    %8.2f ms (largest of all runs %.2f ms; a frame is 16.7 ms)\n", hold,
                *std::max_element(holdMs.begin(), holdMs.end()));
    std::printf("  ratio lock hold / applied  %8.2f\n", sync > 0 ? hold / sync : 0.0);
    return 0;
}
