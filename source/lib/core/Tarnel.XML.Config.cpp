/*
 * Keeps a settings document as a libxml2 tree and reads and changes its attributes by
 * sub-configuration, section and value name. Loading passes the bytes, inflated if need be, to
 * ReadXmlDocument, swaps in the new tree and lists its sub-configurations anew; saving serialises
 * the tree, parses the result as a check and then writes it. Lookups go through an index of raw
 * node pointers into the tree, so code that adds or frees a node must update the index in the same
 * step, and the index must go whenever the tree does.
 */
#include "Tarnel.XML.Config.h"

#include "Tarnel.ReadFile.h"
#include "Tarnel.Strings.Encryption.h"
#include "Tarnel.Strings.h"
#include "Tarnel.XML.Reader.h"

#include <QFileInfo>
#include <QHash>
#include <QIODevice>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <zlib.h>

#include <mutex>

namespace tarnel {

namespace {

constexpr const char* kRootName = "TNL-V3";

void InitLibxml()
{
    // If several threads arrive together, call_once lets one initialise the library while the
    // others wait for it to finish.
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

xmlDocPtr Doc(void* p)
{
    return static_cast<xmlDocPtr>(p);
}

QString FromXml(const xmlChar* s)
{
    return s ? QString::fromUtf8(reinterpret_cast<const char*>(s)) : QString();
}

QByteArray ToXml(const QString& s)
{
    return s.toUtf8();
}

// The pointer borrows b's buffer, so b must live until the library call returns; a temporary in
// the same full expression does.
const xmlChar* X(const QByteArray& b)
{
    return reinterpret_cast<const xmlChar*>(b.constData());
}

QString NodeName(const xmlNode* n)
{
    return FromXml(n->name);
}

// An element or attribute name that libxml2 would write but our reader would not read back. A prefix
// ("a:b") is refused too: "xml:space" would land in a namespace that every reader skips.
QByteArray CheckedName(const QString& name)
{
    QByteArray n = ToXml(name);
    // xmlValidateNCName returns 0 for a valid name but stops at a NUL, which IsReadableXmlName
    // tests for separately.
    if (name.isEmpty() || xmlValidateNCName(X(n), 0) != 0 || !IsReadableXmlName(n))
        throw EXMLDocumentError(QStringLiteral("\"%1\" is not a valid XML name").arg(name));
    return n;
}

xmlNodePtr FirstElementChild(xmlNodePtr parent)
{
    for (xmlNodePtr c = parent ? parent->children : nullptr; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE)
            return c;
    return nullptr;
}

xmlNodePtr NextElement(xmlNodePtr n)
{
    for (n = n->next; n; n = n->next)
        if (n->type == XML_ELEMENT_NODE)
            return n;
    return nullptr;
}

xmlNodePtr RootOf(void* doc)
{
    return xmlDocGetRootElement(Doc(doc));
}

QString AttrValue(xmlAttrPtr a)
{
    // The library joins the attribute's child nodes into a new buffer, which must be freed here. A
    // null result becomes a null QString.
    xmlChar* v = xmlNodeListGetString(a->doc, a->children, 1);
    const QString s = FromXml(v);
    xmlFree(v);
    return s;
}

// Values are attributes without a namespace; a namespaced one (xml:space, a prefix of another tool) is
// none of ours and is skipped by every reader alike.
bool IsValueAttr(xmlAttrPtr a)
{
    return a->ns == nullptr;
}

// XML 1.0 cannot carry NUL, most control characters, U+FFFE and U+FFFF, nor a lone surrogate: each becomes
// one blank, as the INI writer does with line breaks, so the document always reads back. Tab, CR and LF stay.
QString XmlSafeText(const QString& value)
{
    QString out = value;
    for (qsizetype i = 0; i < out.size(); ++i) {
        const char16_t u = out[i].unicode();
        // A proper surrogate pair is stepped over whole, so a surrogate that reaches the test
        // below is a lone half.
        if (QChar::isHighSurrogate(u) && i + 1 < out.size() && QChar::isLowSurrogate(out[i + 1].unicode())) {
            ++i;
            continue;
        }
        const bool control = u < 0x20 && u != 0x09 && u != 0x0A && u != 0x0D;
        // One unit is replaced by one unit, so the length stays: "a", NUL, "b" becomes "a b".
        if (control || u == 0xFFFE || u == 0xFFFF || QChar::isSurrogate(u))
            out[i] = QLatin1Char(' ');
    }
    return out;
}

xmlDocPtr ParseXml(const QByteArray& text)
{
    InitLibxml();
    return ReadXmlDocument(text);
}

QByteArray ReadDeviceLimited(QIODevice& stream, qsizetype limit)
{
    QByteArray data;
    char buf[65536];
    for (;;) {
        const qint64 n = stream.read(buf, sizeof buf);
        if (n < 0)
            throw EFileError(QStringLiteral("Cannot read the settings stream: %1").arg(stream.errorString()));
        if (n == 0)
            break;
        // Tested before the append, so data never grows past the limit however much the device
        // delivers; exactly limit bytes still pass.
        if (data.size() + n > limit)
            throw EXMLDocumentError(QStringLiteral("Settings stream larger than %1 bytes").arg(limit));
        data.append(buf, static_cast<qsizetype>(n));
    }
    return data;
}

void WriteAll(QIODevice& stream, const QByteArray& bytes)
{
    if (stream.write(bytes) != bytes.size())
        throw EFileError(QStringLiteral("Cannot write the settings stream: %1").arg(stream.errorString()));
}

// A name maps to the first element of that name in document order, as a walk would find it.
template <typename V> void InsertFirst(QHash<QString, V>& hash, const QString& key, V value)
{
    if (!hash.contains(key))
        hash.insert(key, value);
}

} // namespace

QByteArray RawDeflate(const QByteArray& data)
{
    z_stream zs{};
    // Window bits of -15 mean raw deflate with a 32 KiB window. RawInflate must use the same value
    // to read the result.
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw EZCompressionError(QStringLiteral("Cannot start the deflate stream"));
    // deflateBound gives the worst-case size, so one call with Z_FINISH has room to reach
    // Z_STREAM_END.
    QByteArray out(static_cast<qsizetype>(deflateBound(&zs, static_cast<uLong>(data.size()))), Qt::Uninitialized);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    const qsizetype produced = static_cast<qsizetype>(zs.total_out);
    // Ended before rc is examined, so the throw below does not leak the stream's state.
    deflateEnd(&zs);
    if (rc != Z_STREAM_END)
        throw EZCompressionError(QStringLiteral("Deflate failed (%1)").arg(rc));
    out.truncate(produced);
    return out;
}

// Inflates in pieces of 64 KiB until the stream's own end mark; input bytes behind that mark are
// ignored. Each throw inside the loop ends the stream first.
QByteArray RawInflate(const QByteArray& data, qsizetype maxOutput)
{
    z_stream zs{};
    if (inflateInit2(&zs, -15) != Z_OK)
        throw EZDecompressionError(QStringLiteral("Cannot start the inflate stream"));
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
    zs.avail_in = static_cast<uInt>(data.size());
    QByteArray out;
    char buf[65536];
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        // When the input runs out before the end mark, inflate can make no progress and returns
        // Z_BUF_ERROR without a message, hence the fallback text. Empty input ends here too.
        if (rc != Z_OK && rc != Z_STREAM_END) {
            const QString msg = zs.msg ? QString::fromLatin1(zs.msg) : QStringLiteral("truncated data");
            inflateEnd(&zs);
            throw EZDecompressionError(QStringLiteral("Invalid compressed data: %1").arg(msg));
        }
        const qsizetype got = static_cast<qsizetype>(sizeof buf - zs.avail_out);
        // Deflate can expand about a thousandfold, so the output needs its own limit besides that
        // on the input. The test comes before the append.
        if (out.size() + got > maxOutput) {
            inflateEnd(&zs);
            throw EZDecompressionError(
                QStringLiteral("Compressed data inflates past the limit of %1 bytes").arg(maxOutput));
        }
        out.append(buf, got);
        // Without this, a pass that neither yields output nor has input left could repeat for
        // ever.
        if (rc == Z_OK && got == 0 && zs.avail_in == 0) {
            inflateEnd(&zs);
            throw EZDecompressionError(QStringLiteral("Invalid compressed data: truncated data"));
        }
    }
    inflateEnd(&zs);
    return out;
}

// ---- TXMLConfig

// Sections and values are indexed per element the first time one of them is looked up.
struct TXMLConfig::Index {
    // Tells an index not yet built from a root without children; an empty hash would look the same
    // for both.
    bool rootBuilt = false;
    QHash<QString, xmlNodePtr> rootChildren; // case-folded name
    // Keyed by sub-configuration element, then by section name in its exact case, unlike the
    // case-folded names above.
    QHash<xmlNodePtr, QHash<QString, xmlNodePtr>> sections;
    // Keyed by section element, then by attribute name in its exact case. The pointers are
    // borrowed from the tree.
    QHash<xmlNodePtr, QHash<QString, xmlAttrPtr>> values;

    xmlNodePtr rootChild(void* doc, const QString& name)
    {
        if (!rootBuilt) {
            for (xmlNodePtr c = FirstElementChild(RootOf(doc)); c; c = NextElement(c))
                InsertFirst(rootChildren, NodeName(c).toCaseFolded(), c);
            rootBuilt = true;
        }
        return rootChildren.value(name.toCaseFolded());
    }
    void rootChildAdded(xmlNodePtr child)
    {
        // Before the first lookup there is nothing to update: the walk that builds the index will
        // meet the new child itself.
        if (rootBuilt)
            InsertFirst(rootChildren, NodeName(child).toCaseFolded(), child);
    }

    // The reference points into the hash, so use it at once: a later insertion into sections may
    // move the entry.
    QHash<QString, xmlNodePtr>& sectionsOf(xmlNodePtr sub)
    {
        auto it = sections.find(sub);
        if (it == sections.end()) {
            QHash<QString, xmlNodePtr> names;
            for (xmlNodePtr c = FirstElementChild(sub); c; c = NextElement(c))
                InsertFirst(names, NodeName(c), c);
            it = sections.insert(sub, names);
        }
        return it.value();
    }

    QHash<QString, xmlAttrPtr>& valuesOf(xmlNodePtr section)
    {
        auto it = values.find(section);
        if (it == values.end()) {
            QHash<QString, xmlAttrPtr> names;
            // xmlAttr and xmlNode begin with the same fields, name among them, which is what lets
            // NodeName take an attribute through the cast.
            for (xmlAttrPtr a = section->properties; a; a = a->next)
                if (IsValueAttr(a))
                    InsertFirst(names, NodeName(reinterpret_cast<xmlNodePtr>(a)), a);
            it = values.insert(section, names);
        }
        return it.value();
    }
};

TXMLConfig::TXMLConfig(QObject* owner) : QObject(owner)
{
    // Gives m_doc a tree with a root from the start, so RootOf and XmlText need no test for null.
    Clear();
}

TXMLConfig::~TXMLConfig()
{
    m_subConfigs.Clear();
    if (m_doc)
        xmlFreeDoc(Doc(m_doc));
}

// Const readers build and extend the index too, so two threads reading one configuration need a
// lock around it.
TXMLConfig::Index& TXMLConfig::index() const
{
    if (!m_index)
        m_index = std::make_unique<Index>();
    return *m_index;
}

// Takes ownership of doc. The TXMLSubConfig objects are destroyed as well, so pointers obtained
// from Find, Items or AddSubConfig must not be used after Clear or a successful load.
void TXMLConfig::replaceDocument(void* doc)
{
    m_subConfigs.Clear();
    m_index.reset();
    if (m_doc)
        xmlFreeDoc(Doc(m_doc));
    m_doc = doc;
}

// The Modified flag stays as it was, here and in the loading methods; resetting it is up to the
// caller.
void TXMLConfig::Clear()
{
    InitLibxml();
    xmlDocPtr doc = xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0"));
    xmlDocSetRootElement(doc, xmlNewDocNode(doc, nullptr, reinterpret_cast<const xmlChar*>(kRootName), nullptr));
    replaceDocument(doc);
}

void TXMLConfig::LoadFromXmlText(const QByteArray& text)
{
    // The argument is evaluated first: if parsing throws, the current document, its index and its
    // sub-configurations are untouched.
    replaceDocument(ParseXml(text));
    m_subConfigs.LoadFromDocument();
}

void TXMLConfig::LoadFromFile(const QString& fileName)
{
    const QFileInfo info(fileName);
    // Refuses a large file by its size alone, before reading. The limit is passed on below as
    // well, since a file can grow after this test.
    if (info.isFile() && info.size() > kMaxXmlConfigBytes)
        throw EXMLDocumentError(QStringLiteral("Settings stream larger than %1 bytes").arg(kMaxXmlConfigBytes));
    // Regular files only: a FIFO would block the reader, a device would never end.
    LoadFromXmlText(ReadLimitedFile(fileName, kMaxXmlConfigBytes));
}

void TXMLConfig::LoadFromStream(QIODevice& stream, bool compressed)
{
    if (compressed) {
        // A sequential device cannot be rewound and is read from where it stands, as is a device
        // in the uncompressed branch.
        if (!stream.isSequential())
            stream.seek(0);
        // The limit applies twice, to the compressed bytes and, by RawInflate's default argument,
        // to the inflated text.
        LoadFromXmlText(RawInflate(ReadDeviceLimited(stream, kMaxXmlConfigBytes)));
    } else {
        LoadFromXmlText(ReadDeviceLimited(stream, kMaxXmlConfigBytes));
    }
}

QByteArray TXMLConfig::XmlText() const
{
    xmlChar* mem = nullptr;
    int size = 0;
    // The library allocates mem, which is copied and then freed. The final 1 asks for indentation;
    // the reader drops such blanks again when it parses the text.
    xmlDocDumpFormatMemoryEnc(Doc(m_doc), &mem, &size, "UTF-8", 1);
    QByteArray text(reinterpret_cast<const char*>(mem), size);
    xmlFree(mem);
    return text;
}

void TXMLConfig::SaveToStream(QIODevice& stream, bool compressed) const
{
    const QByteArray text = XmlText();
    // What cannot be read again must never replace what was stored.
    try {
        // Runs the same parser and size limit as a load, so a document that has outgrown the limit
        // fails here with nothing yet written to the stream.
        xmlFreeDoc(ParseXml(text));
    } catch (const EXMLDocumentError& e) {
        throw EXMLDocumentError(QStringLiteral("The settings document would not read back: %1").arg(e.message()));
    }
    WriteAll(stream, compressed ? RawDeflate(text) : text);
}

// ---- TXMLSubConfigList

void TXMLSubConfigList::LoadFromDocument()
{
    m_items.clear();
    // The elements exist already, hence false for createNode. Two root children of the same name
    // give two entries, but both resolve to the first element through the index.
    for (xmlNodePtr c = FirstElementChild(RootOf(m_config->Document())); c; c = NextElement(c))
        m_items.push_back(std::make_unique<TXMLSubConfig>(m_config, false, NodeName(c)));
}

TXMLSubConfig* TXMLSubConfigList::AddSubConfig(const QString& name, bool createNode)
{
    // The list owns the object, and the returned pointer survives later additions because the
    // vector moves only the unique_ptr. If the constructor throws, the list is unchanged.
    m_items.push_back(std::make_unique<TXMLSubConfig>(m_config, createNode, name));
    return m_items.back().get();
}

TXMLSubConfig* TXMLSubConfigList::Find(const QString& name) const
{
    for (const auto& s : m_items)
        if (s->Name().compare(name, Qt::CaseInsensitive) == 0)
            return s.get();
    return nullptr;
}

// ---- TXMLSubConfig

TXMLSubConfig::TXMLSubConfig(TXMLConfig* config, bool createNode, const QString& name) : m_config(config), m_name(name)
{
    if (!createNode)
        return;
    // The index folds case, so "Main" is refused when "main" exists.
    if (config->index().rootChild(config->Document(), name))
        throw Exception(QStringLiteral("A sub configuration named \"%1\" already exists.").arg(name));
    // Checked before the tree is touched, so a bad name leaves no element behind.
    const QByteArray n = CheckedName(name);
    config->index().rootChildAdded(xmlNewChild(RootOf(config->Document()), nullptr, X(n), nullptr));
}

void* TXMLSubConfig::FindNode(bool raiseIfMissing) const
{
    xmlNodePtr node = m_config->index().rootChild(m_config->Document(), m_name);
    if (!node && raiseIfMissing)
        throw Exception(QStringLiteral("Config sub section \"%1\" missing from XML text.").arg(m_name));
    return node;
}

// A missing sub-configuration raises, while a missing section gives null, which the reading
// methods turn into their default or an empty result.
void* TXMLSubConfig::findSection(const QString& section) const
{
    auto* sub = static_cast<xmlNodePtr>(FindNode(true));
    return m_config->index().sectionsOf(sub).value(section);
}

QString TXMLSubConfig::ReadString(const QString& section, const QString& name, const QString& defaultValue) const
{
    auto* s = static_cast<xmlNodePtr>(findSection(section));
    if (!s)
        return defaultValue;
    xmlAttrPtr a = m_config->index().valuesOf(s).value(name);
    // The default stands in for a missing attribute only; one that is present but empty gives
    // empty text.
    return a ? AttrValue(a) : defaultValue;
}

int32_t TXMLSubConfig::ReadInteger(const QString& section, const QString& name, int32_t defaultValue) const
{
    // The default travels as text and is converted back: with default 5, a missing value becomes
    // "5" and then 5. A stored "abc" raises, or is noted and gives 5 while a list is set.
    const QString text = ReadString(section, name, QString::number(defaultValue));
    if (!m_badNumbers)
        return StrToInt(text);
    if (const std::optional<int32_t> value = TryStrToInt(text))
        return *value;
    m_badNumbers->push_back({section, name, text, defaultValue});
    return defaultValue;
}

bool TXMLSubConfig::ReadBool(const QString& section, const QString& name, bool defaultValue) const
{
    // Only the low byte counts: 255 and -1 read as true, but 256 as false, since 256 & 0xFF is 0.
    return (ReadInteger(section, name, defaultValue ? 1 : 0) & 0xFF) != 0;
}

QString TXMLSubConfig::ReadXorEncryptedString(const QString& section, const QString& name, const QString& defaultValue,
                                              const QString& key) const
{
    // The default is decoded like a stored value, so callers must pass it in encoded form.
    return HexXorDecode(ReadString(section, name, defaultValue), key);
}

void TXMLSubConfig::WriteString(const QString& section, const QString& name, const QString& text)
{
    const QString value = XmlSafeText(text);
    // Writing the same text again leaves Modified alone. Empty text is excluded because ReadString
    // gives an empty string for a missing attribute too, and that attribute must still be created.
    if (!value.isEmpty() && ReadString(section, name, QString()) == value)
        return;
    auto* sub = static_cast<xmlNodePtr>(FindNode(true));
    auto* s = static_cast<xmlNodePtr>(findSection(section));
    // A bad value name raises here, before a new section could be added and left empty.
    const QByteArray attrName = CheckedName(name);
    TXMLConfig::Index& index = m_config->index();
    if (!s) {
        s = xmlNewChild(sub, nullptr, X(CheckedName(section)), nullptr);
        // findSection has already indexed sub, so without this entry the next lookup would miss
        // the new section and a second one would be created.
        InsertFirst(index.sectionsOf(sub), section, s);
    }
    const QByteArray v = ToXml(value); // no NUL left to cut it short
    // An existing attribute is changed in place and keeps its position and index entry; a new one
    // goes to the end of the section.
    if (xmlAttrPtr a = xmlSetProp(s, X(attrName), X(v)))
        InsertFirst(index.valuesOf(s), name, a);
    m_config->SetModified(true);
}

void TXMLSubConfig::WriteInteger(const QString& section, const QString& name, int32_t value)
{
    WriteString(section, name, QString::number(value));
}

void TXMLSubConfig::WriteBool(const QString& section, const QString& name, bool value)
{
    WriteInteger(section, name, value ? 1 : 0);
}

void TXMLSubConfig::DeleteValue(const QString& section, const QString& name)
{
    auto* s = static_cast<xmlNodePtr>(findSection(section));
    if (!s)
        return;
    QHash<QString, xmlAttrPtr>& values = m_config->index().valuesOf(s);
    // take drops the index entry before xmlRemoveProp frees the attribute, so no dangling pointer
    // stays behind. It gives null for an unknown name.
    if (xmlAttrPtr a = values.take(name)) {
        xmlRemoveProp(a);
        m_config->SetModified(true);
    }
}

void TXMLSubConfig::ReadValueNames(const QString& section, QStringList& list, const QString& prefix) const
{
    list.clear();
    auto* s = static_cast<xmlNodePtr>(findSection(section));
    if (!s)
        return;
    // Walks the attributes themselves, since the index has no order. An empty prefix matches each
    // name.
    for (xmlAttrPtr a = s->properties; a; a = a->next) {
        if (!IsValueAttr(a))
            continue;
        const QString n = NodeName(reinterpret_cast<xmlNodePtr>(a));
        if (n.startsWith(prefix))
            list.append(n);
    }
}

void TXMLSubConfig::ReadStrings(const QString& section, QStringList* list, const QString& prefix) const
{
    if (!list) {
        // Even with no list to fill, a missing sub-configuration still raises.
        FindNode(true);
        return;
    }
    auto* s = static_cast<xmlNodePtr>(findSection(section));
    // Returns before clear, so without the section the caller's list keeps its contents;
    // ReadValueNames empties its list instead.
    if (!s)
        return;
    list->clear();
    for (xmlAttrPtr a = s->properties; a; a = a->next)
        if (IsValueAttr(a) && NodeName(reinterpret_cast<xmlNodePtr>(a)).startsWith(prefix))
            list->append(AttrValue(a));
}

void TXMLSubConfig::WriteStrings(const QString& section, const QStringList* list, const QString& prefix)
{
    // Names are gathered first because deleting during a walk would free the attribute the walk
    // stands on. With prefix "Item", a value named "ItemColor" goes too, and an empty prefix
    // empties the section.
    QStringList names;
    ReadValueNames(section, names, prefix);
    for (const QString& n : names)
        DeleteValue(section, n);
    if (!list)
        return;
    // Two strings under prefix "Item" become Item0 and Item1.
    for (qsizetype i = 0; i < list->size(); ++i)
        WriteString(section, prefix + QString::number(i), list->at(i));
}

void TXMLSubConfig::EraseSection(const QString& section)
{
    if (auto* s = static_cast<xmlNodePtr>(findSection(section))) {
        // Another section of the same name may come next: the sub-configuration's sections are indexed anew.
        TXMLConfig::Index& index = m_config->index();
        // Both entries go before the element is freed, as a new element may get the same address.
        // s->parent must be read before xmlUnlinkNode clears it.
        index.values.remove(s);
        index.sections.remove(s->parent);
        xmlUnlinkNode(s);
        xmlFreeNode(s);
    }
}

bool TXMLSubConfig::SectionExists(const QString& section) const
{
    return findSection(section) != nullptr;
}

} // namespace tarnel
