// Server administration through the Firebird services manager: "server/port" over TCP, or the embedded
// services manager when Server is empty. A service is attached only for the length of one operation.
#pragma once

#include "FirebirdClient/FbParamBlock.h"
#include "Tarnel.Database.Admin.h"

#include <memory>

namespace tarnel {

namespace platform {
class FbService;
} // namespace platform

// The security service's request for one user: action, name, password (only when given; the block is then wiped
// when it dies), names and group. A name holding "*" is refused.
platform::FbParamBlock UserServiceRequest(uint8_t action, const TUserInfo& user);

class TFBDatabaseAdmin : public TBaseDatabaseAdmin {
public:
    TFBDatabaseAdmin();
    ~TFBDatabaseAdmin() override;

    // "The user \"X\" already exists" for a duplicate; "*" in the name is refused before any server work.
    void AddUser() override;
    // SYSDBA (any letter case) is refused under ProtectSYSDBA before anything else happens.
    void DeleteUser(const QString& userName) override;
    // The argument names the user; UserInfo gives the new data. An empty UserInfo.Password leaves the
    // user's password as it is.
    void UpdateUser(const QString& userName) override;
    // UserInfo's names := the user's; no status texts.
    void GetUser(const QString& userName) override;
    void RetrieveUsers() override;
    void ChangePassword(const QString& newPassword) override;
    void GetServerLog(QStringList* lines) override;
    void ShutdownDatabase(int mode, int timeout) override;
    void BringDatabaseOnline() override;
    void CreateDatabase(const QString& databaseName, const QString& userName, const QString& password,
                        const QString& charSet, int pageSize) override;
    // Firebird error 335544721, network request to host failed.
    bool IsNetworkError(const std::exception& error) const override;

private:
    enum class Kind { Security, Log, Config };
    platform::FbService& OpenService(Kind kind);
    void CloseService(Kind kind);
    // Lists one user (or all with an empty name) through the security service.
    std::vector<TUserInfo> ListUsers(platform::FbService& service, const QString& userName);
    void ReadUserFromService(const std::vector<TUserInfo>& listed);
    void ClearUserInfo();
    void DisplayUser(const QString& userName, bool fill);

    std::unique_ptr<platform::FbService> m_security, m_log, m_config;
};

} // namespace tarnel
