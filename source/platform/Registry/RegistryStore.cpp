#include "Registry/RegistryStore.h"

#include "Tarnel.Encoding.h"
#include "Tarnel.Exceptions.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QtEndian>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace tarnel::platform {

struct RegKeyNode {
    QString name;
    std::vector<std::pair<QString, RegValue>> values;
    // Lines of this key that no reader understood (comments, a malformed value, a kind we do not know),
    // as they stood; a continued line keeps its line breaks. Written back after the values.
    std::vector<QString> kept;
    std::vector<std::unique_ptr<RegKeyNode>> children; // sorted ignoring case
    // The root only: lines before the first key, and keys of other roots or deletions ("[-...]") with their
    // lines, all as they stood.
    std::vector<QString> preamble;
    std::vector<QString> foreign;

    RegKeyNode* child(const QString& n)
    {
        const auto it = std::lower_bound(children.begin(), children.end(), n, [](const auto& c, const QString& name) {
            return c->name.compare(name, Qt::CaseInsensitive) < 0;
        });
        return it != children.end() && (*it)->name.compare(n, Qt::CaseInsensitive) == 0 ? it->get() : nullptr;
    }
    RegKeyNode* addChild(const QString& n)
    {
        auto node = std::make_unique<RegKeyNode>();
        node->name = n;
        return insertChild(std::move(node));
    }
    RegKeyNode* insertChild(std::unique_ptr<RegKeyNode> node)
    {
        auto pos = std::upper_bound(children.begin(), children.end(), node->name, [](const QString& a, const auto& b) {
            const int ci = a.compare(b->name, Qt::CaseInsensitive);
            return ci != 0 ? ci < 0 : a < b->name;
        });
        return children.insert(pos, std::move(node))->get();
    }
    RegValue* value(const QString& n)
    {
        for (auto& [vn, v] : values)
            if (vn.compare(n, Qt::CaseInsensitive) == 0)
                return &v;
        return nullptr;
    }
};

namespace {

constexpr qint64 kMaxStoreBytes = 64 * 1024 * 1024;

QStringList SplitKeyPath(const QString& keyPath)
{
    return keyPath.split(QLatin1Char('\\'), Qt::SkipEmptyParts);
}

RegKeyNode* FindKey(RegKeyNode* root, const QString& keyPath)
{
    RegKeyNode* node = root;
    for (const QString& part : SplitKeyPath(keyPath)) {
        node = node->child(part);
        if (!node)
            return nullptr;
    }
    return node;
}

RegKeyNode* FindOrCreateKey(RegKeyNode* root, const QString& keyPath)
{
    RegKeyNode* node = root;
    for (const QString& part : SplitKeyPath(keyPath)) {
        RegKeyNode* next = node->child(part);
        node = next ? next : node->addChild(part);
    }
    return node;
}

// A quoted name or string at text[pos] ("\\" and "\"" are the escapes); pos moves past the closing quote.
std::optional<QString> ReadQuoted(const QString& text, qsizetype& pos)
{
    if (pos >= text.size() || text[pos] != QLatin1Char('"'))
        return std::nullopt;
    QString out;
    for (++pos; pos < text.size(); ++pos) {
        const QChar c = text[pos];
        if (c == QLatin1Char('\\') && pos + 1 < text.size()) {
            out.append(text[++pos]);
        } else if (c == QLatin1Char('"')) {
            ++pos;
            return out;
        } else {
            out.append(c);
        }
    }
    return std::nullopt;
}

std::optional<QByteArray> ParseHexList(QStringView text)
{
    QByteArray out;
    // Views, not copies: a long value holds a million parts.
    for (const QStringView part : text.tokenize(QLatin1Char(','), Qt::SkipEmptyParts)) {
        bool ok = false;
        const uint v = part.trimmed().toUInt(&ok, 16);
        if (!ok || v > 0xFF)
            return std::nullopt;
        out.append(static_cast<char>(v));
    }
    return out;
}

// The text of a string value written as hex: one terminating zero is dropped, further ones are text.
// Version 5 exports hold UTF-16LE; REGEDIT4 files hold the code page's bytes (UTF-8 when we wrote them).
QString StringFromRegBytes(QByteArray bytes, bool wide)
{
    if (wide) {
        if (bytes.size() % 2 == 0 && bytes.endsWith(QByteArray(2, '\0')))
            bytes.chop(2);
        QStringDecoder utf16(QStringDecoder::Utf16LE);
        return utf16.decode(bytes);
    }
    if (bytes.endsWith('\0'))
        bytes.chop(1);
    return IsValidUtf8(bytes) ? QString::fromUtf8(bytes) : FromWindows1252(bytes);
}

std::optional<RegValue> ParseData(const QString& data, bool wide)
{
    RegValue v;
    if (data.startsWith(QLatin1Char('"'))) {
        qsizetype pos = 0;
        auto s = ReadQuoted(data, pos);
        if (!s)
            return std::nullopt;
        v.type = RegValueType::String;
        v.text = *s;
        return v;
    }
    if (data.startsWith(QLatin1String("dword:"), Qt::CaseInsensitive)) {
        bool ok = false;
        const QString digits = data.mid(6).trimmed();
        const qulonglong d = digits.toULongLong(&ok, 16);
        if (!ok || digits.size() > 8)
            return std::nullopt;
        v.type = RegValueType::DWord;
        v.dword = static_cast<uint32_t>(d);
        return v;
    }
    if (data.startsWith(QLatin1String("hex"), Qt::CaseInsensitive)) {
        uint32_t type = static_cast<uint32_t>(RegValueType::Binary);
        qsizetype colon = data.indexOf(QLatin1Char(':'));
        if (colon < 0)
            return std::nullopt;
        if (colon > 3) {
            const QString t = data.mid(3, colon - 3);
            if (!t.startsWith(QLatin1Char('(')) || !t.endsWith(QLatin1Char(')')))
                return std::nullopt;
            bool ok = false;
            type = t.mid(1, t.size() - 2).toUInt(&ok, 16);
            if (!ok)
                return std::nullopt;
        }
        // A final backslash whose continuation never came ends the data.
        QStringView list = QStringView(data).mid(colon + 1);
        if (list.endsWith(QLatin1Char('\\')))
            list.chop(1);
        auto bytes = ParseHexList(list);
        if (!bytes)
            return std::nullopt;
        v.type = static_cast<RegValueType>(type);
        if (v.type == RegValueType::String || v.type == RegValueType::ExpandString) {
            v.text = StringFromRegBytes(*bytes, wide);
        } else if (v.type == RegValueType::DWord) {
            // A DWORD written as its four little-endian bytes; any other length is no DWORD.
            if (bytes->size() != 4)
                return std::nullopt;
            v.dword = qFromLittleEndian<uint32_t>(bytes->constData());
        } else {
            v.bytes = *bytes;
        }
        return v;
    }
    return std::nullopt;
}

QString Escape(const QString& s)
{
    QString out = s;
    out.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    out.replace(QLatin1Char('"'), QLatin1String("\\\""));
    return out;
}

QString HexList(const QByteArray& bytes)
{
    QStringList parts;
    parts.reserve(bytes.size());
    for (const char b : bytes)
        parts.append(QStringLiteral("%1").arg(static_cast<uint8_t>(b), 2, 16, QLatin1Char('0')));
    return parts.join(QLatin1Char(','));
}

bool HasControlChars(const QString& s)
{
    return std::any_of(s.begin(), s.end(), [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7F; });
}

// A name with a line break would write a key or value of its own choosing into the file.
void RequirePlainName(const QString& name, const QString& what)
{
    if (!HasControlChars(name))
        return;
    QString shown = name;
    for (QChar& c : shown)
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            c = QLatin1Char(' ');
    throw ERegistryException(QStringLiteral("%1: the name \"%2\" holds control characters").arg(what, shown));
}

// The value name of a kept line ("name"=... or @=...), when it has one.
std::optional<QString> KeptValueName(const QString& line)
{
    const QString t = line.trimmed();
    QString name;
    qsizetype pos = 0;
    if (t.startsWith(QLatin1Char('@'))) {
        pos = 1;
    } else {
        auto n = ReadQuoted(t, pos);
        if (!n)
            return std::nullopt;
        name = *n;
    }
    while (pos < t.size() && t[pos].isSpace())
        ++pos;
    if (pos >= t.size() || t[pos] != QLatin1Char('='))
        return std::nullopt;
    return name;
}

// Drops the kept lines of a value name, when a write or delete replaces them.
bool DropKeptValue(RegKeyNode& key, const QString& name)
{
    const auto before = key.kept.size();
    std::erase_if(key.kept, [&](const QString& line) {
        const auto n = KeptValueName(line);
        return n && n->compare(name, Qt::CaseInsensitive) == 0;
    });
    return key.kept.size() != before;
}

QString FormatData(const RegValue& v)
{
    switch (v.type) {
    case RegValueType::String:
        if (!HasControlChars(v.text))
            return QLatin1Char('"') + Escape(v.text) + QLatin1Char('"');
        // A text holding line breaks keeps its lines: its UTF-8 bytes and the terminating zero.
        return QStringLiteral("hex(1):") + HexList(v.text.toUtf8() + QByteArray(1, '\0'));
    case RegValueType::ExpandString:
        return QStringLiteral("hex(2):") + HexList(v.text.toUtf8() + QByteArray(1, '\0'));
    case RegValueType::DWord:
        return QStringLiteral("dword:%1").arg(v.dword, 8, 16, QLatin1Char('0'));
    case RegValueType::Binary:
        return QStringLiteral("hex:") + HexList(v.bytes);
    default:
        return QStringLiteral("hex(%1):").arg(static_cast<uint32_t>(v.type), 0, 16) + HexList(v.bytes);
    }
}

// A value line whose data is hex ("name"=hex...): only such data continues on the next line. A string that
// ends in a backslash does not.
bool IsHexValueLine(const QString& line)
{
    qsizetype pos = 0;
    if (line.startsWith(QLatin1Char('@')))
        pos = 1;
    else if (!ReadQuoted(line, pos))
        return false;
    return QStringView(line).mid(pos).startsWith(QLatin1String("=hex"), Qt::CaseInsensitive);
}

// A line kept as it stood. The reader takes one CR before each line break as part of the break, so a line
// (or a piece of a continued one) that itself ends in a CR is written with a CR LF break to read back whole.
void WriteKeptLine(QString& out, const QString& line)
{
    qsizetype start = 0;
    for (;;) {
        const qsizetype end = line.indexOf(QLatin1Char('\n'), start);
        const QStringView piece = QStringView(line).mid(start, end < 0 ? -1 : end - start);
        out += piece;
        if (piece.endsWith(QLatin1Char('\r')))
            out += QLatin1Char('\r');
        out += QLatin1Char('\n');
        if (end < 0)
            break;
        start = end + 1;
    }
    // Hex data still ending in a backslash stopped at a blank line or the end of the file; a blank line keeps
    // it from taking in the line written next.
    const qsizetype firstEnd = line.contains(QLatin1Char('\n')) ? line.indexOf(QLatin1Char('\n')) : line.size();
    if (QStringView(line).trimmed().endsWith(QLatin1Char('\\'))
        && IsHexValueLine(QStringView(line).left(firstEnd).trimmed().toString()))
        out += QLatin1Char('\n');
}

void WriteKey(QString& out, const RegKeyNode& node, const QString& path)
{
    out += QLatin1Char('[') + path + QLatin1String("]\n");
    for (const auto& [name, v] : node.values) {
        out += name.isEmpty() ? QStringLiteral("@") : QLatin1Char('"') + Escape(name) + QLatin1Char('"');
        out += QLatin1Char('=') + FormatData(v) + QLatin1Char('\n');
    }
    for (const QString& line : node.kept)
        WriteKeptLine(out, line);
    out += QLatin1Char('\n');
    for (const auto& c : node.children)
        WriteKey(out, *c, path + QLatin1Char('\\') + c->name);
}

[[noreturn]] void RaiseIo(const QString& what, const QString& path)
{
    throw ERegistryException(QStringLiteral("%1 %2: %3").arg(what, path, QString::fromLocal8Bit(std::strerror(errno))));
}

// An exclusive lock on the store's lock file for the time of one change.
class StoreLock {
public:
    explicit StoreLock(const QString& storePath)
    {
        const QString lockPath = storePath + QStringLiteral(".lock");
        m_fd = ::open(QFile::encodeName(lockPath).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_fd < 0)
            RaiseIo(QStringLiteral("Cannot open the registry lock file"), lockPath);
        while (::flock(m_fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                ::close(m_fd);
                RaiseIo(QStringLiteral("Cannot lock the registry file"), storePath);
            }
        }
    }
    ~StoreLock() { ::close(m_fd); }
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

private:
    int m_fd = -1;
};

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

std::unique_ptr<RegKeyNode> ParseRegistryText(const QString& text, const QString& rootName)
{
    auto root = std::make_unique<RegKeyNode>();
    RegKeyNode* current = nullptr; // the key whose lines follow
    bool foreign = false;          // the lines follow a header that is not one of our keys
    bool firstLine = true;
    bool wide = false; // a version 5 export: strings written as hex are UTF-16LE
    // Folded value name -> index in its key's values, so that a key with many values reads in linear time.
    std::unordered_map<const RegKeyNode*, QHash<QString, size_t>> valueIndex;

    const QStringList raw = text.split(QLatin1Char('\n'));
    const auto physicalLine = [&](qsizetype i) {
        const QString& r = raw[i];
        return r.endsWith(QLatin1Char('\r')) ? r.chopped(1) : r;
    };
    for (qsizetype i = 0; i < raw.size(); ++i) {
        QString asRead = physicalLine(i);
        QString line = asRead.trimmed();
        // Long hex data continues on the next line after a final backslash, up to a blank line: the writer
        // puts one after a key's last line, which must not join a value that ends the file in a backslash.
        // Pieces are appended in place: rebuilding the line for every piece made long values quadratic.
        if (line.endsWith(QLatin1Char('\\')) && IsHexValueLine(line)) {
            while (line.endsWith(QLatin1Char('\\')) && i + 1 < raw.size()) {
                const QString next = physicalLine(i + 1);
                const QStringView piece = QStringView(next).trimmed();
                if (piece.isEmpty())
                    break;
                ++i;
                line.chop(1);
                line += piece;
                asRead += QLatin1Char('\n');
                asRead += next;
            }
        }
        if (line.isEmpty())
            continue;
        if (firstLine) {
            firstLine = false;
            if (line == QLatin1String("REGEDIT4"))
                continue;
            if (line == QLatin1String("Windows Registry Editor Version 5.00")) {
                wide = true;
                continue;
            }
        }
        if (line.startsWith(QLatin1Char('['))) {
            current = nullptr;
            foreign = true;
            if (line.endsWith(QLatin1Char(']')) && !line.startsWith(QLatin1String("[-"))) {
                QStringList parts = SplitKeyPath(line.mid(1, line.size() - 2));
                if (!parts.isEmpty() && parts.front().compare(rootName, Qt::CaseInsensitive) == 0) {
                    parts.removeFirst();
                    current = FindOrCreateKey(root.get(), parts.join(QLatin1Char('\\')));
                    foreign = false;
                }
            }
            if (foreign)
                root->foreign.push_back(asRead);
            continue;
        }
        if (foreign) {
            root->foreign.push_back(asRead);
            continue;
        }
        if (!current) {
            root->preamble.push_back(asRead);
            continue;
        }
        std::optional<RegValue> v;
        QString name;
        if (!line.startsWith(QLatin1Char(';'))) {
            qsizetype pos = 0;
            bool named = true;
            if (line.startsWith(QLatin1Char('@'))) {
                pos = 1;
            } else if (auto n = ReadQuoted(line, pos)) {
                name = *n;
            } else {
                named = false;
            }
            if (named && pos < line.size() && line[pos] == QLatin1Char('='))
                v = ParseData(line.mid(pos + 1).trimmed(), wide);
        }
        if (!v) {
            current->kept.push_back(asRead);
            continue;
        }
        auto& index = valueIndex[current];
        const QString folded = name.toCaseFolded();
        const auto it = index.constFind(folded);
        if (it != index.cend()) {
            current->values[it.value()].second = std::move(*v);
        } else {
            index.insert(folded, current->values.size());
            current->values.emplace_back(name, std::move(*v));
        }
    }
    return root;
}

QByteArray WriteRegistryText(const RegKeyNode& root, const QString& rootName)
{
    QString out = QStringLiteral("REGEDIT4\n\n");
    for (const QString& line : root.preamble)
        WriteKeptLine(out, line);
    if (!root.preamble.empty())
        out += QLatin1Char('\n');
    if (!root.values.empty() || !root.kept.empty()) {
        WriteKey(out, root, rootName);
    } else {
        for (const auto& c : root.children)
            WriteKey(out, *c, rootName + QLatin1Char('\\') + c->name);
    }
    for (const QString& line : root.foreign)
        WriteKeptLine(out, line);
    return out.toUtf8();
}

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

void RegistryStore::SetCurrentUserPath(const QString& path)
{
    std::lock_guard guard(SharedStoresLock());
    UserStore() = std::make_unique<RegistryStore>(path, QStringLiteral("HKEY_CURRENT_USER"), false);
}

void RegistryStore::SetLocalMachinePath(const QString& path)
{
    std::lock_guard guard(SharedStoresLock());
    MachineStore() = std::make_unique<RegistryStore>(path, QStringLiteral("HKEY_LOCAL_MACHINE"), true);
}

void RegistryStore::loadLocked()
{
    const QByteArray name = QFile::encodeName(m_path);
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT)
            RaiseIo(QStringLiteral("Cannot read the registry file"), m_path);
        m_root = std::make_unique<RegKeyNode>();
        m_stamp = FileStamp{};
        return;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        errno = e;
        RaiseIo(QStringLiteral("Cannot read the registry file"), m_path);
    }
    if (st.st_size > kMaxStoreBytes) {
        ::close(fd);
        throw ERegistryException(QStringLiteral("The registry file %1 is larger than %2 bytes")
                                     .arg(m_path, QString::number(kMaxStoreBytes)));
    }
    QByteArray bytes(static_cast<qsizetype>(st.st_size), Qt::Uninitialized);
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + done, static_cast<size_t>(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int e = errno;
            ::close(fd);
            errno = e;
            RaiseIo(QStringLiteral("Cannot read the registry file"), m_path);
        }
        if (n == 0)
            break;
        done += n;
    }
    ::close(fd);
    bytes.truncate(done);
    m_root = ParseRegistryText(DecodeFileText(bytes), m_rootName);
    m_stamp = FileStamp{st.st_dev, st.st_ino, st.st_size, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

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
    QByteArray tmpl = QFile::encodeName(m_path) + ".XXXXXX";
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0)
        RaiseIo(QStringLiteral("Cannot write the registry file"), m_path);
    auto fail = [&] {
        const int e = errno;
        ::close(fd);
        ::unlink(tmpl.constData());
        errno = e;
        RaiseIo(QStringLiteral("Cannot write the registry file"), m_path);
    };
    if (::fchmod(fd, 0600) != 0)
        fail();
    qsizetype done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.constData() + done, static_cast<size_t>(text.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            fail();
        done += n;
    }
    struct stat st {};
    if (::fsync(fd) != 0 || ::fstat(fd, &st) != 0)
        fail();
    if (::rename(tmpl.constData(), QFile::encodeName(m_path).constData()) != 0)
        fail();
    ::close(fd);
    m_stamp = FileStamp{st.st_dev, st.st_ino, st.st_size, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

void RegistryStore::requireWritable(const QString& what) const
{
    if (m_readOnly)
        throw ERegistryException(QStringLiteral("%1: the %2 registry root is read only").arg(what, m_rootName));
}

template <typename Change> bool RegistryStore::changeLocked(Change&& change)
{
    const QString dir = QFileInfo(m_path).absolutePath();
    if (!QDir().exists(dir)) {
        if (!QDir().mkpath(dir))
            RaiseIo(QStringLiteral("Cannot create the registry folder"), dir);
        ::chmod(QFile::encodeName(dir).constData(), 0700);
    }
    StoreLock lock(m_path);
    try {
        loadLocked();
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
    if (RegValue* v = key->value(name))
        return *v;
    return std::nullopt;
}

bool RegistryStore::hasUnreadableValue(const QString& keyPath, const QString& name)
{
    std::lock_guard guard(m_mutex);
    refreshLocked();
    RegKeyNode* key = FindKey(m_root.get(), keyPath);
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
    if (!key)
        return std::nullopt;
    QStringList names;
    for (const auto& c : key->children)
        names.append(c->name);
    return names;
}

std::optional<QStringList> RegistryStore::valueNames(const QString& keyPath)
{
    std::lock_guard guard(m_mutex);
    refreshLocked();
    RegKeyNode* key = FindKey(m_root.get(), keyPath);
    if (!key)
        return std::nullopt;
    QStringList names;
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
        DropKeptValue(*key, name);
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
        RegKeyNode* parent = FindKey(m_root.get(), QStringList(parts.mid(0, parts.size() - 1)).join(QLatin1Char('\\')));
        if (!parent)
            return false;
        auto& ch = parent->children;
        auto it = std::find_if(ch.begin(), ch.end(),
                               [&](const auto& c) { return c->name.compare(parts.back(), Qt::CaseInsensitive) == 0; });
        if (it == ch.end())
            return false;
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
        if (it == vals.end())
            return keptDropped;
        vals.erase(it);
        return true;
    });
}

namespace {

void CheckTree(const RegKeyTree& tree, const QString& what, int depth)
{
    if (depth > 64)
        throw ERegistryException(QStringLiteral("%1: the keys are nested too deeply").arg(what));
    QStringList seen;
    for (const auto& [name, value] : tree.values) {
        RequirePlainName(name, what);
        if (seen.contains(name, Qt::CaseInsensitive))
            throw ERegistryException(QStringLiteral("%1: the value \"%2\" is given twice").arg(what, name));
        seen << name;
    }
    seen.clear();
    for (const RegKeyTree& sub : tree.subKeys) {
        RequirePlainName(sub.name, what);
        if (sub.name.isEmpty() || sub.name.contains(QLatin1Char('\\')))
            throw ERegistryException(QStringLiteral("%1: \"%2\" is no key name").arg(what, sub.name));
        if (seen.contains(sub.name, Qt::CaseInsensitive))
            throw ERegistryException(QStringLiteral("%1: the key \"%2\" is given twice").arg(what, sub.name));
        seen << sub.name;
        CheckTree(sub, what, depth + 1);
    }
}

void FillNode(RegKeyNode& node, const RegKeyTree& tree)
{
    node.values = tree.values;
    for (const RegKeyTree& sub : tree.subKeys)
        FillNode(*node.addChild(sub.name), sub);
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
    return WriteRegistryText(*m_root, m_rootName);
}

} // namespace tarnel::platform
