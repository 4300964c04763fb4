// Test databases for the session: the product schema of tests/fixtures with its current version row replaced,
// and the few rows the session tests add to it.
#pragma once

#include "FbTestDatabase.h"

namespace tarnel::test {

// An embedded database with the product schema whose newest version row says dbVersion and appVersion.
inline std::unique_ptr<FbTestDatabase> CreateSessionDatabase(int dbVersion = 2, int appVersion = 2)
{
    auto db = FbTestDatabase::createEmbedded();
    db->createProductSchema();
    db->exec({QStringLiteral("insert into TNL_DATABASE_VERSION_HISTORY (VERSION_ID, DATABASE_VERSION, "
                             "APPLICATION_VERSION, DOWNLOAD_PATH) values (2, %1, %2, 'http://updates.invalid/')")
                  .arg(dbVersion)
                  .arg(appVersion)});
    return db;
}

// The product schema without any version row ("out of date").
inline std::unique_ptr<FbTestDatabase> CreateDatabaseWithoutVersionRows()
{
    auto db = FbTestDatabase::createEmbedded();
    db->createProductSchema();
    db->exec({QStringLiteral("delete from TNL_DATABASE_VERSION_HISTORY")});
    return db;
}

inline QString AddressRow(int networkId, int n)
{
    return QStringLiteral("insert into ADDRESSES (AUTONOMOUS_NETWORK_ID, IP_ADDRESS) values (%1, '010.000.%2.%3')")
        .arg(networkId)
        .arg(n / 256, 3, 10, QLatin1Char('0'))
        .arg(n % 256, 3, 10, QLatin1Char('0'));
}

// An autonomous network and, in it, `subnets` subnets and `addresses` addresses.
inline QStringList NetworkRows(int networkId, int subnets, int addresses)
{
    QStringList s{QStringLiteral("insert into AUTONOMOUS_NETWORKS (AUTONOMOUS_NETWORK_ID, AUTONOMOUS_NETWORK_NAME) "
                                 "values (%1, 'Net %1')")
                      .arg(networkId)};
    for (int i = 0; i < subnets; ++i)
        s << QStringLiteral("insert into SUBNETS (AUTONOMOUS_NETWORK_ID, SUBNET, CIDR_MASK, IP_VERSION) "
                            "values (%1, '010.%2.000.000', 16, 4)")
                 .arg(networkId)
                 .arg(i, 3, 10, QLatin1Char('0'));
    for (int i = 0; i < addresses; ++i)
        s << AddressRow(networkId, i);
    return s;
}

}  // namespace tarnel::test
