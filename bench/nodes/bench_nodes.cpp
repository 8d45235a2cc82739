// Loading the node database into the node model: 10 000 nodes in 100
// countries, loaded by the service core, against a baseline measured in the
// same run: the same rows read with the plain sqlite3 library (every column of
// t_country and t_node stepped through and copied out). While the service
// loads, a second thread keeps taking the model lock, as the node list
// builder would; its longest wait is the longest time the load holds the
// lock. Prints the medians of several runs and the ratios.
//
// Runs inside a network namespace (the service core reads the route table
// and sets the desktop proxy of a throw-away profile):
//     scripts/netns-run <build>/bench/nodes/bench_nodes
// VEXALO_BENCH_SMOKE=1 makes one small run that only checks the result.

#include "assets/resourcebundle.h"
#include "core/appsettings.h"
#include "crypto/stringcipher.h"
#include "service/programservice.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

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

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

bool exec(sqlite3 *db, const char *sql)
{
    char *message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK)
        return true;
    std::fprintf(stderr, "bench_nodes: %s: %s\n", sql, message ? message : "?");
    sqlite3_free(message);
    return false;
}

// Replaces the countries and nodes of the file with `nodes` nodes spread
// over `countries` countries (rows interleaved: node i in country i % n).
bool fill(const QString &path, int countries, int nodes)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open(QFile::encodeName(path).constData(), &db) != SQLITE_OK)
        return false;
    bool ok = exec(db, "begin") && exec(db, "delete from t_country") && exec(db, "delete from t_node");
    sqlite3_stmt *country = nullptr;
    sqlite3_stmt *node = nullptr;
    ok = ok && sqlite3_prepare_v2(db, "insert into t_country values (?,?,?,?,'')", -1, &country, nullptr) == SQLITE_OK
        && sqlite3_prepare_v2(db, "insert into t_node values (?,0,?,?,136,?,?,?,?,0,?,?,0)", -1, &node, nullptr)
            == SQLITE_OK;
    for (int c = 1; ok && c <= countries; ++c) {
        const std::string name = "Country " + std::to_string(c);
        sqlite3_bind_int(country, 1, c);
        sqlite3_bind_text(country, 2, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(country, 3, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(country, 4, c);
        ok = sqlite3_step(country) == SQLITE_DONE;
        sqlite3_reset(country);
    }
    StringCipher cipher(StringCipher::keyFromSetting(QStringLiteral("client/nodeDbCipherKey")));
    for (int n = 1; ok && n <= nodes; ++n) {
        const std::string name = "节点 " + std::to_string(n);
        const std::string msg = cipher.encryptText(QStringLiteral("198.51.100.%1:%2:%3").arg(n % 250 + 1)
                                                       .arg(443 + n % 7)
                                                       .arg(n % 4))
                                    .toStdString();
        const std::string info = "线路 " + std::to_string(n);
        const std::string nameEn = "Node " + std::to_string(n);
        sqlite3_bind_int(node, 1, n);
        sqlite3_bind_text(node, 2, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(node, 3, msg.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(node, 4, n % countries + 1);
        sqlite3_bind_text(node, 5, info.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(node, 6, n % 10);
        sqlite3_bind_int(node, 7, n);
        sqlite3_bind_text(node, 8, nameEn.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(node, 9, "Line", -1, SQLITE_STATIC);
        ok = sqlite3_step(node) == SQLITE_DONE;
        sqlite3_reset(node);
    }
    sqlite3_finalize(country);
    sqlite3_finalize(node);
    ok = ok && exec(db, "commit");
    sqlite3_close(db);
    return ok;
}

// The baseline: every row of both tables, every column copied out.
long readPlain(const QString &path)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        return -1;
    long rows = 0;
    std::vector<std::string> texts;
    for (const char *sql : {"select * from t_country", "select * from t_node"}) {
        sqlite3_stmt *stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK)
            break;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            const int columns = sqlite3_column_count(stmt);
            for (int c = 0; c < columns; ++c) {
                if (sqlite3_column_type(stmt, c) == SQLITE_TEXT)
                    texts.emplace_back(reinterpret_cast<const char *>(sqlite3_column_text(stmt, c)));
                else
                    texts.emplace_back(std::to_string(sqlite3_column_int64(stmt, c)));
            }
            ++rows;
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return rows;
}

int modelNodes(ProgramService &service)
{
    QMutexLocker lock(&service.modelLock());
    int count = 0;
    for (const Country *c : service.countries())
        count += c->nodes.size();
    return count;
}

} // namespace

int main(int argc, char **argv)
{
    const bool smoke = qEnvironmentVariableIntValue("VEXALO_BENCH_SMOKE") == 1;
    if (qEnvironmentVariableIsEmpty("VEXALO_NETNS"))
        std::fprintf(stderr, "bench_nodes: note: not inside scripts/netns-run\n");
    QTemporaryDir profile;
    if (!profile.isValid())
        return 1;
    // a throw-away user profile: the work folder, settings and desktop proxy
    // of this run only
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
        std::fprintf(stderr, "bench_nodes: %s\n", qPrintable(error));
        return 1;
    }
    initResourceBundle();

    const int countries = smoke ? 10 : 100;
    const int nodes = smoke ? 1000 : 10000;
    const int runs = smoke ? 1 : 9;
    ProgramService service;
    service.setChineseNames(true);
    const QString path = service.paths().nodeDbPath;
    if (!fill(path, countries, nodes)) {
        std::fprintf(stderr, "bench_nodes: cannot fill %s\n", qPrintable(path));
        return 1;
    }

    std::vector<double> loadMs;
    std::vector<double> plainMs;
    std::vector<double> holdMs;
    for (int run = 0; run < runs; ++run) {
        service.clearModel();
        std::atomic<bool> loading{true};
        std::atomic<bool> probing{false};
        Clock::duration longestWait{};
        std::thread prober([&] {
            probing = true;
            while (loading) {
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
        QElapsedTimer clock;
        clock.start();
        const bool loaded = service.loadNodeDatabase();
        const double ms = clock.nsecsElapsed() / 1e6;
        loading = false;
        prober.join();
        if (!loaded || modelNodes(service) != nodes) {
            std::fprintf(stderr, "bench_nodes: the load gave %d nodes, not %d\n", modelNodes(service), nodes);
            return 1;
        }
        loadMs.push_back(ms);
        holdMs.push_back(std::chrono::duration<double, std::milli>(longestWait).count());

        clock.restart();
        const long rows = readPlain(path);
        plainMs.push_back(clock.nsecsElapsed() / 1e6);
        if (rows != countries + nodes) {
            std::fprintf(stderr, "bench_nodes: sqlite3 read %ld rows, not %d\n", rows, countries + nodes);
            return 1;
        }
    }

    const double load = median(loadMs);
    const double plain = median(plainMs);
    const double hold = median(holdMs);
    std::printf("node database: %d nodes in %d countries, median of %d runs\n", nodes, countries, runs);
    std::printf("  load into the model    %8.2f ms\n", load);
    std::printf("  plain sqlite3 read     %8.2f ms\n", plain);
    std::printf("  ratio load / sqlite3   %8.2f\n", plain > 0 ? load / plain : 0.0);
    std::printf("  longest model lock hold %7.2f ms (largest of all runs %.2f ms)\n", hold,
                *std::max_element(holdMs.begin(), holdMs.end()));
    std::printf("  ratio lock hold / load %8.2f\n", load > 0 ? hold / load : 0.0);
    return 0;
}
