/*
 * Holds the list of server users and passes status texts and log lines to the handlers, where one
 * is set.
 */
#include "Tarnel.Database.Admin.h"

namespace tarnel {

TUserInfo& TUserList::Add(const QString& userName, const QString& firstName, const QString& middleName,
                          const QString& lastName, const QString& password, int32_t groupID)
{
    auto u = std::make_unique<TUserInfo>();
    u->UserName = userName;
    u->FirstName = firstName;
    u->MiddleName = middleName;
    u->LastName = lastName;
    u->Password = password;
    u->GroupID = groupID;
    return Add(std::move(u));
}

// The list owns each user through a pointer, so the returned reference stays valid while others
// are added and dies with Clear.
TUserInfo& TUserList::Add(std::unique_ptr<TUserInfo> item)
{
    m_items.push_back(std::move(item));
    return *m_items.back();
}

void TBaseDatabaseAdmin::DoStatus(const QString& text)
{
    if (OnStatus)
        OnStatus(this, text);
}

void TBaseDatabaseAdmin::DoServerLogLine(const QString& line, bool& cancel)
{
    if (OnServerLogLine)
        OnServerLogLine(this, line, cancel);
}

}  // namespace tarnel
