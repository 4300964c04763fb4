/*
 * Carries out Firebird administration over the services manager: listing and changing users,
 * reading the server log, shutting a database down and bringing it online. Each of these
 * operations sets up an OperationScope, has OpenService attach the service of its kind with the
 * Login data, starts a tagged request and reads the answer; the scope closes the service however
 * the operation ends. User data passes through the shared UserInfo, which supplies the fields for
 * adding and updating and receives what a lookup finds. Database creation goes through an
 * attachment of its own instead.
 */
#include "Tarnel.Database.Admin.Firebird.h"

#include "FirebirdClient/FbAttachment.h"
#include "FirebirdClient/FbService.h"
#include "Tarnel.Encoding.h"
#include "Tarnel.Exceptions.h"
#include "Tarnel.HourGlass.h"

#include <ibase.h>

#include <functional>

namespace tarnel {

using platform::FbParamBlock;
using platform::FbService;

namespace {

constexpr int64_t kNetworkRequestFailed = 335544721;

// The most of the server log read (rarely more than a few MB).
constexpr qsizetype kMaxServerLogBytes = qsizetype(256) * 1024 * 1024;

// The one scope guard of an operation: shows the hour-glass for its life, then runs what the operation must do
// at its end (close its service, report the empty status), whatever way the operation is left.
class OperationScope {
public:
    // The callback is stored before the hour-glass is shown. It runs from a destructor, which is
    // noexcept by default, so an exception leaving it would terminate the program.
    explicit OperationScope(std::function<void()> atEnd) : m_atEnd(std::move(atEnd)) { ShowHourGlass(); }
    ~OperationScope()
    {
        HideHourGlass();
        m_atEnd();
    }
    // A copy would hide the hour-glass and run the end step a second time.
    OperationScope(const OperationScope&) = delete;
    OperationScope& operator=(const OperationScope&) = delete;

private:
    std::function<void()> m_atEnd;
};

// Accepts either sign of a duplicate: SQL code -803, or one of two engine codes held by an
// EFIBInterBaseError. For an error of another type the cast gives null and the answer rests on the
// SQL code alone.
bool IsDuplicateUserError(const platform::EFIBError& e)
{
    if (e.sqlCode() == -803)
        return true;
    const auto* ib = dynamic_cast<const platform::EFIBInterBaseError*>(&e);
    return ib && (ib->hasCode(isc_unique_key_violation) || ib->hasCode(isc_no_dup));
}

} // namespace

TFBDatabaseAdmin::TFBDatabaseAdmin() = default;
// Defined here, where FbService is a complete type, which the deleter of a unique_ptr to it
// requires.
TFBDatabaseAdmin::~TFBDatabaseAdmin() = default;

// Closes what this kind still had open, then attaches with the current Login, so changed login
// data takes effect at the next operation. The returned reference points into the slot and
// outlives CloseService, but it is attached only until then. Callers set up their OperationScope
// first, so that a failed attach is cleaned up too.
FbService& TFBDatabaseAdmin::OpenService(Kind kind)
{
    DoStatus(QStringLiteral("Opening Database Connection"));
    CloseService(kind);
    // CloseService repeats this mapping and the two must agree, or a service would be opened in
    // one slot and closed in another. Any kind other than Security and Log falls to m_config.
    auto& slot = kind == Kind::Security ? m_security : kind == Kind::Log ? m_log : m_config;
    if (!slot)
        slot = std::make_unique<FbService>();
    slot->attach(Login.Server, Login.Port, Login.Username, Login.Password);
    return *slot;
}

// Detaches but keeps the FbService object, which the next OpenService attaches again. A kind that
// was never opened has an empty slot and is left alone, so the call is harmless at the end of an
// operation that failed early.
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

// Builds the request shared by adding and modifying a user, which differ only in the action tag.
// The tag goes in first, as it tells the services manager what the following items belong to.
FbParamBlock UserServiceRequest(uint8_t action, const TUserInfo& user)
{
    if (user.UserName.contains(QLatin1Char('*')))
        throw ETarnelError(QStringLiteral("Usernames cannot contain the '%1' character.").arg(QStringLiteral("*")));
    FbParamBlock request(0);
    request.addTag(action);
    request.addServiceString(isc_spb_sec_username, user.UserName);
    // An empty password would blank the user's password on Firebird 3; it is never sent.
    if (!user.Password.isEmpty())
        request.addServiceSecret(isc_spb_sec_password, user.Password);
    request.addServiceString(isc_spb_sec_firstname, user.FirstName);
    request.addServiceString(isc_spb_sec_middlename, user.MiddleName);
    request.addServiceString(isc_spb_sec_lastname, user.LastName);
    // The cast keeps the bit pattern: a GroupID of -1 travels as 4294967295, and number() turns
    // the same four bytes back into -1.
    request.addServiceInt(isc_spb_sec_groupid, static_cast<uint32_t>(user.GroupID));
    return request;
}

namespace {

// Gathers the data of successive answers into one array, without their headers, so an item split
// across two answers is whole again before it is parsed. The limit of 1000 rounds keeps a server
// that reports truncation forever from hanging the caller.
QByteArray ReadUserListAnswer(FbService& service)
{
    // Each answer: isc_info_svc_get_users, a two-byte length, the data, then isc_info_truncated while more follows.
    QByteArray data;
    const char items[] = {char(isc_info_svc_get_users)};
    for (int rounds = 0; rounds < 1000; ++rounds) {
        // 65535 is the largest size the unsigned short length parameter of isc_service_query can
        // express.
        QByteArray buffer(65535, '\0');
        platform::FbStatus st;
        isc_service_query(st.vector(), service.handle(), nullptr, 0, nullptr, sizeof items, items,
                          static_cast<unsigned short>(buffer.size()), buffer.data());
        st.check("isc_service_query");
        if (static_cast<unsigned char>(buffer[0]) != isc_info_svc_get_users)
            throw platform::EFIBError(QStringLiteral("Unexpected services manager answer"));
        const int len = static_cast<int>(isc_vax_integer(buffer.constData() + 1, 2));
        // The byte after the data is read below, so it must lie inside the buffer too. With 65535
        // bytes, a length of 65531 puts that byte at index 65534, the last one; 65532 is refused.
        if (len < 0 || 3 + len >= buffer.size())
            throw platform::EFIBError(QStringLiteral("Malformed services manager answer"));
        data += buffer.mid(3, len);
        // An answer without data ends the list even if it is marked truncated, since asking again
        // would bring no progress.
        if (len == 0 || static_cast<unsigned char>(buffer[3 + len]) != isc_info_truncated)
            return data;
    }
    throw platform::EFIBError(QStringLiteral("The services manager's user list does not end"));
}

// Reads the tagged items of a user list; a user starts at its name.
class UserListReader {
public:
    // Only a reference to the data is kept, so the array must outlive the reader. In ListUsers the
    // temporary lasts until the full expression ends, after read() has returned its own vector.
    explicit UserListReader(const QByteArray& data) : m_data(data) {}

    // Walks the items once from m_pos and moves the result out, so a reader serves for a single
    // call.
    std::vector<TUserInfo> read()
    {
        while (m_pos < m_data.size()) {
            const auto tag = static_cast<unsigned char>(m_data[m_pos++]);
            if (tag == isc_info_end)
                break;
            switch (tag) {
            case isc_spb_sec_username:
                m_users.emplace_back();
                m_users.back().UserName = text();
                break;
            case isc_spb_sec_firstname:
                current().FirstName = text();
                break;
            case isc_spb_sec_middlename:
                current().MiddleName = text();
                break;
            case isc_spb_sec_lastname:
                current().LastName = text();
                break;
            case isc_spb_sec_groupid:
                current().GroupID = number();
                break;
            case isc_spb_sec_userid:
            case isc_spb_sec_admin:
                // The value is not used, but its four bytes must be consumed for the next tag to
                // be found.
                number();
                break;
            default:
                // Items carry no common length field, so the end of an unknown one cannot be found
                // and reading on would take its data for tags.
                throw platform::EFIBError(QStringLiteral("Unexpected item %1 in the user list").arg(tag));
            }
        }
        return std::move(m_users);
    }

private:
    // Called before each access, so that a cut-off answer raises an error instead of being read
    // past its end.
    void need(int n) const
    {
        if (m_pos + n > m_data.size())
            throw platform::EFIBError(QStringLiteral("Malformed services manager answer"));
    }
    // Reads a two-byte length, low byte first, then that many bytes of Windows-1252 text. For
    // "ANN" the bytes 3, 0 come first and m_pos moves on by five in all. Length zero gives an
    // empty string.
    QString text()
    {
        need(2);
        const int n = static_cast<int>(isc_vax_integer(m_data.constData() + m_pos, 2));
        m_pos += 2;
        need(n);
        const QString t = FromWindows1252(m_data.mid(m_pos, n));
        m_pos += n;
        return t;
    }
    int32_t number()
    {
        need(4);
        const auto v = static_cast<int32_t>(isc_vax_integer(m_data.constData() + m_pos, 4));
        m_pos += 4;
        return v;
    }
    // A detail item ahead of the first user name has no user to belong to and is treated as a
    // malformed answer.
    TUserInfo& current()
    {
        if (m_users.empty())
            throw platform::EFIBError(QStringLiteral("Malformed services manager answer"));
        return m_users.back();
    }

    const QByteArray& m_data;
    qsizetype m_pos = 0;
    std::vector<TUserInfo> m_users;
};

} // namespace

// An empty userName leaves out the name item, which asks for all users. The service must already
// be attached.
std::vector<TUserInfo> TFBDatabaseAdmin::ListUsers(FbService& service, const QString& userName)
{
    FbParamBlock request(0);
    request.addTag(isc_action_svc_display_user);
    if (!userName.isEmpty())
        request.addServiceString(isc_spb_sec_username, userName);
    service.start(request);
    return UserListReader(ReadUserListAnswer(service)).read();
}

// Takes the first user listed. With an empty list UserInfo keeps its earlier contents, so a name
// that was not found does not clear it.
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

// The request is sent even when fill is false; the call then serves only to raise whatever error
// the lookup meets.
void TFBDatabaseAdmin::DisplayUser(const QString& userName, bool fill)
{
    const OperationScope scope([this] { CloseService(Kind::Security); });
    FbService& service = OpenService(Kind::Security);
    const auto listed = ListUsers(service, userName);
    if (fill)
        ReadUserFromService(listed);
}

void TFBDatabaseAdmin::AddUser()
{
    const OperationScope scope([this] {
        CloseService(Kind::Security);
        DoStatus(QString());
    });
    DoStatus(QStringLiteral("Creating User"));
    FbService& service = OpenService(Kind::Security);
    const FbParamBlock request = UserServiceRequest(isc_action_svc_add_user, UserInfo);
    // Both calls are inside the try, so a duplicate is recognised whether starting the action or
    // reading its output reports it. Other errors are rethrown with their original type.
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
    // Checked ahead of the scope, so a refusal opens no service and leaves UserInfo as it was. The
    // comparison ignores case: "sysdba" is refused as well.
    if (ProtectSYSDBA && userName.compare(QLatin1String("SYSDBA"), Qt::CaseInsensitive) == 0)
        throw ETarnelError(QStringLiteral("You cannot delete the SYSDBA user"));
    const OperationScope scope([this] {
        CloseService(Kind::Security);
        // Runs on failure too, so UserInfo does not go on describing a user who was being deleted.
        ClearUserInfo();
        DoStatus(QString());
    });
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
    const OperationScope scope([this] {
        CloseService(Kind::Security);
        DoStatus(QString());
    });
    DoStatus(QStringLiteral("Updating User"));
    FbService& service = OpenService(Kind::Security);
    ListUsers(service, userName); // its current data, as the service had it before the change
    // The argument names the user, whatever UserInfo.UserName says.
    TUserInfo changed = UserInfo;
    changed.UserName = userName;
    const FbParamBlock request = UserServiceRequest(isc_action_svc_modify_user, changed);
    service.start(request);
    service.readToEnd();
}

void TFBDatabaseAdmin::GetUser(const QString& userName)
{
    DisplayUser(userName, true);
}

void TFBDatabaseAdmin::RetrieveUsers()
{
    const OperationScope scope([this] {
        CloseService(Kind::Security);
        DoStatus(QString());
    });
    DoStatus(QStringLiteral("Retrieving Users"));
    FbService& service = OpenService(Kind::Security);
    const auto listed = ListUsers(service, QString());
    // Emptied only once the whole list has arrived, so a failed request leaves the previous users
    // in place.
    Users.Clear();
    for (const TUserInfo& u : listed)
        Users.Add(u.UserName, u.FirstName, u.MiddleName, u.LastName, QString(), u.GroupID);
}

void TFBDatabaseAdmin::ChangePassword(const QString& newPassword)
{
    if (newPassword == Login.Password)
        throw ETarnelAdminError(QStringLiteral("The new password is the same as the old one."));
    // Without this check the change would seem to succeed: UserServiceRequest leaves an empty
    // password out, and the user would keep the old one.
    if (newPassword.isEmpty())
        throw ETarnelAdminError(QStringLiteral("The password cannot be blank."));
    // Wipes the new password from UserInfo whether the change succeeds or throws. GetUser and
    // UpdateUser run scopes of their own inside this one, so hour-glass calls nest here.
    const OperationScope scope([this] { UserInfo.Password.clear(); });
    // A failure to read the user (server down, wrong login) is reported as it is; only the change itself
    // gets the security-database sentence.
    GetUser(Login.Username);
    UserInfo.Password = newPassword;
    try {
        UpdateUser(Login.Username);
    } catch (const std::exception&) {
        throw ETarnelAdminError(
            QStringLiteral("The password could not been changed. Please contact your Tarnel Administrator about "
                           "upgrading the security database."));
    }
}

// Passes each line to DoServerLogLine and, if lines is not null, also appends it there after
// whatever the list already holds. On cancelling, the lines read so far stay in the list.
void TFBDatabaseAdmin::GetServerLog(QStringList* lines)
{
    // Reset at the start, so a cancel left over from an earlier run does not stop this one; a
    // cancel set before the call is lost.
    CancelServerLog = false;
    const OperationScope scope([this] {
        CloseService(Kind::Log);
        DoStatus(QString());
    });
    DoStatus(QStringLiteral("Retrieving Server Log"));
    FbService& service = OpenService(Kind::Log);
    FbParamBlock request(0);
    request.addTag(isc_action_svc_get_fb_log);
    service.start(request);
    // A full answer at a time: a large log would take minutes a line at a time.
    platform::FbServiceLines output(service, kMaxServerLogBytes);
    while (!CancelServerLog) {
        const FbService::Poll p = output.next(0);
        if (p.kind == FbService::Poll::Kind::End)
            break;
        // A poll may bring neither a line nor the end; the loop then tests for cancelling and asks
        // again.
        if (p.kind != FbService::Poll::Kind::Line)
            continue;
        if (lines)
            lines->append(p.line);
        DoServerLogLine(p.line, CancelServerLog);
    }
}

void TFBDatabaseAdmin::ShutdownDatabase(int mode, int timeout)
{
    const OperationScope scope([this] {
        CloseService(Kind::Config);
        DoStatus(QString());
    });
    DoStatus(QStringLiteral("Shutting Down Database"));
    FbService& service = OpenService(Kind::Config);
    FbParamBlock request(0);
    request.addTag(isc_action_svc_properties);
    request.addServiceString(isc_spb_dbname, Login.Database);
    // Mode 1 refuses new transactions and mode 2 new attachments; any other value, 0 or 3 for
    // example, selects the full shutdown. The timeout is sent as the value of the chosen item.
    const uint8_t item = mode == 1   ? isc_spb_prp_deny_new_transactions
                         : mode == 2 ? isc_spb_prp_deny_new_attachments
                                     : isc_spb_prp_shutdown_db;
    request.addServiceInt(item, static_cast<uint32_t>(timeout));
    service.start(request);
    service.readToEnd();
}

void TFBDatabaseAdmin::BringDatabaseOnline()
{
    const OperationScope scope([this] {
        CloseService(Kind::Config);
        DoStatus(QString());
    });
    DoStatus(QStringLiteral("Bringing Database Online"));
    FbService& service = OpenService(Kind::Config);
    FbParamBlock request(0);
    request.addTag(isc_action_svc_properties);
    request.addServiceString(isc_spb_dbname, Login.Database);
    // Going online is a flag in the options item, unlike the shutdown modes, which are items of
    // their own.
    request.addServiceInt(isc_spb_options, isc_spb_prp_db_online);
    service.start(request);
    service.readToEnd();
}

// Uses only its arguments, not Login, so the new database can be on another server and under
// another user than the one being administered.
void TFBDatabaseAdmin::CreateDatabase(const QString& databaseName, const QString& userName, const QString& password,
                                      const QString& charSet, int pageSize)
{
    platform::FbLoginParams login;
    login.database = databaseName; // carries its own "server/port:" part for a remote server
    login.user = userName;
    login.password = password;
    login.charSet = charSet;
    login.dialect = 3;
    platform::FbAttachment db;
    db.create(login, pageSize);
    // Creating a database leaves it attached, and this function has no further use for the
    // connection.
    db.detach();
}

// Compares only the error's main code. Exceptions that are not EFIBInterBaseError give false.
bool TFBDatabaseAdmin::IsNetworkError(const std::exception& error) const
{
    const auto* e = dynamic_cast<const platform::EFIBInterBaseError*>(&error);
    return e && e->ibErrorCode() == kNetworkRequestFailed;
}

} // namespace tarnel
