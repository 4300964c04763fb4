// Server administration as the product sees it: users of the server's security database, the server log,
// shutting a database down and bringing it online, creating a database, recognising a network failure.
#pragma once

#include "Tarnel.Database.Connection.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

namespace tarnel {

struct TUserInfo {
    QString UserName, FirstName, MiddleName, LastName, Password;
    int32_t GroupID = 0;
};

class TUserList {
public:
    TUserInfo& Add(const QString& userName, const QString& firstName, const QString& middleName,
                   const QString& lastName, const QString& password, int32_t groupID);
    TUserInfo& Add(std::unique_ptr<TUserInfo> item);
    int Count() const { return static_cast<int>(m_items.size()); }
    TUserInfo& Items(int i) { return *m_items.at(static_cast<size_t>(i)); }
    const TUserInfo& Items(int i) const { return *m_items.at(static_cast<size_t>(i)); }
    void Clear() { m_items.clear(); }

private:
    std::vector<std::unique_ptr<TUserInfo>> m_items;
};

class TBaseDatabaseAdmin;
using TAdminStatusEvent = std::function<void(TBaseDatabaseAdmin* sender, const QString& text)>;
using TServerLogLineEvent = std::function<void(TBaseDatabaseAdmin* sender, const QString& line, bool& cancel)>;

class TBaseDatabaseAdmin {
public:
    TBaseDatabaseAdmin() = default;
    virtual ~TBaseDatabaseAdmin() = default;
    TBaseDatabaseAdmin(const TBaseDatabaseAdmin&) = delete;
    TBaseDatabaseAdmin& operator=(const TBaseDatabaseAdmin&) = delete;

    virtual void DoStatus(const QString& text);
    virtual void DoServerLogLine(const QString& line, bool& cancel);

    virtual void AddUser() = 0;
    virtual void DeleteUser(const QString& userName) = 0;
    virtual void UpdateUser(const QString& userName) = 0;
    virtual void GetUser(const QString& userName) = 0;
    virtual void RetrieveUsers() = 0;
    virtual void ChangePassword(const QString& newPassword) = 0;
    virtual void GetServerLog(QStringList* lines) = 0;
    // Mode 1 denies new transactions, 2 new attachments, anything else forces the shutdown.
    virtual void ShutdownDatabase(int mode, int timeout) = 0;
    virtual void BringDatabaseOnline() = 0;
    virtual void CreateDatabase(const QString& databaseName, const QString& userName, const QString& password,
                                const QString& charSet, int pageSize) = 0;
    virtual bool IsNetworkError(const std::exception& error) const = 0;

    TAdminStatusEvent OnStatus;
    TServerLogLineEvent OnServerLogLine;
    // The login its services attach with.
    TDBConnectionSettings Login;
    TUserInfo UserInfo;
    TUserList Users;
    bool ProtectSYSDBA = true;
    bool CancelServerLog = false;
};

}  // namespace tarnel
