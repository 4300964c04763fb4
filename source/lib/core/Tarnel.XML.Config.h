// XML settings documents: root "TNL-V3", one element per sub-configuration, one element per section,
// values as attributes in document order. Held in memory by TXMLConfig; TXMLSubConfig reads and writes
// one sub-configuration, looking its element up again on every call.
#pragma once

#include "Tarnel.Exceptions.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>
#include <vector>

class QIODevice;

namespace tarnel {

// Raw deflate data (no header, no checksum) that cannot be inflated, or that inflates past its limit.
TARNEL_DECLARE_EXCEPTION(EZDecompressionError, Exception);
TARNEL_DECLARE_EXCEPTION(EZCompressionError, Exception);
// Text that is not a well-formed settings document, or a name that XML cannot hold.
TARNEL_DECLARE_EXCEPTION(EXMLDocumentError, Exception);

// Settings documents are small; anything larger is refused rather than read.
inline constexpr qsizetype kMaxXmlConfigBytes = 16 * 1024 * 1024;

QByteArray RawDeflate(const QByteArray& data);
QByteArray RawInflate(const QByteArray& data, qsizetype maxOutput = kMaxXmlConfigBytes);

class TXMLConfig;

// A value that is no number, met by ReadInteger or ReadBool while the caller collects them.
struct TXMLBadNumber {
    QString Section;
    QString Name;
    QString Value;
    int32_t Default = 0;
};

class TXMLSubConfig {
public:
    // createNode: append a new element Name to the root; raises when one of that name exists.
    TXMLSubConfig(TXMLConfig* config, bool createNode, const QString& name);

    TXMLConfig* Config() const { return m_config; }
    QString Name() const { return m_name; }

    QString ReadString(const QString& section, const QString& name, const QString& defaultValue) const;
    int32_t ReadInteger(const QString& section, const QString& name, int32_t defaultValue) const;
    bool ReadBool(const QString& section, const QString& name, bool defaultValue) const;
    QString ReadXorEncryptedString(const QString& section, const QString& name, const QString& defaultValue,
                                   const QString& key) const;
    void WriteString(const QString& section, const QString& name, const QString& value);
    void WriteInteger(const QString& section, const QString& name, int32_t value);
    void WriteBool(const QString& section, const QString& name, bool value);
    void DeleteValue(const QString& section, const QString& name);
    void ReadValueNames(const QString& section, QStringList& list, const QString& prefix = {}) const;
    // list may be null (then nothing is read or written into it).
    void ReadStrings(const QString& section, QStringList* list, const QString& prefix = {}) const;
    void WriteStrings(const QString& section, const QStringList* list, const QString& prefix = {});
    void EraseSection(const QString& section);
    bool SectionExists(const QString& section) const;

    // The element of this sub-configuration (an xmlNode*); null when missing and !raiseIfMissing.
    void* FindNode(bool raiseIfMissing) const;

    // While a list is set, ReadInteger and ReadBool give their default for a value that is no number and note
    // it in the list instead of raising the conversion error. Null (the default) raises.
    void CollectBadNumbers(std::vector<TXMLBadNumber>* list) const { m_badNumbers = list; }

private:
    void* findSection(const QString& section) const;

    TXMLConfig* m_config;
    QString m_name;
    mutable std::vector<TXMLBadNumber>* m_badNumbers = nullptr;
};

class TXMLSubConfigList {
public:
    explicit TXMLSubConfigList(TXMLConfig* config) : m_config(config) {}

    TXMLConfig* Config() const { return m_config; }
    // One entry per child element of the root, in document order.
    void LoadFromDocument();
    TXMLSubConfig* AddSubConfig(const QString& name, bool createNode);
    // First entry whose name equals name ignoring case, or null.
    TXMLSubConfig* Find(const QString& name) const;
    TXMLSubConfig* Items(qsizetype index) const { return m_items.at(static_cast<size_t>(index)).get(); }
    qsizetype Count() const { return static_cast<qsizetype>(m_items.size()); }
    void Add(std::unique_ptr<TXMLSubConfig> subConfig) { m_items.push_back(std::move(subConfig)); }
    void Clear() { m_items.clear(); }

private:
    TXMLConfig* m_config;
    std::vector<std::unique_ptr<TXMLSubConfig>> m_items;
};

class TXMLConfig : public QObject {
    Q_OBJECT
public:
    explicit TXMLConfig(QObject* owner = nullptr);
    ~TXMLConfig() override;

    // An empty document with the root "TNL-V3" and no sub-configurations.
    void Clear();
    void LoadFromFile(const QString& fileName);
    // Compressed: the whole device from its start is raw deflate data.
    void LoadFromStream(QIODevice& stream, bool compressed);
    void SaveToStream(QIODevice& stream, bool compressed) const;

    // The document's XML text (UTF-8, indented), and parsing of such text.
    QByteArray XmlText() const;
    void LoadFromXmlText(const QByteArray& text);

    TXMLSubConfigList& SubConfigs() { return m_subConfigs; }
    const TXMLSubConfigList& SubConfigs() const { return m_subConfigs; }

    bool Modified() const { return m_modified; }
    void SetModified(bool modified) { m_modified = modified; }

    // The document (an xmlDoc*), for the sub-configurations.
    void* Document() const { return m_doc; }

private:
    friend class TXMLSubConfig;
    // Elements and attributes by name, built once per element on its first lookup and kept in step with every
    // change made through the sub-configurations: each lookup costs the same however many values an element
    // holds.
    struct Index;
    Index& index() const;
    void replaceDocument(void* doc);

    void* m_doc = nullptr;
    TXMLSubConfigList m_subConfigs{this};
    bool m_modified = false;
    mutable std::unique_ptr<Index> m_index;
};

} // namespace tarnel
