// Per-user settings of the three programs under one product key (RegistryRoot) of the registry
// store. Callers name sub-keys relative to it ("Common\Login") and never build key paths.
#pragma once

#include "Registry/RegistryStore.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <vector>

namespace tarnel {

// "\Software\Tarnel\V3\" unless a program sets another; always ends with a backslash.
QString RegistryRoot();
void SetRegistryRoot(const QString& root);

// Writers create the key when missing and raise ERegistryException when the store cannot be written.
// Readers return the default for a missing key or value and raise ERegistryException
// "Invalid data type for '%s'" for a value of another kind.
void RegWriteString(const QString& subKey, const QString& name, const QString& value);
QString RegReadString(const QString& subKey, const QString& name, const QString& defaultValue);
void RegWriteInteger(const QString& subKey, const QString& name, int32_t value);
int32_t RegReadInteger(const QString& subKey, const QString& name, int32_t defaultValue);
void RegWriteBool(const QString& subKey, const QString& name, bool value);
bool RegReadBool(const QString& subKey, const QString& name, bool defaultValue);

// Blowfish text under key (EncryptString); an empty value is stored as an empty string.
void RegWriteEncryptedString(const QString& subKey, const QString& name, const QString& value, const QString& key);
// A stored value is decrypted unless empty; a missing one gives defaultValue as it stands.
QString RegReadEncryptedString(const QString& subKey, const QString& name, const QString& key,
                               const QString& defaultValue);

// Values and sub-keys gathered in memory (sub-keys relative to the key to be replaced, "" for the key
// itself), stored by RegReplaceKey in one step.
class TRegKeyBuilder {
public:
    void WriteString(const QString& subKey, const QString& name, const QString& value);
    void WriteInteger(const QString& subKey, const QString& name, int32_t value);
    void WriteEncryptedString(const QString& subKey, const QString& name, const QString& value, const QString& key);
    const platform::RegKeyTree& Tree() const { return m_tree; }

private:
    platform::RegKeyTree& Key(const QString& subKey);
    void Set(const QString& subKey, const QString& name, platform::RegValue value);
    platform::RegKeyTree m_tree;
    // Folded path of a sub-key -> its index among its parent's sub-keys, so a key of many sub-keys is
    // filled without a search per value.
    QHash<QString, size_t> m_index;
    // The sub-key written last and its indices from the top: a writer fills one sub-key value after value.
    QString m_lastSubKey;
    std::vector<size_t> m_lastIndices;
    bool m_hasLast = false;
};
// A key with its values and sub-keys read in one step, for readers of many values; each read follows the
// rules of the function of the same name (a missing value gives the default, a value of another type raises).
class TRegKeySnapshot {
public:
    TRegKeySnapshot() = default;
    TRegKeySnapshot(const TRegKeySnapshot&) = delete;
    TRegKeySnapshot& operator=(const TRegKeySnapshot&) = delete;
    // Whether the key exists; without it every read gives its default.
    bool Load(const QString& subKey);
    // The direct sub-keys' names, sorted ignoring case (RegGetKeyNames).
    QStringList SubKeyNames() const;
    // subKey is relative to the loaded key, "" for the key itself.
    QString ReadString(const QString& subKey, const QString& name, const QString& defaultValue) const;
    int32_t ReadInteger(const QString& subKey, const QString& name, int32_t defaultValue) const;
    QString ReadEncryptedString(const QString& subKey, const QString& name, const QString& key,
                                const QString& defaultValue) const;

private:
    const platform::RegValue* Value(const QString& subKey, const QString& name) const;
    platform::RegKeyTree m_tree;
    // Folded path of each sub-key -> the sub-key.
    QHash<QString, const platform::RegKeyTree*> m_index;
    // The sub-key read last: a reader takes one sub-key's values one after the other.
    mutable QString m_lastSubKey;
    mutable const platform::RegKeyTree* m_lastKey = nullptr;
    mutable bool m_hasLast = false;
};

// Replaces the key, its values and sub-keys with content in one write of the store. Names the store
// refuses raise ERegistryException before anything changes, and a failed write leaves the key as it was.
void RegReplaceKey(const QString& subKey, const TRegKeyBuilder& content);

// Deletes the key with its values and sub-keys; whether it existed.
bool RegDeleteKey(const QString& subKey);
// Clears list and fills it with the key's sub-key names (sorted ignoring case); whether the key exists.
bool RegGetKeyNames(const QString& subKey, QStringList& list);
bool RegValueExists(const QString& subKey, const QString& name);
bool RegKeyExists(const QString& subKey);
// Clears list, then "Count" entries from the values "0", "1", ...; a missing entry is empty.
void RegReadStringList(const QString& subKey, QStringList& list);

void RegWriteBinary(const QString& subKey, const QString& name, const void* buffer, qsizetype size);
// False (buffer untouched) when the key or value is missing; a stored block larger than size, or a
// value of another kind, raises "Invalid data type for '%s'".
bool RegReadBinary(const QString& subKey, const QString& name, void* buffer, qsizetype size);

// A string of the read-only local-machine root; keyPath is absolute ("\Software\...").
QString RegReadMachineString(const QString& keyPath, const QString& name, const QString& defaultValue);

}  // namespace tarnel
