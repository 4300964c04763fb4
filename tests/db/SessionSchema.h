// The product objects the database session reads, created in a fresh test database: version history,
// table and field metadata, settings, denied functions, totals, user messages and log-offs, and the events.
#pragma once

#include "FbTestDatabase.h"

namespace tarnel::test {

inline QStringList SessionSchemaStatements()
{
    QStringList s = {
        "create table TNL_DATABASE_VERSION_HISTORY (VERSION_ID integer not null primary key, "
        "DATABASE_VERSION integer, APPLICATION_VERSION integer, DOWNLOAD_PATH varchar(255))",
        "create table TNL_TABLES (TABLE_NAME varchar(31), PARENT_TABLE_NAME varchar(31), "
        "ASSOCIATED_VIEW_NAME varchar(31), DISPLAY_NAME varchar(64), USER_EDITABLE char(1))",
        "create table TNL_FIELDS (TABLE_NAME varchar(31), FIELD_NAME varchar(31), DISPLAY_NAME varchar(64), "
        "LOOKUP_TYPE char(1), IS_SYSTEM_FIELD char(1), IS_NOT_DELETABLE char(1), IS_NOT_EDITABLE char(1), "
        "PROPERTIES_NOT_EDITABLE char(1), IS_INVISIBLE_TO_USER char(1), IS_FIXED_IN_GRID char(1), "
        "IS_NOT_UPDATEABLE_IN_DISCOVERY char(1), FONT_COLOUR integer, BACKGROUND_COLOUR integer, BOLD char(1), "
        "ITALIC char(1), UNDERLINE char(1), EDIT_MASK varchar(64), IS_URL char(1), SHOW_IN_WEB_GRID char(1), "
        "IS_NON_LOG_FIELD char(1), MANDATORY_FIELD char(1))",
        "create table FIELD_LOOKUPS (TABLE_NAME varchar(31), FIELD_NAME varchar(31), LOOKUP_VALUE varchar(64), "
        "LOOKUP_DESCRIPTION varchar(64), FONT_COLOUR integer, BACKGROUND_COLOUR integer, BOLD char(1), "
        "ITALIC char(1), UNDERLINE char(1))",
        "create table USER_SETTINGS (SETTING_NAME varchar(64) not null, USER_NAME varchar(63) default '' not null, "
        "SETTING_DATA blob sub_type 0, COMPRESSED char(1), DEFAULT_SETTINGS char(1) default 'F')",
        "create view V_USER_SETTINGS as select SETTING_NAME, USER_NAME, SETTING_DATA, COMPRESSED, DEFAULT_SETTINGS "
        "from USER_SETTINGS where USER_NAME = CURRENT_USER or USER_NAME = ''",
        "create table SYSTEM_SETTINGS (SETTING_NAME varchar(64) not null, USER_NAME varchar(63) default '' not null, "
        "SETTING_DATA blob sub_type 0, COMPRESSED char(1), DEFAULT_SETTINGS char(1) default 'F')",
        "create view V_SYSTEM_SETTINGS as select * from SYSTEM_SETTINGS",
        "create table DENIED_FUNCTIONS (USER_NAME varchar(63), DENIED_FUNCTION varchar(64))",
        "create view V_DENIED_USER_FUNCTIONS as select DENIED_FUNCTION from DENIED_FUNCTIONS "
        "where USER_NAME = CURRENT_USER",
        "create table SUBNETS (SUBNET_ID integer not null primary key)",
        "create table ADDRESSES (ADDRESS_ID bigint, SUBNET_ID integer)",
        "create procedure P_TOTAL_ADDRESS_COUNT (ID integer) returns (ADDRESS_COUNT bigint) as begin "
        "select count(*) from ADDRESSES where :ID is null or SUBNET_ID = :ID into :ADDRESS_COUNT; suspend; end",
        "create procedure P_TOTAL_SUBNET_COUNT (ID integer) returns (SUBNET_COUNT bigint) as begin "
        "select count(*) from SUBNETS where :ID is null or SUBNET_ID = :ID into :SUBNET_COUNT; suspend; end",
        "create trigger ADDRESSES_AI for ADDRESSES after insert as begin post_event 'address_added'; end",
        "create trigger ADDRESSES_AD for ADDRESSES after delete as begin post_event 'address_deleted'; end",
        "create table USER_MESSAGES (USER_NAME varchar(63), MSG varchar(500), EXPIRY_DATE date, BEEN_READ char(1))",
        "create view V_USER_MESSAGES as select USER_NAME, MSG, EXPIRY_DATE, BEEN_READ from USER_MESSAGES "
        "where USER_NAME = CURRENT_USER",
        "create table USER_LOGOFF (USER_NAME varchar(63))",
        "create view V_USER_LOGOFF as select USER_NAME from USER_LOGOFF where USER_NAME = CURRENT_USER",
        "create procedure P_GENERATE_EVENT (EVENT_NAME varchar(64)) as begin post_event :EVENT_NAME; end",
    };
    for (const char* object : {"TNL_DATABASE_VERSION_HISTORY", "TNL_TABLES", "TNL_FIELDS", "FIELD_LOOKUPS",
                               "USER_SETTINGS", "V_USER_SETTINGS", "SYSTEM_SETTINGS", "V_SYSTEM_SETTINGS",
                               "DENIED_FUNCTIONS", "V_DENIED_USER_FUNCTIONS", "SUBNETS", "ADDRESSES",
                               "USER_MESSAGES", "V_USER_MESSAGES", "USER_LOGOFF", "V_USER_LOGOFF"})
        s << QStringLiteral("grant all on %1 to public").arg(QLatin1String(object));
    for (const char* proc : {"P_TOTAL_ADDRESS_COUNT", "P_TOTAL_SUBNET_COUNT", "P_GENERATE_EVENT"})
        s << QStringLiteral("grant execute on procedure %1 to public").arg(QLatin1String(proc));
    return s;
}

inline std::unique_ptr<FbTestDatabase> CreateSessionDatabase(int dbVersion = 2, int appVersion = 2)
{
    auto db = FbTestDatabase::createEmbedded();
    db->exec(SessionSchemaStatements());
    db->exec({QStringLiteral("insert into TNL_DATABASE_VERSION_HISTORY values (1, 1, 1, 'old')"),
              QStringLiteral("insert into TNL_DATABASE_VERSION_HISTORY values (2, %1, %2, 'http://updates.invalid/')")
                  .arg(dbVersion)
                  .arg(appVersion)});
    return db;
}

}  // namespace tarnel::test
