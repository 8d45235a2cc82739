/*
 * Keeps the in-memory model of countries and nodes. Countries are owned through m_countries and
 * indexed by id in m_countryMap and m_countryIds, which getOrCreateCountry and removeCountry keep
 * in step. m_nodeCountryIds records the country each node id was last put in. pickRandomNode draws
 * an untried direct server from the model.
 */
#include "service/programservice.h"

#include <QRandomGenerator>

namespace {

constexpr int kPickAttempts = 5;

} // namespace

void ProgramService::clearModel()
{
    QMutexLocker lock(&m_modelLock);
    qDeleteAll(m_countries);
    m_countries.clear();
    m_countryIds.clear();
    m_countryMap.clear();
    m_nodeWeights.clear();
    m_nodeCountryIds.clear();
    // Work started on the older model compares this generation and drops its results.
    m_modelGeneration.fetchAndAddOrdered(1);
}

Country *ProgramService::getOrCreateCountry(int id, int sort, const QString &name, const QString &icon)
{
    // An existing country comes back unchanged, and the sort, name and icon given here are
    // ignored.
    if (Country *existing = m_countryMap.value(id))
        return existing;
    auto *country = new Country(id, sort, name, icon);
    m_countryIds.append(id);
    m_countryMap.insert(id, country);
    m_countries.append(country);
    return country;
}

Country *ProgramService::findCountry(int id) const
{
    return m_countryMap.value(id);
}

void ProgramService::removeCountry(int id)
{
    Country *country = m_countryMap.take(id);
    if (!country)
        return;
    m_countryIds.removeOne(id);
    m_countries.removeOne(country);
    delete country;
}

Country *ProgramService::freeCountry()
{
    return getOrCreateCountry(m_freeCountryId, 0, tr("free"), QString());
}

void ProgramService::moveNode(int nodeId, int countryId)
{
    const auto known = m_nodeCountryIds.constFind(nodeId);
    // A node now reported in another country is hidden in its old one so it is not shown twice.
    // The same country, or an unknown node, is only recorded.
    if (known != m_nodeCountryIds.constEnd() && known.value() != countryId) {
        if (Country *previous = findCountry(known.value())) {
            if (Node *stale = previous->findNode(nodeId))
                stale->isEffected = false;
        }
    }
    m_nodeCountryIds.insert(nodeId, countryId);
}

bool ProgramService::pickRandomNode()
{
    QRandomGenerator *random = QRandomGenerator::global();
    // Each attempt picks a random country, then a random node in it. A missing or empty country,
    // or an already tried host, uses up an attempt, so five misses give false even when untried
    // nodes remain.
    for (int attempt = 0; attempt < kPickAttempts; ++attempt) {
        if (m_countryIds.isEmpty())
            return false;
        const Country *country = findCountry(m_countryIds.at(int(random->bounded(m_countryIds.size()))));
        if (!country)
            continue;
        QList<Node *> nodes;
        country->appendNodes(nodes);
        if (nodes.isEmpty())
            continue;
        const Node *node = nodes.at(int(random->bounded(nodes.size())));
        if (m_triedDirectHosts.contains(node->ip))
            continue;
        m_triedDirectHosts.append(node->ip);
        m_directServerAddress = node->ip;
        m_directServerPort = node->port;
        return true;
    }
    return false;
}
