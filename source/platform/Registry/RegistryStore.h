// The per-user registry: one REGEDIT4-style text file that the programs share live. Every change is
// taken under a file lock, applied to the file as it stands (read again when another process replaced
// or changed it since this one read or wrote it) and written by atomic rename; every read first re-reads
// the file when another process replaced it. Key and value names compare
// ignoring case and keep the case they were first written with. What the store reads it writes back
// with the same value; lines it cannot read (comments, malformed values, keys of other roots) are
// written back as they stood. UTF-16 files (the Windows registry editor's exports) are read by their mark.
// The file text itself is read by RegistryTextReader and written by RegistryTextWriter.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>
#include <sys/types.h>

namespace tarnel::platform {

enum class RegValueType : uint32_t {
    None = 0,
    String = 1,       // REG_SZ
    ExpandString = 2, // REG_EXPAND_SZ, read like a string
    Binary = 3,       // REG_BINARY
    DWord = 4,        // REG_DWORD
};

struct RegValue {
    RegValueType type = RegValueType::None;
    QString text; // String, ExpandString
    uint32_t dword = 0;
    QByteArray bytes; // Binary and any type we do not interpret
};

struct RegKeyNode;

// A key with its values and sub-keys, built in memory to replace a stored key in one write.
struct RegKeyTree {
    QString name; // a sub-key's name; unused for the key replaced
    std::vector<std::pair<QString, RegValue>> values;
    std::vector<RegKeyTree> subKeys;
};

class RegistryStore {
public:
    // readOnly: every change raises (the local-machine root).
    RegistryStore(QString path, QString rootName, bool readOnly);
    ~RegistryStore();
    RegistryStore(const RegistryStore&) = delete;
    RegistryStore& operator=(const RegistryStore&) = delete;

    // The current user's store: $XDG_CONFIG_HOME/tarnel/registry.reg (~/.config when unset).
    static RegistryStore& CurrentUser();
    // The machine-wide store, read only: /etc/tarnel/registry.reg.
    static RegistryStore& LocalMachine();
    // Points the shared stores elsewhere (tests, a second installation). Takes effect at once.
    static void SetCurrentUserPath(const QString& path);
    static void SetLocalMachinePath(const QString& path);

    QString path() const { return m_path; }
    bool readOnly() const { return m_readOnly; }

    // Key paths are "\"-separated and relative to the root; empty parts are ignored.
    bool keyExists(const QString& keyPath);
    std::optional<RegValue> readValue(const QString& keyPath, const QString& name);
    // The file has a line for this value that could not be read (kept as it stood), and no readable one.
    bool hasUnreadableValue(const QString& keyPath, const QString& name);
    // Sub-key names as written, sorted ignoring case; nullopt when the key does not exist.
    std::optional<QStringList> subKeyNames(const QString& keyPath);
    // The key with its values and sub-keys (sorted ignoring case) as they stand, in one read; nothing when the
    // key does not exist.
    std::optional<RegKeyTree> readTree(const QString& keyPath);
    std::optional<QStringList> valueNames(const QString& keyPath);

    // Creates the key and its parents when missing, then sets the value. A key or value name holding a
    // control character is refused (ERegistryException).
    void writeValue(const QString& keyPath, const QString& name, const RegValue& value);
    void createKey(const QString& keyPath);
    // Whether something was deleted.
    bool deleteKey(const QString& keyPath);
    bool deleteValue(const QString& keyPath, const QString& name);
    // Puts tree in place of the key (created with its parents when missing) in one write. Every name is
    // checked first: a name holding a control character or a backslash, an empty sub-key name, or two
    // sub-keys or values of one name (case ignored) are refused (ERegistryException), and a refused or failed
    // replacement leaves the file as it was.
    void replaceKey(const QString& keyPath, const RegKeyTree& tree);

    // The file's text as it would be written now (for tests and diagnostics).
    QByteArray exportText();

private:
    struct FileStamp {
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = -1;
        int64_t mtimeNs = 0;
        bool operator==(const FileStamp&) const = default;
    };

    void refreshLocked();
    void loadLocked();
    template <typename Change> bool changeLocked(Change&& change);
    void saveLocked();
    void requireWritable(const QString& what) const;

    QString m_path;
    QString m_rootName;
    bool m_readOnly;
    std::recursive_mutex m_mutex;
    std::unique_ptr<RegKeyNode> m_root;
    std::optional<FileStamp> m_stamp;
};

} // namespace tarnel::platform
