// The users attached to the connected database, and what the maintenance wizard sends them through the
// product schema: a message (P_GENERATE_USER_MESSAGE) and a log-off request (USER_LOGOFF rows announced by
// the "user_logoff" event). Every call works on the connection it is given; database errors propagate.
#pragma once

#include "Tarnel.Database.Connection.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <functional>
#include <vector>

namespace tarnel {

// The user of every attachment of the connection's database, the caller's own included, in the order the
// server numbered them; the server's own attachments (garbage collector, cache writer) are left out.
QStringList ConnectedUserNames(TBaseDBConnection& connection);

// One row of the connected-users list.
struct TConnectedUser {
    QString UserName;
    int Connections = 0;
    bool operator==(const TConnectedUser&) const = default;
};

// One row per distinct name (exact comparison), in the order each name first appears, with its count.
std::vector<TConnectedUser> CountConnectedUsers(const QStringList& names);

// The page's subtitle; `attachments` counts attachments, not distinct users.
QString ConnectedUsersSubtitle(int attachments);

// Longest message text the product schema takes.
inline constexpr int kMaxUserMessageLength = 5000;

// The expiry of a message: the date picked (whole day) plus the time of day picked.
QDateTime UserMessageExpiry(const QDate& date, const QTime& time);

// Stores the message once for every user given, all in one transaction, committed at the end. An empty
// text, or one longer than kMaxUserMessageLength, is refused before anything is written.
void SendUserMessage(TBaseDBConnection& connection, const QStringList& userNames, const QDateTime& expiry,
                     const QString& text);

// Writes a USER_LOGOFF row for every user given that has none yet, posts "user_logoff" and commits; then
// `pause` (the clients' time to see the event; three seconds when empty) and deletes every USER_LOGOFF row.
void LogOffUsers(TBaseDBConnection& connection, const QStringList& userNames, const std::function<void()>& pause = {});

} // namespace tarnel
