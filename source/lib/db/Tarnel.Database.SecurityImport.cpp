#include "Tarnel.Database.SecurityImport.h"

#include "FirebirdClient/FbAttachment.h"
#include "FirebirdClient/FbDataSet.h"
#include "FirebirdClient/FbService.h"
#include "FirebirdClient/FbStatement.h"
#include "FirebirdClient/FbTransaction.h"
#include "Tarnel.Database.Aliases.h"
#include "Tarnel.Database.ServerFiles.h"
#include "Tarnel.Encoding.h"
#include "Tarnel.Exceptions.h"
#include "Tarnel.ReadFile.h"

#include <firebird/Interface.h>
#include <ibase.h>

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnel {

using platform::FbAttachment;
using platform::FbDataSet;
using platform::FbLoginParams;
using platform::FbParamBlock;
using platform::FbService;
using platform::FbStatement;
using platform::FbTransaction;
using platform::FbValue;
using platform::TServiceControl;
using platform::TServiceState;

const char* const kSecurityImportSuccessText =
    "The security database has been successfully updated. Backups of all the affected files have been generated "
    "in the directories of the original files.\n"
    "\n"
    "NOTE: The security in Firebird 2.0 has been greatly improved. However, when using an upgraded database some "
    "of the security features are not implemented until you have done the following:\n"
    "\n"
    "  1. Change the SYSDBA password\n"
    "  2. Have all your users change their passwords (this can be done via the Tarnel V3 Client)\n"
    "  3. Set LegacyHash to 0 in the \"firebird.conf\" file (this file can be found in the Firebird Server "
    "directory).\n"
    "  4. Stop and restart the Firebird Server for the configuration change to take effect.\n"
    "\n"
    "If you wish to cancel the changes to the security database, click \"Cancel\" otherwise click \"OK'.";

namespace {

constexpr qint64 kMaxConfBytes = 4 * 1024 * 1024;

const char* const kCancelledText = "The changes have been cancelled.";

QString ConfigDirectory(unsigned which)
{
    Firebird::IMaster* master = Firebird::fb_get_master_interface();
    Firebird::IConfigManager* config = master ? master->getConfigManager() : nullptr;
    const char* dir = config ? config->getDirectory(which) : nullptr;
    return dir ? QFile::decodeName(dir) : QString();
}

// Year, month, day, hour, minute, milliseconds; each name takes its own reading of the clock.
// A lock on a file in a run's work folder, held for the run's life; the kernel lets go of it when the run
// dies however it dies.
class TRunMark {
public:
    explicit TRunMark(const QString& folder)
    {
        m_fd = ::open(QFile::encodeName(folder + QStringLiteral("/run.lock")).constData(),
                      O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (m_fd < 0 || ::flock(m_fd, LOCK_EX | LOCK_NB) != 0)
            throw EFileError(QStringLiteral("Cannot mark the work folder \"%1\" as in use").arg(folder));
    }
    ~TRunMark()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    TRunMark(const TRunMark&) = delete;
    TRunMark& operator=(const TRunMark&) = delete;

    // Whether a live run holds the folder's mark.
    static bool Alive(const QString& folder)
    {
        const int fd = ::open(QFile::encodeName(folder + QStringLiteral("/run.lock")).constData(),
                              O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return false;
        const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        ::close(fd);
        return held;
    }

private:
    int m_fd = -1;
};

QString Stamp()
{
    QThread::msleep(2); // two readings never give the same stamp
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyy_MM_dd_hh_mm_zzz"));
}

QString StripControlChars(const QString& text)
{
    QString out;
    for (QChar c : text)
        if (c.unicode() >= 0x20 && c.unicode() != 0x7f)
            out += c;
    return out;
}

// "Key = value" of an active line (no "#" before it), the key compared without regard to case.
bool IsSettingLine(const QString& line, const QString& key, bool commented)
{
    QString text = line.trimmed();
    if (commented) {
        if (!text.startsWith(QLatin1Char('#')))
            return false;
        text = text.mid(1).trimmed();
    } else if (text.startsWith(QLatin1Char('#'))) {
        return false;
    }
    const qsizetype eq = text.indexOf(QLatin1Char('='));
    return eq > 0 && text.left(eq).trimmed().compare(key, Qt::CaseInsensitive) == 0;
}

QString SettingValue(const QString& line)
{
    QString text = line.mid(line.indexOf(QLatin1Char('=')) + 1);
    const qsizetype hash = text.indexOf(QLatin1Char('#'));
    if (hash >= 0)
        text = text.left(hash);
    return text.trimmed();
}

void SetSetting(QStringList& lines, const QString& key, const std::function<QString(const QString&)>& value,
                const QString& unsetValue)
{
    for (int i = lines.size() - 1; i >= 0; --i) {
        if (IsSettingLine(lines[i], key, false)) {
            lines[i] = key + QStringLiteral(" = ") + value(SettingValue(lines[i]));
            return;
        }
    }
    for (int i = lines.size() - 1; i >= 0; --i) {
        if (IsSettingLine(lines[i], key, true)) {
            lines[i] = key + QStringLiteral(" = ") + value(unsetValue);
            return;
        }
    }
    lines << key + QStringLiteral(" = ") + value(unsetValue);
}

QString AddToList(const QString& list, const QString& item)
{
    QStringList items;
    for (const QString& part : list.split(QRegularExpression(QStringLiteral("[,;\\s]+")), Qt::SkipEmptyParts))
        items << part;
    if (!items.contains(item, Qt::CaseInsensitive))
        items << item;
    return items.join(QStringLiteral(", "));
}

QByteArray JoinLines(const QStringList& lines)
{
    QByteArray bytes = lines.join(QLatin1Char('\n')).toUtf8();
    if (!lines.isEmpty())
        bytes += '\n';
    return bytes;
}

bool RelationExists(FbAttachment& db, FbTransaction& tr, const QString& name)
{
    FbDataSet ds(db);
    const FbValue value(name);
    ds.open(tr, QStringLiteral("SELECT COUNT(*) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = :N"),
            [&](const QString&) { return &value; });
    return ds.field(0).toInt64() > 0;
}

QString Trimmed(const FbValue& v)
{
    QString s = v.toString();
    while (s.endsWith(QLatin1Char(' ')))
        s.chop(1);
    return s;
}

// The file a link names (Debian links the server's firebird.conf to /etc): the backup is kept beside it and
// put back over it, leaving the link in place.
QString ThroughLink(const QString& path)
{
    const QFileInfo info(path);
    return info.isSymLink() && info.exists() ? info.canonicalFilePath() : path;
}

// Whether two paths name one file (links followed).
bool SameFile(const QString& a, const QString& b)
{
    struct stat sa {
    }, sb{};
    return ::stat(QFile::encodeName(a).constData(), &sa) == 0 && ::stat(QFile::encodeName(b).constData(), &sb) == 0
           && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// A rename or link in the folder reaches the disk before the next step counts on it.
void SyncFolderOf(const QString& path)
{
    const int fd =
        ::open(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

void SyncFile(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        if (fd >= 0)
            ::close(fd);
        throw EFileError(QStringLiteral("Cannot write \"%1\" to the disk").arg(path));
    }
    ::close(fd);
}

// The original under a second name beside it: a second link to the very file, so the file that is put in its
// place later leaves it untouched; where the file system has no links, a whole copy takes the name by one
// rename, so the name never shows a part of it.
void KeepBeside(const QString& original, const QString& backup, const TFileOwner& owner)
{
    if (::link(QFile::encodeName(original).constData(), QFile::encodeName(backup).constData()) != 0) {
        const QString part = backup + QStringLiteral(".part");
        CopyFileExclusive(original, part, owner.Owner, owner.Group, owner.Mode);
        if (::rename(QFile::encodeName(part).constData(), QFile::encodeName(backup).constData()) != 0) {
            QFile::remove(part);
            throw EFileError(QStringLiteral("Could not copy the file \"%1\" to \"%2\"").arg(original, backup));
        }
    }
    SyncFolderOf(backup);
}

// The security database as the server names it: its setting may still hold the folder macros of the
// configuration, or be an alias of the server's databases.conf.
QString ResolveSecurityDatabase(QString path, const QString& serverRoot)
{
    const auto expand = [&](QString text) {
        QString root = serverRoot;
        while (root.size() > 1 && root.endsWith(QLatin1Char('/')))
            root.chop(1);
        text.replace(QLatin1String("$(root)"), root);
        text.replace(QLatin1String("$(dir_secDb)"), ConfigDirectory(Firebird::IConfigManager::DIR_SECDB));
        return text;
    };
    path = expand(path);
    if (QFileInfo(path).isAbsolute())
        return path;
    TDatabasesConf aliases(QDir(serverRoot).filePath(QStringLiteral("databases.conf")));
    aliases.Load();
    for (const TDatabaseAlias& alias : aliases.Aliases()) {
        if (alias.Name.compare(path, Qt::CaseInsensitive) == 0)
            return expand(alias.Path);
    }
    return path;
}

} // namespace

// The whole run; the roll-back state it leaves behind is in the members. What another thread's GiveUp reads
// (the files replaced, their backups, the work folder) changes only under m_filesLock.
class TSecurityImport::Impl {
public:
    explicit Impl(TSecurityImportSettings s)
        : m_s(std::move(s)), m_services(m_s.ServiceControl), m_dir(m_s.FirebirdDirectory),
          m_conf(ThroughLink(QDir(m_s.FirebirdDirectory).filePath(QStringLiteral("firebird.conf"))))
    {
    }

    std::optional<QString> run()
    {
        try {
            importUsers();
            return std::nullopt;
        } catch (const std::exception& e) {
            // Whatever failed after a give-up failed for it (its work folder was taken away).
            const QString error = m_givenUp ? QString::fromLatin1(kCancelledText) : ExceptionMessage(e);
            rollBack(error);
            return error;
        }
    }

    void cancel() { m_cancel = true; }
    bool rollingBack() const { return m_rollingBack; }

    void giveUp(const QString& error, const std::function<void(const QString&)>& log)
    {
        QStringList lines{QStringLiteral("*** Critical Error: ") + StripControlChars(error),
                          QStringLiteral("*** Critical Error: Restoring original settings. Please wait...")};
        const auto note = [&](const QString& line) { lines << line; };
        {
            const std::lock_guard guard(m_filesLock);
            m_givenUp = true;
            for (const auto& putBack : {&Impl::putSecurityBack, &Impl::putConfBack}) {
                try {
                    (this->*putBack)(note);
                } catch (const std::exception& e) {
                    note(QStringLiteral("*** Secondary Error: ") + StripControlChars(ExceptionMessage(e)));
                }
            }
            // Holds the old password hashes; a server still working in it keeps only what it has open.
            if (!m_workFolder.isEmpty() && QFileInfo::exists(m_workFolder) && !QDir(m_workFolder).removeRecursively())
                note(QStringLiteral("*** Secondary Error: Cannot remove the work folder \"%1\"").arg(m_workFolder));
        }
        if (m_startedWithNewFiles)
            lines << QStringLiteral("*** Critical Error: The original files were put back while the Firebird service "
                                    "\"%1\" may still run with the imported users and settings: restart the service.")
                         .arg(unit());
        else if (m_stoppedServer && m_wasRunning)
            lines << QStringLiteral("*** Critical Error: The Firebird service \"%1\" was stopped for the import and "
                                    "may not run again yet: start it if it does not.")
                         .arg(unit());
        lines << QStringLiteral("Upgrade aborted") << QStringLiteral("Failed.");
        for (const QString& line : lines)
            log(line);
    }

private:
    void log(const QString& line) const
    {
        if (m_s.Log)
            m_s.Log(line);
    }

    const QString& unit() const { return m_s.ServiceControl.unit; }

    // Between two steps: a Cancel, or a give-up, ends the run here.
    void step() const
    {
        if (m_cancel || m_givenUp)
            throw ETarnelError(QString::fromLatin1(kCancelledText));
    }

    // A change to the server's files, made and recorded whole before a give-up can look at them.
    void fileStep(const std::function<void()>& change)
    {
        const std::lock_guard guard(m_filesLock);
        if (m_givenUp)
            throw ETarnelError(QString::fromLatin1(kCancelledText));
        change();
    }

    void startServer(const QString& line)
    {
        log(line);
        if (!m_services.StartService(unit()))
            throw ETarnelError(QStringLiteral("The Firebird service \"%1\" could not be started.").arg(unit()));
        m_stoppedServer = false;
        const std::lock_guard guard(m_filesLock);
        if (m_securityReplaced || m_confReplaced)
            m_startedWithNewFiles = true;
    }

    void stopServer()
    {
        log(QStringLiteral("Stopping Firebird Service. Please wait..."));
        m_stoppedServer = true;
        if (!m_services.StopService(unit()))
            throw ETarnelError(QStringLiteral("The Firebird service \"%1\" could not be stopped.").arg(unit()));
        m_startedWithNewFiles = false;
    }

    FbService attachService() const
    {
        FbService service;
        service.attach(m_s.Server, m_s.Port, QStringLiteral("SYSDBA"), m_s.Password);
        return service;
    }

    // The server at the port must be the one whose firebird.conf is in the folder: its security database is
    // the one replaced, its service the one stopped.
    void identifyServer()
    {
        FbService service = attachService();
        const QString root = QFile::decodeName(service.infoText(isc_info_svc_get_env));
        const QString reported = QFile::decodeName(service.infoText(isc_info_svc_user_dbpath));
        service.detach();
        const QString serverConf = QDir(root).filePath(QStringLiteral("firebird.conf"));
        if (!SameFile(serverConf, m_conf))
            throw ETarnelError(QStringLiteral("The Firebird directory \"%1\" and the port %2 do not belong to one "
                                              "server: the server at port %2 reads \"%3\".")
                                   .arg(m_dir)
                                   .arg(m_s.Port)
                                   .arg(ThroughLink(serverConf)));
        m_securityDb = ResolveSecurityDatabase(reported, root);
        if (!QFileInfo(m_securityDb).isFile())
            throw ETarnelError(QStringLiteral("The security database \"%1\" of the server at port %2 is not a file "
                                              "on this machine.")
                                   .arg(m_securityDb)
                                   .arg(m_s.Port));
        if (m_s.Target)
            m_s.Target(m_securityDb);
    }

    // A service that stopped another server than the one at the port would leave its files in use.
    bool serverAnswers() const
    {
        try {
            attachService();
        } catch (const platform::EFIBError&) {
            return false;
        }
        return true;
    }

    void checkServerStopped() const
    {
        if (serverAnswers())
            throw ETarnelError(QStringLiteral("The Firebird service \"%1\" has stopped, but a server still answers at "
                                              "port %2: the service does not run the server of \"%3\".")
                                   .arg(unit())
                                   .arg(m_s.Port)
                                   .arg(m_dir));
    }

    void importUsers()
    {
        if (geteuid() != 0)
            throw ETarnelError(QStringLiteral("Importing the users of an old security database needs root rights: it "
                                              "replaces the server's security database and configuration."));
        for (const QString& f : {m_s.OldSecurityDatabase, m_conf}) {
            if (!QFileInfo(f).isFile())
                throw ETarnelError(QStringLiteral("The file \"%1\" does not exist.").arg(f));
        }

        step();
        m_wasRunning = m_services.GetServiceState(unit()) == TServiceState::Running;
        // A server that answers at the port while the service is stopped is another server: starting the
        // service would start a server the import does not act on.
        if (!m_wasRunning && serverAnswers())
            throw ETarnelError(QStringLiteral("The Firebird service \"%1\" is stopped, but a server answers at port "
                                              "%2: the service does not run the server of \"%3\".")
                                   .arg(unit())
                                   .arg(m_s.Port)
                                   .arg(m_dir));
        if (!m_wasRunning)
            startServer(QStringLiteral("Starting Firebird Service. Please wait..."));
        step();
        identifyServer();

        // Everything the server writes goes to a private folder beside its security database, owned by the
        // server's user; the new security database is built there too, so one rename puts it in place.
        const TFileOwner securityOwner = FileOwnerOf(m_securityDb);
        const QString securityDir = QFileInfo(m_securityDb).absolutePath();
        RemoveDeadImportFolders(securityDir);
        std::optional<QTemporaryDir> made;
        fileStep([&] {
            made.emplace(securityDir + QStringLiteral("/tnl-import-XXXXXX"));
            if (made->isValid())
                m_workFolder = made->path();
        });
        const QTemporaryDir& work = *made;
        if (!work.isValid())
            throw EFileError(QStringLiteral("Cannot create a work folder in \"%1\"").arg(securityDir));
        // Held while this run lives: a later run sees the folder of a run that was killed and removes it.
        const TRunMark mark(work.path());
        if (::chown(QFile::encodeName(work.path()).constData(), securityOwner.Owner, securityOwner.Group) != 0)
            throw EFileError(QStringLiteral("Cannot hand the work folder \"%1\" to the server").arg(work.path()));

        step();
        log(QStringLiteral("Backing up and restoring the FB1 database"));
        const QString workCopy = work.filePath(Stamp() + QStringLiteral(".tmp"));
        backupAndRestore(work, workCopy, securityOwner);

        step();
        log(QStringLiteral("Connecting to the FB1 security database"));
        const std::vector<TOldSecurityUser> users = readOldUsers(workCopy);

        step();
        stopServer();
        checkServerStopped();

        step();
        log(QStringLiteral("Copying security database to FB2 directory"));
        // Built from the stopped server's file while the original stays in place.
        const QString building = work.filePath(QStringLiteral("security.fdb"));
        CopyFileExclusive(m_securityDb, building, securityOwner.Owner, securityOwner.Group, securityOwner.Mode);
        writeLegacyUsers(building, users);
        SyncFile(building);
        keepOriginals(securityOwner);
        fileStep([&] {
            if (::rename(QFile::encodeName(building).constData(), QFile::encodeName(m_securityDb).constData()) != 0)
                throw EFileError(
                    QStringLiteral("Could not copy the file \"%1\" to \"%2\"").arg(building, m_securityDb));
            m_securityReplaced = true;
            SyncFolderOf(m_securityDb);
        });

        step();
        log(QStringLiteral("Updating the Firebird configuration file (%1)").arg(m_conf));
        QString text = DecodeFileText(ReadLimitedFile(m_conf, kMaxConfBytes));
        text.remove(QLatin1Char('\r'));
        QStringList lines = text.split(QLatin1Char('\n'));
        if (!lines.isEmpty() && lines.last().isEmpty())
            lines.removeLast();
        const QByteArray updated = JoinLines(EnableLegacyAuthentication(lines));
        // Written beside, synced and renamed into place.
        fileStep([&] {
            ReplaceServerFile(m_conf, updated);
            m_confReplaced = true;
            SyncFolderOf(m_conf);
        });
        if (ReadLimitedFile(m_conf, kMaxConfBytes) != updated)
            throw ETarnelError(
                QStringLiteral("Unable to update \"%1\". Please check that it is not write protected").arg(m_conf));

        step();
        startServer(QStringLiteral("Restarting Firebird Service. Please wait..."));

        step();
        // Given up on while it asked: the files are back already, whatever the answer.
        if ((m_s.Confirm && !m_s.Confirm()) || m_givenUp)
            throw ETarnelError(QString::fromLatin1(kCancelledText));
        log(QStringLiteral(" "));
        log(QStringLiteral("Done."));
    }

    // The time-stamped backups beside the originals, each recorded once it is whole.
    void keepOriginals(const TFileOwner& securityOwner)
    {
        const QFileInfo security(m_securityDb);
        const QString securityBackup = security.absolutePath() + QLatin1Char('/') + security.completeBaseName()
                                       + QLatin1Char('_') + Stamp() + QLatin1Char('.') + security.suffix();
        fileStep([&] {
            KeepBeside(m_securityDb, securityBackup, securityOwner);
            m_securityBackup = securityBackup;
        });
        const TFileOwner confOwner = FileOwnerOf(m_conf);
        const QString confBackup =
            QFileInfo(m_conf).absolutePath() + QStringLiteral("/firebird_") + Stamp() + QStringLiteral(".conf");
        fileStep([&] {
            KeepBeside(m_conf, confBackup, confOwner);
            m_confBackup = confBackup;
        });
    }

    void backupAndRestore(const QTemporaryDir& work, const QString& workCopy, const TFileOwner& owner)
    {
        const QFileInfo source(m_s.OldSecurityDatabase);
        const QString suffix = source.suffix().toLower();
        const bool isBackup = suffix == QLatin1String("fbk") || suffix == QLatin1String("gbk");
        // The server reads a private copy, never the file the user chose.
        const QString copy = work.filePath(isBackup ? QStringLiteral("source.fbk") : QStringLiteral("source.fdb"));
        CopyFileExclusive(source.absoluteFilePath(), copy, owner.Owner, owner.Group, 0600);
        const QString backup = workCopy + QStringLiteral(".fbk");
        FbService service = attachService();
        if (!isBackup) {
            FbParamBlock request(0);
            request.addTag(isc_action_svc_backup);
            request.addServiceString(isc_spb_dbname, copy);
            request.addServiceString(isc_spb_bkp_file, backup);
            service.start(request);
            service.readToEnd();
            step();
        }
        FbParamBlock request(0);
        request.addTag(isc_action_svc_restore);
        request.addServiceString(isc_spb_bkp_file, isBackup ? copy : backup);
        request.addServiceString(isc_spb_dbname, workCopy);
        request.addServiceInt(isc_spb_options, isc_spb_res_create);
        service.start(request);
        service.readToEnd();
        service.detach();
        QFile::remove(backup);
        QFile::remove(copy);
    }

    std::vector<TOldSecurityUser> readOldUsers(const QString& workCopy)
    {
        FbLoginParams login;
        login.server = m_s.Server;
        login.port = m_s.Port;
        login.database = workCopy;
        login.user = QStringLiteral("SYSDBA");
        login.password = m_s.Password;
        FbAttachment db;
        db.attach(login);
        FbTransaction tr(db);

        log(QStringLiteral("Analysing source database"));
        if (!RelationExists(db, tr, QStringLiteral("USERS")))
            throw ETarnelError(QStringLiteral("The source database is not a Firebird 1.x security database"));
        if (RelationExists(db, tr, QStringLiteral("RDB$USERS")) || RelationExists(db, tr, QStringLiteral("PLG$USERS")))
            throw ETarnelError(
                QStringLiteral("The source database has already been upgraded or is a Firebird 2 security database"));

        log(QStringLiteral("Upgrading the FB1 security database"));
        // A database once upgraded by an earlier tool keeps its users in USERS2 (USERS is then a view), unless
        // it belongs to the password service, whose USERS is the table.
        const bool passwordService = RelationExists(db, tr, QStringLiteral("USER_EDIT_VERSIONS"));
        const QString table = !passwordService && RelationExists(db, tr, QStringLiteral("USERS2"))
                                  ? QStringLiteral("USERS2")
                                  : QStringLiteral("USERS");
        std::vector<TOldSecurityUser> users;
        FbDataSet ds(db);
        ds.open(tr, QStringLiteral("SELECT USER_NAME, GROUP_NAME, UID, GID, PASSWD, FIRST_NAME, MIDDLE_NAME, "
                                   "LAST_NAME FROM %1 ORDER BY USER_NAME")
                        .arg(table));
        while (!ds.eof()) {
            TOldSecurityUser u;
            u.UserName = Trimmed(ds.field(0)).trimmed();
            u.GroupName = Trimmed(ds.field(1));
            u.Uid = ds.field(2).isNull() ? 0 : int(ds.field(2).toInt64());
            u.Gid = ds.field(3).isNull() ? 0 : int(ds.field(3).toInt64());
            u.PasswordHash = ds.field(4).toBytes().trimmed();
            u.FirstName = Trimmed(ds.field(5));
            u.MiddleName = Trimmed(ds.field(6));
            u.LastName = Trimmed(ds.field(7));
            // Names the server's user table cannot hold are refused rather than cut.
            if (u.UserName.isEmpty() || u.UserName.size() > 31 || u.PasswordHash.size() > 64)
                throw ETarnelError(QStringLiteral("The user \"%1\" of the source database cannot be imported.")
                                       .arg(StripControlChars(u.UserName)));
            users.push_back(u);
            ds.next();
        }
        ds.close();
        tr.commit();
        db.detach();
        return users;
    }

    void writeLegacyUsers(const QString& path, const std::vector<TOldSecurityUser>& users)
    {
        FbLoginParams login;
        login.database = path; // embedded: the server is stopped
        login.user = QStringLiteral("SYSDBA");
        FbAttachment db;
        db.attach(login);
        {
            FbTransaction tr(db);
            if (!RelationExists(db, tr, QStringLiteral("PLG$USERS"))) {
                FbStatement ddl(db);
                ddl.prepare(
                    tr, QStringLiteral("CREATE TABLE PLG$USERS ("
                                       "PLG$USER_NAME VARCHAR(31) CHARACTER SET UNICODE_FSS NOT NULL PRIMARY KEY, "
                                       "PLG$GROUP_NAME VARCHAR(31) CHARACTER SET UNICODE_FSS, "
                                       "PLG$UID INTEGER, PLG$GID INTEGER, "
                                       "PLG$PASSWD VARCHAR(64) CHARACTER SET OCTETS NOT NULL, "
                                       "PLG$COMMENT BLOB SUB_TYPE TEXT CHARACTER SET UNICODE_FSS, "
                                       "PLG$FIRST_NAME VARCHAR(32) CHARACTER SET UNICODE_FSS DEFAULT _UNICODE_FSS '', "
                                       "PLG$MIDDLE_NAME VARCHAR(32) CHARACTER SET UNICODE_FSS DEFAULT _UNICODE_FSS '', "
                                       "PLG$LAST_NAME VARCHAR(32) CHARACTER SET UNICODE_FSS DEFAULT _UNICODE_FSS '')"));
                ddl.execute(tr);
            }
            tr.commit();
        }
        FbTransaction tr(db);
        for (const TOldSecurityUser& u : users) {
            // SYSDBA keeps the password it has on this server: an old hash would open a second way in.
            if (u.UserName.compare(QLatin1String("SYSDBA"), Qt::CaseInsensitive) == 0)
                continue;
            const QHash<QString, FbValue> values{
                {QStringLiteral("NAME"), FbValue(u.UserName.toUpper())},
                {QStringLiteral("GRP"), u.GroupName.isEmpty() ? FbValue() : FbValue(u.GroupName)},
                {QStringLiteral("UID"), FbValue(u.Uid)},
                {QStringLiteral("GID"), FbValue(u.Gid)},
                {QStringLiteral("PASSWD"), FbValue(u.PasswordHash)},
                {QStringLiteral("FIRST"), FbValue(u.FirstName)},
                {QStringLiteral("MIDDLE"), FbValue(u.MiddleName)},
                {QStringLiteral("LAST"), FbValue(u.LastName)},
            };
            FbStatement st(db);
            st.prepare(tr, QStringLiteral("UPDATE OR INSERT INTO PLG$USERS (PLG$USER_NAME, PLG$GROUP_NAME, PLG$UID, "
                                          "PLG$GID, PLG$PASSWD, PLG$FIRST_NAME, PLG$MIDDLE_NAME, PLG$LAST_NAME) "
                                          "VALUES (:NAME, :GRP, :UID, :GID, :PASSWD, :FIRST, :MIDDLE, :LAST) "
                                          "MATCHING (PLG$USER_NAME)"));
            st.bind(tr, [&](const QString& name) -> const FbValue* {
                const auto it = values.constFind(name.toUpper());
                return it == values.constEnd() ? nullptr : &it.value();
            });
            st.execute(tr);
        }
        tr.commit();
        db.detach();
    }

    // Folders of earlier imports whose run is gone (killed, or the machine went down) hold the old password
    // hashes: they go, with one line.
    void RemoveDeadImportFolders(const QString& securityDir) const
    {
        QStringList removed;
        for (const QFileInfo& folder :
             QDir(securityDir).entryInfoList({QStringLiteral("tnl-import-*")}, QDir::Dirs | QDir::NoSymLinks)) {
            if (TRunMark::Alive(folder.absoluteFilePath()))
                continue;
            if (QDir(folder.absoluteFilePath()).removeRecursively())
                removed << folder.absoluteFilePath();
        }
        if (!removed.isEmpty())
            log(QStringLiteral("Removed the work folders of imports that did not end: %1")
                    .arg(removed.join(QStringLiteral(", "))));
    }

    // An original back under its name, its backup gone; under m_filesLock. Before the swap the backup is a
    // second name of the file still in place.
    static void PutBack(QString& backup, bool& replaced, const QString& target, const QString& line,
                        const std::function<void(const QString&)>& log)
    {
        if (backup.isEmpty())
            return;
        log(line);
        const int result = replaced
                               ? ::rename(QFile::encodeName(backup).constData(), QFile::encodeName(target).constData())
                               : ::unlink(QFile::encodeName(backup).constData());
        if (result != 0)
            throw EFileError(QStringLiteral("Could not copy the file \"%1\" to \"%2\"").arg(backup, target));
        SyncFolderOf(target);
        backup.clear();
        replaced = false;
    }

    void putSecurityBack(const std::function<void(const QString&)>& log)
    {
        PutBack(m_securityBackup, m_securityReplaced, m_securityDb, QStringLiteral("Restoring Security Database"), log);
    }

    void putConfBack(const std::function<void(const QString&)>& log)
    {
        PutBack(m_confBackup, m_confReplaced, m_conf, QStringLiteral("Restoring Config"), log);
    }

    // Puts every original back, whatever failed on the way: each step is tried, a failure logged. After a
    // give-up the files are back already, and only a server this run stopped is started again.
    void rollBack(const QString& error)
    {
        m_rollingBack = true;
        log(QStringLiteral("*** Critical Error: ") + StripControlChars(error));
        log(QStringLiteral("*** Critical Error: Restoring original settings. Please wait..."));
        const auto attempt = [this](const std::function<void()>& step) {
            try {
                step();
                return true;
            } catch (const std::exception& e) {
                log(QStringLiteral("*** Secondary Error: ") + StripControlChars(ExceptionMessage(e)));
                return false;
            }
        };
        const auto logLine = [this](const QString& line) { log(line); };
        bool kept = false, swapped = false;
        QStringList steps;
        {
            const std::lock_guard guard(m_filesLock);
            kept = !m_securityBackup.isEmpty() || !m_confBackup.isEmpty();
            swapped = m_securityReplaced || m_confReplaced;
            if (m_securityReplaced)
                steps << QStringLiteral("\"%1\" back to \"%2\"").arg(m_securityBackup, m_securityDb);
            if (m_confReplaced)
                steps << QStringLiteral("\"%1\" back to \"%2\"").arg(m_confBackup, m_conf);
        }
        if (kept && !attempt([&] { stopServer(); }) && swapped) {
            // Files are never swapped under a running server: it keeps the imported users until someone stops it
            // and puts the originals back.
            log(QStringLiteral("*** Critical Error: The Firebird service \"%1\" could not be stopped, so the original "
                               "files were not put back: the server still runs with the imported users and settings. "
                               "Stop the service, rename %2, then start it again.")
                    .arg(unit(), steps.join(QStringLiteral(" and "))));
            log(QStringLiteral("Upgrade aborted"));
            log(QStringLiteral("Failed."));
            return;
        }
        attempt([&] {
            const std::lock_guard guard(m_filesLock);
            putSecurityBack(logLine);
        });
        attempt([&] {
            const std::lock_guard guard(m_filesLock);
            putConfBack(logLine);
        });
        if (m_wasRunning && m_services.GetServiceState(unit()) != TServiceState::Running)
            attempt([&] { startServer(QStringLiteral("Restarting Firebird Service. Please wait...")); });
        log(QStringLiteral("Upgrade aborted"));
        log(QStringLiteral("Failed."));
    }

    const TSecurityImportSettings m_s;
    TServiceControl m_services;
    QString m_dir;
    QString m_conf;
    QString m_securityDb; // as the server names it
    std::atomic<bool> m_wasRunning{false};
    std::atomic<bool> m_cancel{false};
    std::atomic<bool> m_rollingBack{false};
    std::atomic<bool> m_givenUp{false};
    std::atomic<bool> m_stoppedServer{false};       // stopped by this run and not started again
    std::atomic<bool> m_startedWithNewFiles{false}; // the server was started with a replaced file in place
    // Held by every change to the server's files and by a give-up; what follows changes only under it.
    std::mutex m_filesLock;
    QString m_workFolder;
    QString m_securityBackup;        // set while the time-stamped backup of the security database exists
    bool m_securityReplaced = false; // the new security database is in place
    QString m_confBackup;            // set while the backup of the original configuration exists
    bool m_confReplaced = false;     // the new configuration is in place
};

QString DefaultFirebirdConf()
{
    const QString dir = ConfigDirectory(Firebird::IConfigManager::DIR_CONF);
    return QDir(dir.isEmpty() ? QStringLiteral(".") : dir).filePath(QStringLiteral("firebird.conf"));
}

QStringList EnableLegacyAuthentication(const QStringList& lines)
{
    QStringList out = lines;
    SetSetting(
        out, QStringLiteral("AuthServer"), [](const QString& v) { return AddToList(v, QStringLiteral("Legacy_Auth")); },
        QStringLiteral("Srp"));
    SetSetting(
        out, QStringLiteral("UserManager"),
        [](const QString& v) { return AddToList(v, QStringLiteral("Legacy_UserManager")); }, QStringLiteral("Srp"));
    SetSetting(
        out, QStringLiteral("LegacyHash"), [](const QString&) { return QStringLiteral("1"); }, QString());
    return out;
}

std::optional<QString> ImportOldSecurityUsers(const TSecurityImportSettings& settings)
{
    return TSecurityImport(settings).Run();
}

TSecurityImport::TSecurityImport(TSecurityImportSettings settings) : m_impl(std::make_unique<Impl>(std::move(settings)))
{
}

TSecurityImport::~TSecurityImport() = default;

std::optional<QString> TSecurityImport::Run()
{
    return m_impl->run();
}

void TSecurityImport::Cancel()
{
    m_impl->cancel();
}

bool TSecurityImport::RollingBack() const
{
    return m_impl->rollingBack();
}

void TSecurityImport::GiveUp(const QString& error, const std::function<void(const QString&)>& log)
{
    m_impl->giveUp(error, log);
}

} // namespace tarnel
