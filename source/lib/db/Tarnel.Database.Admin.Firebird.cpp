#include "Tarnel.Database.Admin.Firebird.h"

#include "FirebirdClient/FbAttachment.h"
#include "FirebirdClient/FbService.h"
#include "Tarnel.Encoding.h"
#include "Tarnel.Exceptions.h"
#include "Tarnel.HourGlass.h"

#include <ibase.h>

namespace tarnel {

using platform::FbParamBlock;
using platform::FbService;

namespace {

constexpr int64_t kNetworkRequestFailed = 335544721;

// Shows the hour-glass for its life; an operation that reported a step ends with the empty status.
class OperationScope {
public:
    OperationScope(TBaseDatabaseAdmin& admin, bool reportsSteps) : m_admin(admin), m_reportsSteps(reportsSteps)
    {
        ShowHourGlass();
    }
    ~OperationScope()
    {
        HideHourGlass();
        if (m_reportsSteps)
            m_admin.DoStatus(QString());
    }

private:
    TBaseDatabaseAdmin& m_admin;
    bool m_reportsSteps;
};

bool IsDuplicateUserError(const platform::EFIBError& e)
{
    if (e.sqlCode() == -803)
        return true;
    const auto* ib = dynamic_cast<const platform::EFIBInterBaseError*>(&e);
    return ib && (ib->hasCode(isc_unique_key_violation) || ib->hasCode(isc_no_dup));
}

}  // namespace

TFBDatabaseAdmin::TFBDatabaseAdmin() = default;
TFBDatabaseAdmin::~TFBDatabaseAdmin() = default;

FbService& TFBDatabaseAdmin::OpenService(Kind kind)
{
    DoStatus(QStringLiteral("Opening Database Connection"));
    CloseService(kind);
    auto& slot = kind == Kind::Security ? m_security : kind == Kind::Log ? m_log : m_config;
    if (!slot)
        slot = std::make_unique<FbService>();
    slot->attach(Server, Port, Username, Password);
    return *slot;
}

void TFBDatabaseAdmin::CloseService(Kind kind)
{
    auto& slot = kind == Kind::Security ? m_security : kind == Kind::Log ? m_log : m_config;
    if (!slot)
        return;
    try {
        slot->detach();
    } catch (const std::exception&) {
        // A service that cannot be detached cleanly is dropped all the same.
    }
}

void TFBDatabaseAdmin::AssignUserToRequest(FbParamBlock& request) const
{
    if (UserInfo.UserName.contains(QLatin1Char('*')))
        throw ETarnelError(QStringLiteral("Usernames cannot contain the '%1' character.").arg(QStringLiteral("*")));
    request.addServiceString(isc_spb_sec_username, UserInfo.UserName);
    // An empty password would blank the user's password on Firebird 3; it is never sent.
    if (!UserInfo.Password.isEmpty())
        request.addServiceString(isc_spb_sec_password, UserInfo.Password);
    request.addServiceString(isc_spb_sec_firstname, UserInfo.FirstName);
    request.addServiceString(isc_spb_sec_middlename, UserInfo.MiddleName);
    request.addServiceString(isc_spb_sec_lastname, UserInfo.LastName);
    request.addServiceInt(isc_spb_sec_groupid, static_cast<uint32_t>(UserInfo.GroupID));
}

std::vector<TUserInfo> TFBDatabaseAdmin::ListUsers(FbService& service, const QString& userName)
{
    FbParamBlock request(0);
    request.addTag(isc_action_svc_display_user);
    if (!userName.isEmpty())
        request.addServiceString(isc_spb_sec_username, userName);
    service.start(request);

    // The answer: isc_info_svc_get_users, a two-byte length, then tagged items, a user starting at its name.
    QByteArray data;
    for (int rounds = 0; rounds < 1000; ++rounds) {
        QByteArray buffer(65535, '\0');
        const char items[] = {char(isc_info_svc_get_users)};
        platform::FbStatus st;
        isc_service_query(st.vector(), service.handle(), nullptr, 0, nullptr, 1, items,
                          static_cast<unsigned short>(buffer.size()), buffer.data());
        st.check("isc_service_query");
        if (static_cast<unsigned char>(buffer[0]) != isc_info_svc_get_users)
            throw platform::EFIBError(QStringLiteral("Unexpected services manager answer"));
        const int len = static_cast<int>(isc_vax_integer(buffer.constData() + 1, 2));
        if (len < 0 || 3 + len > buffer.size())
            throw platform::EFIBError(QStringLiteral("Malformed services manager answer"));
        data += buffer.mid(3, len);
        const auto after = static_cast<unsigned char>(buffer[3 + len]);
        if (len == 0 || after != isc_info_truncated)
            break;
    }

    std::vector<TUserInfo> users;
    int pos = 0;
    const auto need = [&](int n) {
        if (pos + n > data.size())
            throw platform::EFIBError(QStringLiteral("Malformed services manager answer"));
    };
    while (pos < data.size()) {
        const auto tag = static_cast<unsigned char>(data[pos++]);
        if (tag == isc_info_end)
            break;
        switch (tag) {
        case isc_spb_sec_username:
        case isc_spb_sec_firstname:
        case isc_spb_sec_middlename:
        case isc_spb_sec_lastname: {
            need(2);
            const int n = static_cast<int>(isc_vax_integer(data.constData() + pos, 2));
            pos += 2;
            need(n);
            const QString text = FromWindows1252(data.mid(pos, n));
            pos += n;
            if (tag == isc_spb_sec_username) {
                users.emplace_back();
                users.back().UserName = text;
            } else if (users.empty()) {
                throw platform::EFIBError(QStringLiteral("Malformed services manager answer"));
            } else if (tag == isc_spb_sec_firstname) {
                users.back().FirstName = text;
            } else if (tag == isc_spb_sec_middlename) {
                users.back().MiddleName = text;
            } else {
                users.back().LastName = text;
            }
            break;
        }
        case isc_spb_sec_userid:
        case isc_spb_sec_groupid:
        case isc_spb_sec_admin: {
            need(4);
            const auto v = static_cast<int32_t>(isc_vax_integer(data.constData() + pos, 4));
            pos += 4;
            if (tag == isc_spb_sec_groupid && !users.empty())
                users.back().GroupID = v;
            break;
        }
        default:
            throw platform::EFIBError(QStringLiteral("Unexpected item %1 in the user list").arg(tag));
        }
    }
    return users;
}

void TFBDatabaseAdmin::ReadUserFromService(const std::vector<TUserInfo>& listed)
{
    if (listed.empty())
        return;
    UserInfo.UserName = listed.front().UserName;
    UserInfo.FirstName = listed.front().FirstName;
    UserInfo.MiddleName = listed.front().MiddleName;
    UserInfo.LastName = listed.front().LastName;
}

void TFBDatabaseAdmin::ClearUserInfo()
{
    UserInfo.UserName.clear();
    UserInfo.FirstName.clear();
    UserInfo.MiddleName.clear();
    UserInfo.LastName.clear();
    UserInfo.Password.clear();
}

void TFBDatabaseAdmin::DisplayUser(const QString& userName, bool fill)
{
    ShowHourGlass();
    try {
        FbService& service = OpenService(Kind::Security);
        const auto listed = ListUsers(service, userName);
        if (fill)
            ReadUserFromService(listed);
    } catch (...) {
        HideHourGlass();
        CloseService(Kind::Security);
        throw;
    }
    HideHourGlass();
    CloseService(Kind::Security);
}

void TFBDatabaseAdmin::AddUser()
{
    OperationScope scope(*this, true);
    struct Close {
        TFBDatabaseAdmin* a;
        ~Close() { a->CloseService(Kind::Security); }
    } close{this};
    DoStatus(QStringLiteral("Creating User"));
    FbService& service = OpenService(Kind::Security);
    FbParamBlock request(0);
    request.addTag(isc_action_svc_add_user);
    AssignUserToRequest(request);
    try {
        service.start(request);
        service.readToEnd();
    } catch (const platform::EFIBError& e) {
        if (IsDuplicateUserError(e))
            throw ETarnelAdminError(QStringLiteral("The user \"%1\" already exists").arg(UserInfo.UserName));
        throw;
    }
}

void TFBDatabaseAdmin::DeleteUser(const QString& userName)
{
    if (ProtectSYSDBA && userName.compare(QLatin1String("SYSDBA"), Qt::CaseInsensitive) == 0)
        throw ETarnelError(QStringLiteral("You cannot delete the SYSDBA user"));
    OperationScope scope(*this, true);
    struct Close {
        TFBDatabaseAdmin* a;
        ~Close()
        {
            a->CloseService(Kind::Security);
            a->ClearUserInfo();
        }
    } close{this};
    DoStatus(QStringLiteral("Deleting User"));
    FbService& service = OpenService(Kind::Security);
    ClearUserInfo();
    UserInfo.UserName = userName;
    if (UserInfo.UserName.contains(QLatin1Char('*')))
        throw ETarnelError(QStringLiteral("Usernames cannot contain the '%1' character.").arg(QStringLiteral("*")));
    FbParamBlock request(0);
    request.addTag(isc_action_svc_delete_user);
    request.addServiceString(isc_spb_sec_username, userName);
    service.start(request);
    service.readToEnd();
}

void TFBDatabaseAdmin::UpdateUser(const QString& userName)
{
    OperationScope scope(*this, true);
    struct Close {
        TFBDatabaseAdmin* a;
        ~Close() { a->CloseService(Kind::Security); }
    } close{this};
    DoStatus(QStringLiteral("Updating User"));
    FbService& service = OpenService(Kind::Security);
    ListUsers(service, userName);  // its current data, as the service had it before the change
    // The argument names the user, whatever UserInfo.UserName says.
    const QString given = UserInfo.UserName;
    UserInfo.UserName = userName;
    FbParamBlock request(0);
    request.addTag(isc_action_svc_modify_user);
    try {
        AssignUserToRequest(request);
    } catch (...) {
        UserInfo.UserName = given;
        throw;
    }
    UserInfo.UserName = given;
    service.start(request);
    service.readToEnd();
}

void TFBDatabaseAdmin::GetUser(const QString& userName)
{
    DisplayUser(userName, true);
}

void TFBDatabaseAdmin::RetrieveUsers()
{
    OperationScope scope(*this, true);
    struct Close {
        TFBDatabaseAdmin* a;
        ~Close() { a->CloseService(Kind::Security); }
    } close{this};
    DoStatus(QStringLiteral("Retrieving Users"));
    FbService& service = OpenService(Kind::Security);
    const auto listed = ListUsers(service, QString());
    Users.Clear();
    for (const TUserInfo& u : listed)
        Users.Add(u.UserName, u.FirstName, u.MiddleName, u.LastName, QString(), u.GroupID);
}

void TFBDatabaseAdmin::ChangePassword(const QString& newPassword)
{
    if (newPassword == Password)
        throw ETarnelAdminError(QStringLiteral("The new password is the same as the old one."));
    if (newPassword.isEmpty())
        throw ETarnelAdminError(QStringLiteral("The password cannot be blank."));
    ShowHourGlass();
    struct Hide {
        ~Hide() { HideHourGlass(); }
    } hide;
    try {
        GetUser(Username);
        UserInfo.Password = newPassword;
        UpdateUser(Username);
    } catch (const std::exception&) {
        UserInfo.Password.clear();
        throw ETarnelAdminError(
            QStringLiteral("The password could not been changed. Please contact your Tarnel Administrator about "
                           "upgrading the security database."));
    }
    UserInfo.Password.clear();
}

void TFBDatabaseAdmin::GetServerLog(QStringList* lines)
{
    CancelServerLog = false;
    OperationScope scope(*this, true);
    struct Close {
        TFBDatabaseAdmin* a;
        ~Close() { a->CloseService(Kind::Log); }
    } close{this};
    DoStatus(QStringLiteral("Retrieving Server Log"));
    FbService& service = OpenService(Kind::Log);
    FbParamBlock request(0);
    request.addTag(isc_action_svc_get_fb_log);
    service.start(request);
    while (!CancelServerLog) {
        auto line = service.readLine();
        if (!line)
            break;
        if (lines)
            lines->append(*line);
        DoServerLogLine(*line, CancelServerLog);
    }
}

void TFBDatabaseAdmin::ShutdownDatabase(int mode, int timeout)
{
    OperationScope scope(*this, true);
    struct Close {
        TFBDatabaseAdmin* a;
        ~Close() { a->CloseService(Kind::Config); }
    } close{this};
    DoStatus(QStringLiteral("Shutting Down Database"));
    FbService& service = OpenService(Kind::Config);
    FbParamBlock request(0);
    request.addTag(isc_action_svc_properties);
    request.addServiceString(isc_spb_dbname, Database);
    const uint8_t item = mode == 1   ? isc_spb_prp_deny_new_transactions
                         : mode == 2 ? isc_spb_prp_deny_new_attachments
                                     : isc_spb_prp_shutdown_db;
    request.addServiceInt(item, static_cast<uint32_t>(timeout));
    service.start(request);
    service.readToEnd();
}

void TFBDatabaseAdmin::BringDatabaseOnline()
{
    OperationScope scope(*this, true);
    struct Close {
        TFBDatabaseAdmin* a;
        ~Close() { a->CloseService(Kind::Config); }
    } close{this};
    DoStatus(QStringLiteral("Bringing Database Online"));
    FbService& service = OpenService(Kind::Config);
    FbParamBlock request(0);
    request.addTag(isc_action_svc_properties);
    request.addServiceString(isc_spb_dbname, Database);
    request.addServiceInt(isc_spb_options, isc_spb_prp_db_online);
    service.start(request);
    service.readToEnd();
}

void TFBDatabaseAdmin::CreateDatabase(const QString& databaseName, const QString& userName,
                                      const QString& password, const QString& charSet, int pageSize)
{
    platform::FbLoginParams login;
    login.database = databaseName;  // carries its own "server/port:" part for a remote server
    login.user = userName;
    login.password = password;
    login.charSet = charSet;
    login.dialect = 3;
    platform::FbAttachment db;
    db.create(login, pageSize);
    db.detach();
}

bool TFBDatabaseAdmin::IsNetworkError(const std::exception& error) const
{
    const auto* e = dynamic_cast<const platform::EFIBInterBaseError*>(&error);
    return e && e->ibErrorCode() == kNetworkRequestFailed;
}

}  // namespace tarnel
