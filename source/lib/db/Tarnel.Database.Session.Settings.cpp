// The session's settings documents: the user's and the system's rows of the settings tables, read at connect
// and the user's written back at disconnect.
#include "Tarnel.Database.Session.h"

#include "FirebirdClient/FbDataSet.h"
#include "Tarnel.Encoding.h"
#include "Tarnel.XML.Config.h"

#include <QBuffer>

namespace tarnel {

namespace {

// Name of the one sub-configuration that both documents are read through. The SQL below spells the
// same word for the row's SETTING_NAME.
const QString kDefault = QStringLiteral("DEFAULT");

// The bytes of a settings blob: binary blobs arrive as bytes, text blobs as Windows-1252 text.
QByteArray BlobBytes(const platform::FbValue& v)
{
    // The loader reads a byte stream, so text has to be turned back into bytes before it can be
    // parsed.
    if (v.kind() == platform::FbValue::Kind::Text)
        return ToWindows1252(v.toString());
    return v.toBytes();
}

} // namespace

void TTarnelDB::LoadSettingsDocuments()
{
    DoStatus(QStringLiteral("Loading user settings..."));
    if (!LoadStoredSettings(*m_userSettings, false, GetUserName())) {
        // A load that failed half way may have left parts behind, so the document is emptied and
        // given a blank default section. The getters below then still find one and the connect
        // goes on.
        m_userSettings->Clear();
        m_userSettings->SubConfigs().AddSubConfig(kDefault, true);
    }
    DoStatus(QStringLiteral("Loading system settings..."));
    if (!LoadStoredSettings(*m_systemSettings, true, GetUserName())) {
        m_systemSettings->Clear();
        m_systemSettings->SubConfigs().AddSubConfig(kDefault, true);
    }
    DoStatus(QStringLiteral("Loading function settings..."));
    // Needs the server's name for the user, which is known by now, since SYSDBA is exempt from
    // denials.
    LoadDeniedFunctions();
    const TXMLSubConfig* system = GetSystemSettings();
    // Read once the system document is in place. The value is in seconds (GetConnection multiplies
    // it by 1000), and 0, also the default for a missing entry, turns the timeout off.
    m_inactivity = system ? system->ReadInteger(QStringLiteral("Timeouts"), QStringLiteral("Inactivity"), 0) : 0;
}

TXMLSubConfig* TTarnelDB::GetUserSettings() const
{
    // The pointer belongs to the document and does not outlast its next Clear, so callers should
    // fetch it anew after a connect.
    return m_userSettings->SubConfigs().Find(kDefault);
}

TXMLSubConfig* TTarnelDB::GetSystemSettings() const
{
    return m_systemSettings->SubConfigs().Find(kDefault);
}

// Returns true when a row was found and parsed. False means no row or an unreadable one; the
// second is also noted in m_unreadableRows, which keeps SaveStoredSettings from overwriting it. An
// error opening the query propagates.
bool TTarnelDB::LoadStoredSettings(TXMLConfig& config, bool isSystem, const QString& userName)
{
    const QString source = isSystem ? QStringLiteral("V_SYSTEM_SETTINGS") : QStringLiteral("V_USER_SETTINGS");
    const QString user = userName.isEmpty() ? GetUserName() : userName;
    TBaseDBConnection* c = RequireConnection();
    c->SetParams({QStringLiteral("USER_NAME")}, {TFieldType::ftString}, {user});
    // Fetches the user's row together with the shared ones. COALESCE is needed because a NULL user
    // name does not compare equal to an empty string in SQL.
    c->OpenQuery(QStringLiteral("SELECT * FROM %1 WHERE SETTING_NAME='DEFAULT' AND "
                                "(USER_NAME=:USER_NAME OR COALESCE(USER_NAME, '')='')")
                     .arg(source));
    // The user's own row wins over the shared one: saving at disconnect writes the user's row, so loading the
    // shared one in its place would lose the user's settings.
    QByteArray data;
    bool compressed = false;
    bool found = false;
    QString rowUser;
    try {
        for (platform::FbDataSet& ds = c->GetDataSet(); !ds.eof(); ds.next()) {
            const QString rowName = ds.fieldByName(QStringLiteral("USER_NAME")).toString();
            const bool own = rowName == user;
            // Rows come in no set order. For USER1, a shared row read first is held until USER1's
            // own replaces it; if USER1's comes first, the loop ends there.
            if (found && !own)
                continue;
            // Noted before the blob is read, so that a failure while reading it marks the right
            // row.
            rowUser = rowName;
            found = true;
            data = BlobBytes(ds.fieldByName(QStringLiteral("SETTING_DATA")));
            compressed = ds.fieldByName(QStringLiteral("COMPRESSED")).toString() == QLatin1String("T");
            if (own)
                break;
        }
    } catch (const std::exception&) {
        if (found)
            m_unreadableRows.insert({isSystem, rowUser});
        return false;
    }
    if (!found)
        return false;
    try {
        QBuffer stream(&data);
        stream.open(QIODevice::ReadOnly);
        config.LoadFromStream(stream, compressed);
    } catch (const std::exception&) {
        // The session carries on with an empty document, but that row keeps what it holds.
        m_unreadableRows.insert({isSystem, rowUser});
        return false;
    }
    // A good read lifts an earlier mark, and saving works again.
    m_unreadableRows.erase({isSystem, rowUser});
    return true;
}

void TTarnelDB::SaveStoredSettings(TXMLConfig& config, bool isSystem, const QString& userName, bool commit)
{
    DoStatus(QStringLiteral("Saving settings..."));
    // User settings are read and written through the same view, whereas system settings are read
    // through a view and written to the table.
    const QString target = isSystem ? QStringLiteral("SYSTEM_SETTINGS") : QStringLiteral("V_USER_SETTINGS");
    // An empty name means the current user for user settings, but the shared row for system
    // settings.
    const QString user = !isSystem && userName.isEmpty() ? GetUserName() : userName;
    if (m_unreadableRows.contains({isSystem, user})) {
        DoStatus(QStringLiteral("The stored settings could not be read, so they are left as they are."));
        return;
    }
    TBaseDBConnection* c = RequireConnection();
    try {
        // The inner block ends the buffer's life before the bytes are used. They are written
        // compressed, which the COMPRESSED='T' in the statements below has to match.
        QByteArray data;
        {
            QBuffer stream(&data);
            stream.open(QIODevice::WriteOnly);
            config.SaveToStream(stream, true);
        }
        // Set once for the look-up and for the write that follows; the look-up itself uses just
        // USER_NAME.
        c->SetParams({QStringLiteral("BLOBDATA"), QStringLiteral("USER_NAME")},
                     {TFieldType::ftMemo, TFieldType::ftString}, {data, user});
        c->OpenQuery(QStringLiteral("SELECT SETTING_NAME FROM %1 WHERE SETTING_NAME='DEFAULT' AND USER_NAME=:USER_NAME")
                         .arg(target));
        const bool exists = !c->GetDataSet().eof();
        // An existing row is updated. Otherwise a named user gets a new row, and an empty name
        // creates the shared row, which is also flagged with DEFAULT_SETTINGS='T'.
        if (exists)
            c->ExecSQL(QStringLiteral("UPDATE %1 SET SETTING_DATA=:BLOBDATA, COMPRESSED='T' WHERE "
                                      "SETTING_NAME='DEFAULT' AND USER_NAME=:USER_NAME")
                           .arg(target));
        else if (!user.isEmpty())
            c->ExecSQL(QStringLiteral("INSERT INTO %1 (SETTING_NAME, USER_NAME, SETTING_DATA, COMPRESSED) VALUES "
                                      "('DEFAULT', :USER_NAME, :BLOBDATA, 'T')")
                           .arg(target));
        else
            c->ExecSQL(QStringLiteral("INSERT INTO %1 (SETTING_NAME, USER_NAME, SETTING_DATA, COMPRESSED, "
                                      "DEFAULT_SETTINGS) VALUES ('DEFAULT', '', :BLOBDATA, 'T', 'T')")
                           .arg(target));
        // Without commit the transaction stays with the caller, who then has to commit it or,
        // after an error, roll it back.
        if (commit)
            c->Commit();
    } catch (...) {
        if (commit) {
            try {
                c->Rollback();
            } catch (const std::exception& e) {
                // A failing rollback is just logged, so that the caller gets the error that made
                // the save fail.
                qWarning("Rolling back a failed settings save failed: %s", e.what());
            }
        }
        throw;
    }
}

} // namespace tarnel
