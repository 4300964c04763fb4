/*
 * Reads who is attached to the database and reaches those users through rows and events stored in
 * it. The name list has one entry per attachment; counting folds it into one row per user, while
 * the subtitle takes the unfolded total. Sending a message and logging users off both commit on
 * the caller's connection, so work already pending there is committed with theirs.
 */
#include "Tarnel.Database.ConnectedUsers.h"

#include "FirebirdClient/FbDataSet.h"
#include "Tarnel.Exceptions.h"

#include <QThread>

namespace tarnel {

QStringList ConnectedUserNames(TBaseDBConnection& connection)
{
    // MON$ATTACHMENTS lists only the attachments of the current database; a user without administrator
    // rights sees his own attachments only.
    // The monitoring tables are a snapshot of the transaction: QueryNames commits, so the next refresh sees
    // a new one.
    return QueryNames(connection, QStringLiteral("SELECT MON$USER FROM MON$ATTACHMENTS WHERE MON$SYSTEM_FLAG = 0 "
                                                 "ORDER BY MON$ATTACHMENT_ID"));
}

std::vector<TConnectedUser> CountConnectedUsers(const QStringList& names)
{
    std::vector<TConnectedUser> rows;
    for (const QString& name : names) {
        // A linear search keeps the rows in order of first appearance: A, B, A gives A with 2,
        // then B with 1.
        auto it = std::find_if(rows.begin(), rows.end(), [&](const TConnectedUser& r) { return r.UserName == name; });
        if (it != rows.end())
            ++it->Connections;
        else
            rows.push_back({name, 1});
    }
    return rows;
}

QString ConnectedUsersSubtitle(int attachments)
{
    return QStringLiteral("There are currently %1 user(s) connected to the database").arg(attachments);
}

QDateTime UserMessageExpiry(const QDate& date, const QTime& time)
{
    return QDateTime(date, time);
}

void SendUserMessage(TBaseDBConnection& connection, const QStringList& userNames, const QDateTime& expiry,
                     const QString& text)
{
    if (text.isEmpty())
        throw ETarnelError(QStringLiteral("The message cannot be empty."));
    // The size is in UTF-16 units, so a character outside the basic plane counts as two; exactly
    // 5000 still passes.
    if (text.size() > kMaxUserMessageLength)
        throw ETarnelError(QStringLiteral("The message is longer than %1 characters.").arg(kMaxUserMessageLength));
    connection.StartTransaction();
    for (const QString& user : userNames) {
        connection.SetParams({QStringLiteral("USER_NAME"), QStringLiteral("EXPIRY"), QStringLiteral("MSG")},
                             {TFieldType::ftString, TFieldType::ftDateTime, TFieldType::ftString},
                             {user, expiry, text});
        // A failure here rolls the transaction back before it is raised, so messages stored for
        // earlier users in the list go too.
        connection.ExecSQL(QStringLiteral("EXECUTE PROCEDURE P_GENERATE_USER_MESSAGE(:USER_NAME, :EXPIRY, :MSG)"));
    }
    connection.Commit();
}

void LogOffUsers(TBaseDBConnection& connection, const QStringList& userNames, const std::function<void()>& pause)
{
    connection.StartTransaction();
    for (const QString& user : userNames) {
        connection.SetParams({QStringLiteral("USER_NAME")}, {TFieldType::ftString}, {user});
        connection.OpenQuery(QStringLiteral("SELECT USER_NAME FROM USER_LOGOFF WHERE USER_NAME = :USER_NAME"));
        // At the end right after opening means no row. A name given twice finds the row inserted
        // for it moments ago and is skipped.
        const bool exists = !connection.GetDataSet().eof();
        connection.GetDataSet().close();
        if (!exists) {
            connection.SetParams({QStringLiteral("USER_NAME")}, {TFieldType::ftString}, {user});
            connection.ExecSQL(QStringLiteral("INSERT INTO USER_LOGOFF (USER_NAME) VALUES (:USER_NAME)"));
        }
    }
    connection.GetParams().Clear();
    connection.ExecSQL(QStringLiteral("EXECUTE PROCEDURE P_GENERATE_EVENT('user_logoff')"));
    // Firebird delivers a posted event only on commit, which also makes the rows visible to the
    // clients, so this must come before the pause.
    connection.Commit();
    if (pause)
        pause();
    else
        QThread::msleep(3000);
    connection.StartTransaction();
    connection.ExecSQL(QStringLiteral("DELETE FROM USER_LOGOFF"));
    connection.Commit();
}

} // namespace tarnel
