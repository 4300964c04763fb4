/*
 * Keeps a registry root as one text file with its parsed key tree cached in memory. A read takes
 * m_mutex, compares the file's stamp with the remembered one and parses again only when they
 * differ. A change also takes a lock file shared between processes, refreshes the tree, edits it,
 * and puts a complete new file in place by rename. The methods ending in Locked expect m_mutex to
 * be held already. Names and whole trees are checked before any lock is taken, so refused input
 * never reaches the cached tree.
 */
#include "Registry/RegistryStore.h"

#include "RegistryKeyNode.h"
#include "RegistryTextReader.h"
#include "RegistryTextWriter.h"
#include "Tarnel.Encoding.h"
#include "Tarnel.Exceptions.h"
#include "Tarnel.ReadFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tarnel::platform {

namespace {

constexpr qint64 kMaxStoreBytes = 64 * 1024 * 1024;

// A name with a line break would write a key or value of its own choosing into the file.
void RequirePlainName(const QString& name, const QString& what)
{
    if (!HasControlChars(name))
        return;
    // The message shows blanks for control characters, so the name cannot break the error text
    // either.
    QString shown = name;
    for (QChar& c : shown)
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            c = QLatin1Char(' ');
    throw ERegistryException(QStringLiteral("%1: the name \"%2\" holds control characters").arg(what, shown));
}

// Drops the kept lines of a value name, when a write or delete replaces them.
bool DropKeptValue(RegKeyNode& key, const QString& name)
{
    const auto before = key.kept.size();
    std::erase_if(key.kept, [&](const QString& line) {
        const auto n = KeptValueName(line);
        return n && n->compare(name, Qt::CaseInsensitive) == 0;
    });
    // The result lets deleteValue report a removal even when the name existed only as a line that
    // could not be read.
    return key.kept.size() != before;
}

[[noreturn]] void RaiseIo(const QString& what, const QString& path)
{
    throw ERegistryException(QStringLiteral("%1 %2: %3").arg(what, path, QString::fromLocal8Bit(std::strerror(errno))));
}

// An exclusive lock on the store's lock file for the time of one change.
class StoreLock {
public:
    // The lock sits on a file of its own because every save replaces the store by rename: a lock
    // on the store itself would stay with the replaced file, and the next process would lock a
    // different one.
    explicit StoreLock(const QString& storePath)
    {
        const QString lockPath = storePath + QStringLiteral(".lock");
        m_fd = ::open(QFile::encodeName(lockPath).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_fd < 0)
            RaiseIo(QStringLiteral("Cannot open the registry lock file"), lockPath);
        // Waits until the holder lets go; a signal during the wait only starts it again.
        while (::flock(m_fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                ::close(m_fd);
                RaiseIo(QStringLiteral("Cannot lock the registry file"), storePath);
            }
        }
    }
    // Closing the descriptor releases the lock. The lock file stays, so that later processes lock
    // the same one.
    ~StoreLock() { ::close(m_fd); }
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

private:
    int m_fd = -1;
};

// Guards the two store pointers while they are made or swapped; the contents of a store are
// guarded by its own m_mutex. As a static inside a function it is ready at first use, even from
// another static's constructor.
std::mutex& SharedStoresLock()
{
    static std::mutex m;
    return m;
}

QString DefaultUserPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
           + QStringLiteral("/tarnel/registry.reg");
}

std::unique_ptr<RegistryStore>& UserStore()
{
    static std::unique_ptr<RegistryStore> s;
    return s;
}

std::unique_ptr<RegistryStore>& MachineStore()
{
    static std::unique_ptr<RegistryStore> s;
    return s;
}

} // namespace

RegistryStore::RegistryStore(QString path, QString rootName, bool readOnly)
    : m_path(std::move(path)), m_rootName(std::move(rootName)), m_readOnly(readOnly),
      m_root(std::make_unique<RegKeyNode>())
{
}

RegistryStore::~RegistryStore() = default;

RegistryStore& RegistryStore::CurrentUser()
{
    std::lock_guard guard(SharedStoresLock());
    auto& s = UserStore();
    if (!s)
        s = std::make_unique<RegistryStore>(DefaultUserPath(), QStringLiteral("HKEY_CURRENT_USER"), false);
    return *s;
}

RegistryStore& RegistryStore::LocalMachine()
{
    std::lock_guard guard(SharedStoresLock());
    auto& s = MachineStore();
    if (!s)
        s = std::make_unique<RegistryStore>(QStringLiteral("/etc/tarnel/registry.reg"),
                                            QStringLiteral("HKEY_LOCAL_MACHINE"), true);
    return *s;
}

// The previous store object is destroyed here, so a reference obtained earlier from CurrentUser
// must not be used afterwards.
void RegistryStore::SetCurrentUserPath(const QString& path)
{
    std::lock_guard guard(SharedStoresLock());
    UserStore() = std::make_unique<RegistryStore>(path, QStringLiteral("HKEY_CURRENT_USER"), false);
}

// The machine root stays read only at the new path too; earlier references from LocalMachine end
// here as well.
void RegistryStore::SetLocalMachinePath(const QString& path)
{
    std::lock_guard guard(SharedStoresLock());
    MachineStore() = std::make_unique<RegistryStore>(path, QStringLiteral("HKEY_LOCAL_MACHINE"), true);
}

void RegistryStore::loadLocked()
{
    // Never a blocking open: a FIFO in the file's place must not hang every program of the user.
    std::optional<TRegularFile> file;
    QByteArray bytes;
    try {
        file = TRegularFile::OpenIfExists(m_path);
        if (file) {
            // A file of exactly 67108864 bytes still loads; one byte more is refused before its
            // contents are read.
            if (file->status().st_size > kMaxStoreBytes)
                throw ERegistryException(QStringLiteral("The registry file %1 is larger than %2 bytes")
                                             .arg(m_path, QString::number(kMaxStoreBytes)));
            bytes = file->readAll(kMaxStoreBytes);
        }
    } catch (const EFileError& e) {
        throw ERegistryException(QStringLiteral("Cannot read the registry file: %1").arg(e.message()));
    }
    // A missing file counts as an empty registry. The default stamp equals the one refreshLocked
    // builds for a missing file, so the empty tree is kept until a file appears.
    if (!file) {
        m_root = std::make_unique<RegKeyNode>();
        m_stamp = FileStamp{};
        return;
    }
    const struct stat& st = file->status();
    // The stamp is set only after parsing has succeeded. If the parser throws, tree and stamp both
    // stay as they were, and the next refresh tries the file again.
    m_root = ParseRegistryText(DecodeFileText(bytes), m_rootName);
    // The time is kept in nanoseconds, so 2 s and 5 ns become 2000000005. The cast comes before
    // the multiplication to keep the product in 64 bits.
    m_stamp = FileStamp{st.st_dev, st.st_ino, st.st_size, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// Costs one stat when nothing changed. An empty m_stamp forces a load: it is the state before the
// first use and after a failed change.
void RegistryStore::refreshLocked()
{
    struct stat st {};
    FileStamp now;
    if (::stat(QFile::encodeName(m_path).constData(), &st) == 0)
        now = FileStamp{st.st_dev, st.st_ino, st.st_size, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    else if (errno != ENOENT)
        RaiseIo(QStringLiteral("Cannot read the registry file"), m_path);
    if (!m_stamp || !(*m_stamp == now))
        loadLocked();
}

void RegistryStore::saveLocked()
{
    const QByteArray text = WriteRegistryText(*m_root, m_rootName);
    // The temporary file lies in the store's own folder, because rename replaces a file in one
    // step only within one file system. Readers therefore see the old text or the new one, never
    // half of it.
    QByteArray tmpl = QFile::encodeName(m_path) + ".XXXXXX";
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0)
        RaiseIo(QStringLiteral("Cannot write the registry file"), m_path);
    auto fail = [&] {
        // close and unlink may overwrite errno, so the value of the call that failed is put back
        // before RaiseIo reads it.
        const int e = errno;
        ::close(fd);
        ::unlink(tmpl.constData());
        errno = e;
        RaiseIo(QStringLiteral("Cannot write the registry file"), m_path);
    };
    if (::fchmod(fd, 0600) != 0)
        fail();
    qsizetype done = 0;
    // One write may take only part of the text: if 4096 of 10000 bytes go out, the next round
    // starts at 4096 with 5904 left.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.constData() + done, static_cast<size_t>(text.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            fail();
        done += n;
    }
    struct stat st {};
    // The data is forced to disk before the rename, so that the store's name does not come to
    // point at contents not yet written. The status is taken after the last write, when size and
    // time are final.
    if (::fsync(fd) != 0 || ::fstat(fd, &st) != 0)
        fail();
    if (::rename(tmpl.constData(), QFile::encodeName(m_path).constData()) != 0)
        fail();
    ::close(fd);
    // The rename keeps inode, size and modification time, so this stamp matches the store file and
    // our own save causes no new parse.
    m_stamp = FileStamp{st.st_dev, st.st_ino, st.st_size, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

void RegistryStore::requireWritable(const QString& what) const
{
    if (m_readOnly)
        throw ERegistryException(QStringLiteral("%1: the %2 registry root is read only").arg(what, m_rootName));
}

// Runs one edit and returns what the edit returned: true when the tree was altered and must be
// saved, false to leave the file alone. Callers take m_mutex first and the file lock comes second;
// keep that order. The refresh may replace the whole tree, so an edit has to look up its nodes
// inside the callback and not bring pointers along.
template <typename Change> bool RegistryStore::changeLocked(Change&& change)
{
    // The lock file lives in this folder too, so the folder must exist before the lock can be
    // opened. Only a folder made here gets its rights set.
    const QString dir = QFileInfo(m_path).absolutePath();
    if (!QDir().exists(dir)) {
        if (!QDir().mkpath(dir))
            RaiseIo(QStringLiteral("Cannot create the registry folder"), dir);
        ::chmod(QFile::encodeName(dir).constData(), 0700);
    }
    StoreLock lock(m_path);
    try {
        // Under the lock nobody else replaces the file: the tree in memory is the file's while the file is
        // the one it was read from or written as, and a large store is not parsed again for every change.
        refreshLocked();
        const bool changed = change();
        if (changed)
            saveLocked();
        return changed;
    } catch (...) {
        // The tree in memory may hold a change the file does not: read the file again next time.
        m_stamp.reset();
        throw;
    }
}

bool RegistryStore::keyExists(const QString& keyPath)
{
    std::lock_guard guard(m_mutex);
    refreshLocked();
    return FindKey(m_root.get(), keyPath) != nullptr;
}

std::optional<RegValue> RegistryStore::readValue(const QString& keyPath, const QString& name)
{
    std::lock_guard guard(m_mutex);
    refreshLocked();
    RegKeyNode* key = FindKey(m_root.get(), keyPath);
    if (!key)
        return std::nullopt;
    // A copy is returned, since the pointer is good only while the mutex is held and the tree is
    // not reloaded.
    if (RegValue* v = key->value(name))
        return *v;
    return std::nullopt;
}

bool RegistryStore::hasUnreadableValue(const QString& keyPath, const QString& name)
{
    std::lock_guard guard(m_mutex);
    refreshLocked();
    RegKeyNode* key = FindKey(m_root.get(), keyPath);
    // A value that was read wins over a kept line of the same name, so the answer is then false.
    if (!key || key->value(name))
        return false;
    return std::any_of(key->kept.begin(), key->kept.end(), [&](const QString& line) {
        const auto n = KeptValueName(line);
        return n && n->compare(name, Qt::CaseInsensitive) == 0;
    });
}

std::optional<QStringList> RegistryStore::subKeyNames(const QString& keyPath)
{
    std::lock_guard guard(m_mutex);
    refreshLocked();
    RegKeyNode* key = FindKey(m_root.get(), keyPath);
    // A missing key gives no list at all, a key without sub-keys an empty one.
    if (!key)
        return std::nullopt;
    QStringList names;
    for (const auto& c : key->children)
        names.append(c->name);
    return names;
}

namespace {

// Copies names, values and sub-keys, but not the kept lines: a tree read here and given back to
// replaceKey comes back without them.
void CopyNode(const RegKeyNode& node, RegKeyTree& tree)
{
    tree.name = node.name;
    tree.values = node.values;
    tree.subKeys.resize(node.children.size());
    for (size_t i = 0; i < node.children.size(); ++i)
        CopyNode(*node.children[i], tree.subKeys[i]);
}

} // namespace

std::optional<RegKeyTree> RegistryStore::readTree(const QString& keyPath)
{
    std::lock_guard guard(m_mutex);
    refreshLocked();
    const RegKeyNode* key = FindKey(m_root.get(), keyPath);
    if (!key)
        return std::nullopt;
    RegKeyTree tree;
    CopyNode(*key, tree);
    return tree;
}

std::optional<QStringList> RegistryStore::valueNames(const QString& keyPath)
{
    std::lock_guard guard(m_mutex);
    refreshLocked();
    RegKeyNode* key = FindKey(m_root.get(), keyPath);
    if (!key)
        return std::nullopt;
    QStringList names;
    // The names come in stored order, not sorted, and unreadable values are not among them.
    for (const auto& [n, v] : key->values)
        names.append(n);
    return names;
}

void RegistryStore::writeValue(const QString& keyPath, const QString& name, const RegValue& value)
{
    const QString what = QStringLiteral("Failed to set data for '%1'").arg(name);
    requireWritable(what);
    RequirePlainName(name, what);
    for (const QString& part : SplitKeyPath(keyPath))
        RequirePlainName(part, what);
    std::lock_guard guard(m_mutex);
    changeLocked([&] {
        RegKeyNode* key = FindOrCreateKey(m_root.get(), keyPath);
        // Kept lines are written after the values, so an old unreadable line left here would put
        // the same name into the file twice.
        DropKeptValue(*key, name);
        // Names match ignoring case and the stored spelling stays: writing "size" over "Size"
        // changes the value of "Size".
        if (RegValue* existing = key->value(name))
            *existing = value;
        else
            key->values.emplace_back(name, value);
        return true;
    });
}

void RegistryStore::createKey(const QString& keyPath)
{
    const QString what = QStringLiteral("Failed to create key %1").arg(keyPath);
    requireWritable(what);
    for (const QString& part : SplitKeyPath(keyPath))
        RequirePlainName(part, what);
    std::lock_guard guard(m_mutex);
    // The result is never null, so the file is saved even when the key was already there.
    changeLocked([&] { return FindOrCreateKey(m_root.get(), keyPath) != nullptr; });
}

bool RegistryStore::deleteKey(const QString& keyPath)
{
    requireWritable(QStringLiteral("Failed to delete key %1").arg(keyPath));
    const QStringList parts = SplitKeyPath(keyPath);
    if (parts.isEmpty())
        throw ERegistryException(QStringLiteral("Failed to delete key %1: the root cannot be deleted").arg(keyPath));
    std::lock_guard guard(m_mutex);
    return changeLocked([&] {
        // For "A\B\C" the parent is "A\B" and the part to remove is "C". For a single part the
        // joined path is empty, which finds the root.
        RegKeyNode* parent = FindKey(m_root.get(), QStringList(parts.mid(0, parts.size() - 1)).join(QLatin1Char('\\')));
        if (!parent)
            return false;
        auto& ch = parent->children;
        auto it = std::find_if(ch.begin(), ch.end(),
                               [&](const auto& c) { return c->name.compare(parts.back(), Qt::CaseInsensitive) == 0; });
        if (it == ch.end())
            return false;
        // The node owns its children, so the whole branch below goes with it.
        ch.erase(it);
        return true;
    });
}

bool RegistryStore::deleteValue(const QString& keyPath, const QString& name)
{
    requireWritable(QStringLiteral("Failed to delete value '%1'").arg(name));
    std::lock_guard guard(m_mutex);
    return changeLocked([&] {
        RegKeyNode* key = FindKey(m_root.get(), keyPath);
        if (!key)
            return false;
        const bool keptDropped = DropKeptValue(*key, name);
        auto& vals = key->values;
        auto it = std::find_if(vals.begin(), vals.end(),
                               [&](const auto& p) { return p.first.compare(name, Qt::CaseInsensitive) == 0; });
        // A name that existed only as an unreadable line still counts as deleted, and the file is
        // saved without it.
        if (it == vals.end())
            return keptDropped;
        vals.erase(it);
        return true;
    });
}

namespace {

// The given tree is depth 0, so 64 levels of sub-keys below it pass and a 65th is refused. This
// also bounds the recursion of FillNode, which runs afterwards. The top name is not checked,
// because replaceKey names the node from its path.
void CheckTree(const RegKeyTree& tree, const QString& what, int depth)
{
    if (depth > 64)
        throw ERegistryException(QStringLiteral("%1: the keys are nested too deeply").arg(what));
    // Names folded once into a set: a key may hold thousands of sub-keys.
    QSet<QString> seen;
    for (const auto& [name, value] : tree.values) {
        RequirePlainName(name, what);
        // Lookups ignore case, so "Size" and "size" would be one value and the second could not be
        // reached.
        const QString folded = name.toCaseFolded();
        if (seen.contains(folded))
            throw ERegistryException(QStringLiteral("%1: the value \"%2\" is given twice").arg(what, name));
        seen.insert(folded);
    }
    // Values and sub-keys are separate name spaces: a key may have one of each with the same name.
    seen.clear();
    for (const RegKeyTree& sub : tree.subKeys) {
        RequirePlainName(sub.name, what);
        // SplitKeyPath cuts at each backslash and skips empty parts, so no path could lead to such
        // a key.
        if (sub.name.isEmpty() || sub.name.contains(QLatin1Char('\\')))
            throw ERegistryException(QStringLiteral("%1: \"%2\" is no key name").arg(what, sub.name));
        const QString folded = sub.name.toCaseFolded();
        if (seen.contains(folded))
            throw ERegistryException(QStringLiteral("%1: the key \"%2\" is given twice").arg(what, sub.name));
        seen.insert(folded);
        CheckTree(sub, what, depth + 1);
    }
}

void FillNode(RegKeyNode& node, const RegKeyTree& tree)
{
    node.values = tree.values;
    // Sorted once, in the order insertChild keeps, rather than one sorted insertion per sub-key.
    node.children.reserve(tree.subKeys.size());
    for (const RegKeyTree& sub : tree.subKeys) {
        auto child = std::make_unique<RegKeyNode>();
        child->name = sub.name;
        FillNode(*child, sub);
        node.children.push_back(std::move(child));
    }
    // The binary search in child depends on this order; in an unsorted list it would miss keys
    // that exist.
    std::stable_sort(node.children.begin(), node.children.end(), [](const auto& a, const auto& b) {
        const int ci = a->name.compare(b->name, Qt::CaseInsensitive);
        return ci != 0 ? ci < 0 : a->name < b->name;
    });
}

} // namespace

void RegistryStore::replaceKey(const QString& keyPath, const RegKeyTree& tree)
{
    const QString what = QStringLiteral("Failed to replace key %1").arg(keyPath);
    requireWritable(what);
    const QStringList parts = SplitKeyPath(keyPath);
    if (parts.isEmpty())
        throw ERegistryException(QStringLiteral("%1: the root cannot be replaced").arg(what));
    for (const QString& part : parts)
        RequirePlainName(part, what);
    CheckTree(tree, what, 0);
    // The new branch is built before any lock is taken, so other users of the store do not wait
    // for it.
    auto fresh = std::make_unique<RegKeyNode>();
    FillNode(*fresh, tree);
    std::lock_guard guard(m_mutex);
    changeLocked([&] {
        RegKeyNode* parent =
            FindOrCreateKey(m_root.get(), QStringList(parts.mid(0, parts.size() - 1)).join(QLatin1Char('\\')));
        RegKeyNode* old = parent->child(parts.back());
        // The stored spelling of an existing key stays, as a write to it would keep it.
        fresh->name = old ? old->name : parts.back();
        auto& ch = parent->children;
        // The name was copied above, before the old node is freed. It also has to be set before
        // insertChild, which finds the place by it.
        if (old)
            ch.erase(std::find_if(ch.begin(), ch.end(), [&](const auto& c) { return c.get() == old; }));
        parent->insertChild(std::move(fresh));
        return true;
    });
}

QByteArray RegistryStore::exportText()
{
    std::lock_guard guard(m_mutex);
    refreshLocked();
    // This is the text a save would write from the tree, not the bytes of the file; without a file
    // it is the text of an empty root.
    return WriteRegistryText(*m_root, m_rootName);
}

} // namespace tarnel::platform
