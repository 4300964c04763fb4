/*
 * Keeps task definitions and run records as JSON files in one private folder, with each task's
 * files named by a 32-digit hex id. A definition is saved by write(), which replaces whole files
 * through WriteFileAtomic, and comes back through read(), which checks field types before the
 * caller gets anything. The .task file is what makes a task exist for ids(); the name file beside
 * it serves readName() when the definition cannot be used. Whether a task is running is told by a
 * kernel lock, which TaskRunLock takes and isRunning() only asks about.
 */
#include "TaskScheduler/TaskStore.h"

#include "Tarnel.Exceptions.h"
#include "Tarnel.ReadFile.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnel::platform {

namespace {

constexpr qint64 kMaxTaskFileBytes = 256 * 1024;
constexpr int kMaxNameLength = 200;
// write() stamps this number and read() accepts no other, so raising it makes the files already
// stored unreadable unless read() learns to take both.
constexpr int kFormatVersion = 1;

// Takes the error number as an argument instead of reading errno, so a caller can save it before
// close() or unlink() changes it.
[[noreturn]] void ThrowErrno(int err, const QString& what)
{
    throw ETaskSchedulerError(HResultFromErrno(err),
                              QStringLiteral("%1: %2").arg(what, QString::fromLocal8Bit(strerror(err))));
}

// The whole file, or nothing when it does not exist; throws past the limit, on a read error and on anything
// but a regular file (never waiting on a FIFO).
std::optional<QByteArray> ReadLimited(const QString& path, qint64 maxBytes)
{
    std::optional<TRegularFile> f;
    try {
        f = TRegularFile::OpenIfExists(path);
    } catch (const EFileError& e) {
        throw ETaskSchedulerError(SCHED_E_CANNOT_OPEN_TASK, e.message());
    }
    if (!f)
        return std::nullopt;
    try {
        return f->readAll(maxBytes);
    } catch (const EFileError& e) {
        throw ETaskSchedulerError(SCHED_E_INVALID_TASK, e.message());
    }
}

// The keys must match those in TriggerFromJson, which refuses a missing one. The unsigned days
// mask is widened to qint64 so that its top bit cannot turn the number negative.
QJsonObject TriggerToJson(const TaskTrigger& t)
{
    return {{"type", int(t.type)},
            {"beginDate", t.beginDate.toString(Qt::ISODate)},
            {"startHour", t.startHour},
            {"startMinute", t.startMinute},
            {"interval", qint64(t.interval)},
            {"daysOfTheWeek", int(t.daysOfTheWeek)},
            {"days", qint64(t.days)},
            {"months", int(t.months)}};
}

[[noreturn]] void ThrowInvalid(const QString& id, const char* what)
{
    throw ETaskSchedulerError(SCHED_E_INVALID_TASK,
                              QStringLiteral("The task file of %1 is not valid: %2").arg(id, QLatin1String(what)));
}

qint64 Integer(const QJsonObject& o, const char* key, qint64 min, qint64 max, const QString& id)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (!v.isDouble())
        ThrowInvalid(id, key);
    const double d = v.toDouble();
    // JSON numbers are doubles, so a fraction has to be caught here: 1.5 becomes 1 as a qint64,
    // and 1.0 differs from 1.5.
    if (d != double(qint64(d)) || d < double(min) || d > double(max))
        ThrowInvalid(id, key);
    return qint64(d);
}

QString Text(const QJsonObject& o, const char* key, const QString& id)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (!v.isString())
        ThrowInvalid(id, key);
    return v.toString();
}

// Throws for missing keys, wrong types and numbers outside the ranges given here. Values the
// fields can hold but a trigger cannot use, such as an interval of 0 or text that is no ISO date,
// pass through and are left to TriggerProblem().
TaskTrigger TriggerFromJson(const QJsonObject& o, const QString& id)
{
    TaskTrigger t;
    t.type = TriggerType(Integer(o, "type", 1, 4, id));
    t.beginDate = QDate::fromString(Text(o, "beginDate", id), Qt::ISODate);
    t.startHour = int(Integer(o, "startHour", 0, 23, id));
    t.startMinute = int(Integer(o, "startMinute", 0, 59, id));
    // Out-of-range values are kept as read, so the trigger counts as not valid rather than as another one.
    t.interval = Integer(o, "interval", INT32_MIN, INT32_MAX, id);
    t.daysOfTheWeek = std::uint16_t(Integer(o, "daysOfTheWeek", 0, 0xFFFF, id));
    t.days = std::uint32_t(Integer(o, "days", 0, 0xFFFFFFFFll, id));
    t.months = std::uint16_t(Integer(o, "months", 0, 0xFFFF, id));
    return t;
}

} // namespace

QString TaskNameCharacterProblem(QChar c)
{
    if (c.unicode() < 0x20 || c.unicode() == 0x7F)
        return QStringLiteral("the task name holds a control character (U+%1), which a task name cannot hold")
            .arg(c.unicode(), 4, 16, QLatin1Char('0'));
    if (QStringLiteral("\\/:*?\"<>|").contains(c))
        return QStringLiteral("the task name holds the character '%1', which a task name cannot hold").arg(c);
    return {};
}

QString TaskNameProblem(const QString& name)
{
    if (name.trimmed().isEmpty())
        return QStringLiteral("the task name is empty");
    if (name.size() > kMaxNameLength)
        return QStringLiteral("the task name is longer than %1 characters").arg(kMaxNameLength);
    for (const QChar c : name)
        if (const QString problem = TaskNameCharacterProblem(c); !problem.isEmpty())
            return problem;
    return {};
}

TaskStore::TaskStore(const QString& folder) : m_folder(QDir::cleanPath(folder))
{
    if (m_folder.isEmpty())
        throw ETaskSchedulerError(E_INVALIDARG, QStringLiteral("No task folder is set"));
    // mkpath makes only the parents; the folder itself is left to mkdir so that it is 0700 from
    // the moment it exists.
    const QFileInfo parent(QFileInfo(m_folder).path());
    if (!parent.exists() && !QDir().mkpath(parent.filePath()))
        throw ETaskSchedulerError(HR_PATH_NOT_FOUND,
                                  QStringLiteral("Cannot create the folder %1").arg(parent.filePath()));
    const QByteArray path = QFile::encodeName(m_folder);
    if (mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
        ThrowErrno(errno, QStringLiteral("Cannot create the task folder %1").arg(m_folder));
    // lstat does not follow links, so a symbolic link in the folder's place fails the S_ISDIR test
    // even when it leads to a folder. This needs the path without a trailing slash, which
    // cleanPath has removed.
    struct stat st {};
    if (lstat(path.constData(), &st) != 0)
        ThrowErrno(errno, QStringLiteral("Cannot read the task folder %1").arg(m_folder));
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid())
        throw ETaskSchedulerError(E_ACCESSDENIED,
                                  QStringLiteral("The task folder %1 is not a folder of this user").arg(m_folder));
    // Task files may carry secrets: a folder others can enter is refused, not quietly taken over.
    if ((st.st_mode & 077) != 0)
        throw ETaskSchedulerError(E_ACCESSDENIED,
                                  QStringLiteral("The task folder %1 is open to other users").arg(m_folder));
}

QString TaskStore::pathOf(const QString& id, const char* suffix) const
{
    return m_folder + QLatin1Char('/') + id + QLatin1String(suffix);
}

// Id128 is the form without braces or dashes: 32 lower-case hex digits, just what isId() asks for.
QString TaskStore::newId()
{
    return QUuid::createUuid().toString(QUuid::Id128);
}

// Upper-case hex is refused, so an id has one spelling. Since neither a slash nor a dot is
// accepted, an id that passes cannot lead pathOf() out of the folder.
bool TaskStore::isId(const QString& text)
{
    if (text.size() != 32)
        return false;
    for (const QChar c : text)
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
            return false;
    return true;
}

QStringList TaskStore::ids() const
{
    QStringList ids;
    // Sorted by file name, so the order is that of the ids, not of the task names. Temporary files
    // of WriteFileAtomic end in a dot and six characters and do not match the pattern.
    const QStringList files = QDir(m_folder).entryList({QStringLiteral("*.task")}, QDir::Files, QDir::Name);
    for (const QString& file : files) {
        const QString id = file.chopped(5);
        if (isId(id))
            ids << id;
    }
    return ids;
}

TaskDefinition TaskStore::read(const QString& id) const
{
    if (!isId(id))
        throw ETaskSchedulerError(HR_FILE_NOT_FOUND, QStringLiteral("There is no task %1").arg(id));
    const std::optional<QByteArray> bytes = ReadLimited(pathOf(id, ".task"), kMaxTaskFileBytes);
    if (!bytes)
        throw ETaskSchedulerError(HR_FILE_NOT_FOUND, QStringLiteral("There is no task %1").arg(id));
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(*bytes, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        ThrowInvalid(id, "not a JSON object");
    const QJsonObject o = doc.object();
    // Checked before the other fields, so a file in a newer format is reported by its version and
    // not as damaged. Versions 2 to 1000 give SCHED_E_UNKNOWN_OBJECT_VERSION; 0, 1001 or no
    // version at all gives SCHED_E_INVALID_TASK.
    if (Integer(o, "version", 1, 1000, id) != kFormatVersion)
        throw ETaskSchedulerError(SCHED_E_UNKNOWN_OBJECT_VERSION,
                                  QStringLiteral("The task file of %1 has an unknown version").arg(id));
    TaskDefinition t;
    t.name = Text(o, "name", id);
    t.applicationName = Text(o, "applicationName", id);
    t.workingDirectory = Text(o, "workingDirectory", id);
    t.account = Text(o, "account", id);
    t.creator = Text(o, "creator", id);
    // toBool(), toArray() and toObject() silently turn a wrong type into false or an empty
    // container. Without this test a damaged file could read as a disabled task with no triggers.
    if (!o.value(QLatin1String("enabled")).isBool() || !o.value(QLatin1String("arguments")).isArray()
        || !o.value(QLatin1String("triggers")).isArray() || !o.value(QLatin1String("secrets")).isObject())
        ThrowInvalid(id, "a field has the wrong type");
    t.enabled = o.value(QLatin1String("enabled")).toBool();
    for (const QJsonValue& a : o.value(QLatin1String("arguments")).toArray()) {
        if (!a.isString())
            ThrowInvalid(id, "arguments");
        t.arguments << a.toString();
    }
    for (const QJsonValue& tr : o.value(QLatin1String("triggers")).toArray()) {
        if (!tr.isObject())
            ThrowInvalid(id, "triggers");
        t.triggers << TriggerFromJson(tr.toObject(), id);
    }
    const QJsonObject secrets = o.value(QLatin1String("secrets")).toObject();
    for (auto it = secrets.begin(); it != secrets.end(); ++it) {
        if (!it.value().isString())
            ThrowInvalid(id, "secrets");
        t.secrets.insert(it.key(), it.value().toString());
    }
    return t;
}

void TaskStore::write(const QString& id, const TaskDefinition& t) const
{
    QJsonArray triggers;
    for (const TaskTrigger& tr : t.triggers)
        triggers.append(TriggerToJson(tr));
    QJsonObject secrets;
    for (auto it = t.secrets.begin(); it != t.secrets.end(); ++it)
        secrets.insert(it.key(), it.value());
    const QJsonObject o{{"version", kFormatVersion},
                        {"name", t.name},
                        {"applicationName", t.applicationName},
                        {"arguments", QJsonArray::fromStringList(t.arguments)},
                        {"workingDirectory", t.workingDirectory},
                        {"account", t.account},
                        {"creator", t.creator},
                        {"enabled", t.enabled},
                        {"triggers", triggers},
                        {"secrets", secrets}};
    // If the second write fails for a new task, only a name file is left, which ids() does not
    // list. The other way round, a listed task could lack its name file.
    WriteFileAtomic(pathOf(id, ".name"), t.name.toUtf8());
    WriteFileAtomic(pathOf(id, ".task"), QJsonDocument(o).toJson());
}

// Turns each ETaskSchedulerError into an empty name, because callers come here for tasks whose
// definition has already failed to read.
QString TaskStore::readName(const QString& id) const
{
    if (!isId(id))
        return {};
    try {
        // UTF-8 needs at most three bytes for a UTF-16 unit, so 800 bytes have room for a name of
        // 200 units.
        const std::optional<QByteArray> bytes = ReadLimited(pathOf(id, ".name"), 4 * kMaxNameLength);
        if (!bytes)
            return {};
        const QString name = QString::fromUtf8(*bytes);
        return TaskNameProblem(name).isEmpty() ? name : QString();
    } catch (const ETaskSchedulerError&) {
        return {};
    }
}

// The definition goes first, so ids() stops listing the task even when a later unlink fails and
// throws.
void TaskStore::removeAll(const QString& id) const
{
    for (const char* suffix : {".task", ".name", ".run", ".log", ".lock"}) {
        const QByteArray path = QFile::encodeName(pathOf(id, suffix));
        if (unlink(path.constData()) != 0 && errno != ENOENT)
            ThrowErrno(errno, QStringLiteral("Cannot delete %1").arg(QFile::decodeName(path)));
    }
}

std::optional<TaskRunRecord> TaskStore::readRun(const QString& id) const
{
    const std::optional<QByteArray> bytes = ReadLimited(pathOf(id, ".run"), kMaxTaskFileBytes);
    if (!bytes)
        return std::nullopt;
    // Parse errors are not looked at: text that is not a JSON object gives an empty object, which
    // then fails the start time check below.
    const QJsonObject o = QJsonDocument::fromJson(*bytes).object();
    TaskRunRecord r;
    r.started = QDateTime::fromString(o.value(QLatin1String("started")).toString(), Qt::ISODateWithMs);
    if (!r.started.isValid())
        ThrowInvalid(id, "the run record has no start time");
    // A missing end time gives an invalid QDateTime, the mark of a run still going; writeRun()
    // leaves the key out for that reason.
    r.ended = QDateTime::fromString(o.value(QLatin1String("ended")).toString(), Qt::ISODateWithMs);
    r.exitCode = o.value(QLatin1String("exitCode")).toInt();
    r.signal = o.value(QLatin1String("signal")).toInt();
    r.startError = HResult(o.value(QLatin1String("startError")).toInteger());
    r.startErrorText = o.value(QLatin1String("startErrorText")).toString();
    return r;
}

void TaskStore::writeRun(const QString& id, const TaskRunRecord& r) const
{
    QJsonObject o{{"started", r.started.toUTC().toString(Qt::ISODateWithMs)},
                  {"exitCode", r.exitCode},
                  {"signal", r.signal},
                  {"startError", qint64(r.startError)},
                  {"startErrorText", r.startErrorText}};
    if (r.ended.isValid())
        o.insert(QLatin1String("ended"), r.ended.toUTC().toString(Qt::ISODateWithMs));
    WriteFileAtomic(pathOf(id, ".run"), QJsonDocument(o).toJson());
}

bool TaskStore::isRunning(const QString& id) const
{
    const QByteArray path = QFile::encodeName(pathOf(id, ".lock"));
    // Without blocking: a FIFO in the lock's place must not hang the task list.
    const int fd = open(path.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Asks who holds the lock without taking it, so a runner starting now is never turned away.
    struct flock fl {};
    // A write lock conflicts with a lock of either kind, and l_len left at 0 covers the whole
    // file. When nothing conflicts, the kernel puts F_UNLCK into l_type.
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    const bool held = fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    // An OFD lock belongs to the open file description, so closing this descriptor does not
    // release a lock taken through another one, even in the same process.
    close(fd);
    return held;
}

// Neither waits nor throws when the lock is held elsewhere: the object is made with held() false,
// and the caller must test that before running the task.
TaskRunLock::TaskRunLock(const QString& path)
{
    const QByteArray p = QFile::encodeName(path);
    // A write lock needs a descriptor open for writing. O_CLOEXEC keeps a program started by exec
    // from inheriting the descriptor, which would keep the lock alive after the runner has gone.
    m_fd = open(p.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_fd < 0)
        ThrowErrno(errno, QStringLiteral("Cannot open the lock %1").arg(path));
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    m_held = fcntl(m_fd, F_OFD_SETLK, &fl) == 0;
    if (!m_held && errno != EAGAIN && errno != EACCES)
        ThrowErrno(errno, QStringLiteral("Cannot lock %1").arg(path));
}

TaskRunLock::~TaskRunLock()
{
    if (m_fd >= 0)
        close(m_fd); // closing the last descriptor releases the lock
}

// Readers see either the old file or the whole new one: the target is untouched until the rename,
// and a failure after mkstemp removes the temporary file before throwing.
void WriteFileAtomic(const QString& path, const QByteArray& bytes)
{
    QByteArray temp = QFile::encodeName(path) + ".XXXXXX";
    const int fd = mkstemp(temp.data()); // 0600
    if (fd < 0)
        ThrowErrno(errno, QStringLiteral("Cannot create a file beside %1").arg(path));
    qsizetype done = 0;
    // write() may take fewer bytes than offered, so the loop goes on from `done` until everything
    // is written.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int err = errno;
            close(fd);
            unlink(temp.constData());
            ThrowErrno(err, QStringLiteral("Cannot write %1").arg(path));
        }
        done += n;
    }
    // The data is forced to disk before the rename, or a crash could leave the target's name on an
    // incomplete file. An error from close() counts only when fsync() reported none, so the first
    // cause is kept.
    int err = fsync(fd) == 0 ? 0 : errno;
    if (close(fd) != 0 && err == 0)
        err = errno;
    if (err != 0) {
        unlink(temp.constData());
        ThrowErrno(err, QStringLiteral("Cannot write %1").arg(path));
    }
    if (rename(temp.constData(), QFile::encodeName(path).constData()) != 0) {
        const int err = errno;
        unlink(temp.constData());
        ThrowErrno(err, QStringLiteral("Cannot replace %1").arg(path));
    }
}

} // namespace tarnel::platform
