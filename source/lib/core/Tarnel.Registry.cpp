/*
 * Reads and writes typed values below a configurable root key of the current user's registry
 * store. Direct calls, TRegKeyBuilder and TRegKeySnapshot share the same converters, so what one
 * writes another can read. In the typed reads a missing value gives the caller's default, while a
 * value of the wrong type raises ERegistryException. For larger amounts, the builder collects a
 * key tree in memory that RegReplaceKey hands over in one call, and the snapshot loads a tree once
 * and answers lookups from it. A mutex guards the root text; builder and snapshot have no lock of
 * their own.
 */
#include "Tarnel.Registry.h"

#include "Registry/RegistryStore.h"
#include "Tarnel.Exceptions.h"
#include "Tarnel.Strings.Encryption.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace tarnel {

using platform::RegistryStore;
using platform::RegValue;
using platform::RegValueType;

namespace {

// Being local to the function, the mutex exists from the first call on, even if that comes from
// the initialization of another static object.
std::mutex& RootLock()
{
    static std::mutex m;
    return m;
}

// Gives a reference to the shared text, so RootLock must be held for as long as it is used.
QString& RootText()
{
    static QString root = QStringLiteral("\\Software\\Tarnel\\V3\\");
    return root;
}

// Joins the parts as they stand, relying on the root's closing backslash. It takes RootLock
// through RegistryRoot, and the mutex is not recursive, so it must not be called with the lock
// held.
QString KeyPath(const QString& subKey)
{
    return RegistryRoot() + subKey;
}

[[noreturn]] void RaiseInvalidType(const QString& name)
{
    throw ERegistryException(QStringLiteral("Invalid data type for '%1'").arg(name));
}

std::optional<RegValue> Read(const QString& subKey, const QString& name)
{
    return RegistryStore::CurrentUser().readValue(KeyPath(subKey), name);
}

// Both string types are accepted. Text of the expandable type is returned as stored, with its
// variables left in place.
QString StringOf(const RegValue& v, const QString& name)
{
    if (v.type != RegValueType::String && v.type != RegValueType::ExpandString)
        RaiseInvalidType(name);
    return v.text;
}

// Undoes the cast in IntegerValue: -1 is stored as 4294967295 and comes back as -1.
int32_t IntegerOf(const RegValue& v, const QString& name)
{
    if (v.type != RegValueType::DWord)
        RaiseInvalidType(name);
    return static_cast<int32_t>(v.dword);
}

void Write(const QString& subKey, const QString& name, const RegValue& v)
{
    RegistryStore::CurrentUser().writeValue(KeyPath(subKey), name, v);
}

RegValue StringValue(const QString& text)
{
    RegValue v;
    v.type = RegValueType::String;
    v.text = text;
    return v;
}

RegValue IntegerValue(int32_t value)
{
    RegValue v;
    v.type = RegValueType::DWord;
    v.dword = static_cast<uint32_t>(value);
    return v;
}

// An empty text is stored empty instead of encrypted; DecryptedOf makes the same exception when
// reading.
RegValue EncryptedValue(const QString& value, const QString& key)
{
    return StringValue(value.isEmpty() ? QString() : EncryptString(value, key));
}

// A stored value decrypted unless empty; a missing one (null) gives defaultValue as it stands.
QString DecryptedOf(const RegValue* v, const QString& name, const QString& key, const QString& defaultValue)
{
    if (!v)
        return defaultValue;
    // The type is checked before anything is decrypted, so a number under this name raises instead
    // of giving garbled text.
    const QString stored = StringOf(*v, name);
    return stored.isEmpty() ? QString() : DecryptString(stored, key);
}

}  // namespace

// Returns a copy made under the lock, so the caller's text stays the same if the root changes
// later.
QString RegistryRoot()
{
    std::lock_guard guard(RootLock());
    return RootText();
}

void SetRegistryRoot(const QString& root)
{
    std::lock_guard guard(RootLock());
    // Keeps the rule KeyPath depends on, a root that ends in a backslash: "\A" becomes "\A\", and
    // "\A\" stays.
    RootText() = root.endsWith(QLatin1Char('\\')) ? root : root + QLatin1Char('\\');
}

void RegWriteString(const QString& subKey, const QString& name, const QString& value)
{
    Write(subKey, name, StringValue(value));
}

QString RegReadString(const QString& subKey, const QString& name, const QString& defaultValue)
{
    const auto v = Read(subKey, name);
    return v ? StringOf(*v, name) : defaultValue;
}

void RegWriteInteger(const QString& subKey, const QString& name, int32_t value)
{
    Write(subKey, name, IntegerValue(value));
}

int32_t RegReadInteger(const QString& subKey, const QString& name, int32_t defaultValue)
{
    const auto v = Read(subKey, name);
    return v ? IntegerOf(*v, name) : defaultValue;
}

void RegWriteBool(const QString& subKey, const QString& name, bool value)
{
    RegWriteInteger(subKey, name, value ? 1 : 0);
}

bool RegReadBool(const QString& subKey, const QString& name, bool defaultValue)
{
    const auto v = Read(subKey, name);
    // Anything but 0 counts as true, so a stored 2 reads as true although RegWriteBool writes only
    // 0 and 1.
    return v ? IntegerOf(*v, name) != 0 : defaultValue;
}

void RegWriteEncryptedString(const QString& subKey, const QString& name, const QString& value, const QString& key)
{
    Write(subKey, name, EncryptedValue(value, key));
}

QString RegReadEncryptedString(const QString& subKey, const QString& name, const QString& key,
                               const QString& defaultValue)
{
    const auto v = Read(subKey, name);
    return DecryptedOf(v ? &*v : nullptr, name, key, defaultValue);
}

// Finds or creates the node for a path, level by level. An empty path gives the root of the tree.
// The reference holds only until another key is added, since growing a subKeys vector can move its
// nodes; that is why positions are remembered and not pointers.
platform::RegKeyTree& TRegKeyBuilder::Key(const QString& subKey)
{
    platform::RegKeyTree* key = &m_tree;
    // Writing many values to one key in a row takes this short way. The comparison is exact, so
    // another spelling of the same key just takes the full walk and arrives at the same node.
    if (m_hasLast && subKey == m_lastSubKey) {
        for (size_t at : m_lastIndices)
            key = &key->subKeys[at];
        return *key;
    }
    // Cleared before the positions are rebuilt, so an exception on the way cannot leave a
    // half-filled list that looks valid.
    m_hasLast = false;
    m_lastIndices.clear();
    QString path;
    for (const QString& part : subKey.split(QLatin1Char('\\'), Qt::SkipEmptyParts)) {
        // Each level is indexed by its folded path: "Jobs\Mail" uses "\jobs" and then
        // "\jobs\mail". Keys therefore match without regard to case, while the tree keeps the
        // spelling that came first.
        path += QLatin1Char('\\') + part.toCaseFolded();
        const auto known = m_index.constFind(path);
        size_t at = 0;
        if (known != m_index.cend()) {
            at = *known;
        } else {
            // The position the new node is about to get; it must be read before the push.
            at = key->subKeys.size();
            key->subKeys.push_back({part, {}, {}});
            m_index.insert(path, at);
        }
        m_lastIndices.push_back(at);
        key = &key->subKeys[at];
    }
    m_lastSubKey = subKey;
    m_hasLast = true;
    return *key;
}

namespace {

// Names equal ignoring case have one length: most names differ there, without the slower comparison.
bool SameName(const QString& a, const QString& b)
{
    return a.size() == b.size() && a.compare(b, Qt::CaseInsensitive) == 0;
}

} // namespace

// A name written twice keeps its place and first spelling and takes the later value, so no key
// holds two values whose names differ only in case.
void TRegKeyBuilder::Set(const QString& subKey, const QString& name, RegValue value)
{
    auto& values = Key(subKey).values;
    const auto it = std::find_if(values.begin(), values.end(), [&](const auto& v) { return SameName(v.first, name); });
    if (it != values.end())
        it->second = std::move(value);
    else
        values.emplace_back(name, std::move(value));
}

void TRegKeyBuilder::WriteString(const QString& subKey, const QString& name, const QString& value)
{
    Set(subKey, name, StringValue(value));
}

void TRegKeyBuilder::WriteInteger(const QString& subKey, const QString& name, int32_t value)
{
    Set(subKey, name, IntegerValue(value));
}

void TRegKeyBuilder::WriteEncryptedString(const QString& subKey, const QString& name, const QString& value,
                                          const QString& key)
{
    Set(subKey, name, EncryptedValue(value, key));
}

namespace {

// Enters all nodes below the given one under their folded paths. The index holds pointers into the
// tree, so the tree must not change afterwards without being indexed again.
void IndexTree(const platform::RegKeyTree& tree, const QString& path,
               QHash<QString, const platform::RegKeyTree*>& index)
{
    for (const platform::RegKeyTree& sub : tree.subKeys) {
        const QString subPath = path + QLatin1Char('\\') + sub.name.toCaseFolded();
        index.insert(subPath, &sub);
        IndexTree(sub, subPath, index);
    }
}

} // namespace

// Returns false when the store gives no tree. The snapshot is then empty, and its reads return
// their defaults.
bool TRegKeySnapshot::Load(const QString& subKey)
{
    // The index and the cached key point into the old tree, so they are dropped before it is
    // replaced.
    m_index.clear();
    m_hasLast = false;
    m_lastKey = nullptr;
    auto tree = RegistryStore::CurrentUser().readTree(KeyPath(subKey));
    m_tree = tree ? std::move(*tree) : platform::RegKeyTree{};
    IndexTree(m_tree, QString(), m_index);
    // Moving the content out leaves the optional itself engaged, so this still tells whether a
    // tree was found.
    return tree.has_value();
}

QStringList TRegKeySnapshot::SubKeyNames() const
{
    QStringList names;
    names.reserve(qsizetype(m_tree.subKeys.size()));
    for (const platform::RegKeyTree& sub : m_tree.subKeys)
        names << sub.name;
    return names;
}

// The pointer stays valid until the next Load. Although const, the method updates the cache of the
// last key, so threads sharing a snapshot need a lock of their own.
const RegValue* TRegKeySnapshot::Value(const QString& subKey, const QString& name) const
{
    if (!m_hasLast || subKey != m_lastSubKey) {
        QString path;
        for (const QString& part : subKey.split(QLatin1Char('\\'), Qt::SkipEmptyParts))
            path += QLatin1Char('\\') + part.toCaseFolded();
        // An empty path means the loaded key itself. An unknown path gives null, which is cached
        // too, so repeated reads from an absent key skip the search.
        m_lastKey = path.isEmpty() ? &m_tree : m_index.value(path);
        m_lastSubKey = subKey;
        m_hasLast = true;
    }
    if (!m_lastKey)
        return nullptr;
    for (const auto& [valueName, value] : m_lastKey->values)
        if (SameName(valueName, name))
            return &value;
    return nullptr;
}

QString TRegKeySnapshot::ReadString(const QString& subKey, const QString& name, const QString& defaultValue) const
{
    const RegValue* v = Value(subKey, name);
    return v ? StringOf(*v, name) : defaultValue;
}

int32_t TRegKeySnapshot::ReadInteger(const QString& subKey, const QString& name, int32_t defaultValue) const
{
    const RegValue* v = Value(subKey, name);
    return v ? IntegerOf(*v, name) : defaultValue;
}

QString TRegKeySnapshot::ReadEncryptedString(const QString& subKey, const QString& name, const QString& key,
                                             const QString& defaultValue) const
{
    return DecryptedOf(Value(subKey, name), name, key, defaultValue);
}

void RegReplaceKey(const QString& subKey, const TRegKeyBuilder& content)
{
    RegistryStore::CurrentUser().replaceKey(KeyPath(subKey), content.Tree());
}

bool RegDeleteKey(const QString& subKey)
{
    return RegistryStore::CurrentUser().deleteKey(KeyPath(subKey));
}

// The list is emptied even when the result is false, so names from an earlier call never remain in
// it.
bool RegGetKeyNames(const QString& subKey, QStringList& list)
{
    list.clear();
    const auto names = RegistryStore::CurrentUser().subKeyNames(KeyPath(subKey));
    if (!names)
        return false;
    list = *names;
    return true;
}

bool RegValueExists(const QString& subKey, const QString& name)
{
    return Read(subKey, name).has_value();
}

bool RegKeyExists(const QString& subKey)
{
    return RegistryStore::CurrentUser().keyExists(KeyPath(subKey));
}

// Expects "Count" and values named "0", "1" and so on; a count of 3 reads "0" to "2". A gap gives
// an empty entry so later ones keep their index, and a missing or negative count gives an empty
// list.
void RegReadStringList(const QString& subKey, QStringList& list)
{
    list.clear();
    const int32_t count = RegReadInteger(subKey, QStringLiteral("Count"), 0);
    for (int32_t i = 0; i < count; ++i)
        list.append(RegReadString(subKey, QString::number(i), QString()));
}

void RegWriteBinary(const QString& subKey, const QString& name, const void* buffer, qsizetype size)
{
    RegValue v;
    v.type = RegValueType::Binary;
    v.bytes = QByteArray(static_cast<const char*>(buffer), size);
    Write(subKey, name, v);
}

// The size is the capacity of the buffer. A shorter value fills only the start: 4 stored bytes in
// a buffer of 16 leave the other 12 untouched, and the length is not reported.
bool RegReadBinary(const QString& subKey, const QString& name, void* buffer, qsizetype size)
{
    const auto v = Read(subKey, name);
    if (!v)
        return false;
    // Checked before copying, so a value too long for the buffer raises like a wrong type and
    // leaves the buffer as it was.
    if (v->type != RegValueType::Binary || v->bytes.size() > size)
        RaiseInvalidType(name);
    if (!v->bytes.isEmpty())
        std::memcpy(buffer, v->bytes.constData(), static_cast<size_t>(v->bytes.size()));
    return true;
}

// Here keyPath is the full path in the machine-wide store; the configurable root is not put in
// front.
QString RegReadMachineString(const QString& keyPath, const QString& name, const QString& defaultValue)
{
    const auto v = RegistryStore::LocalMachine().readValue(keyPath, name);
    return v ? StringOf(*v, name) : defaultValue;
}

}  // namespace tarnel
