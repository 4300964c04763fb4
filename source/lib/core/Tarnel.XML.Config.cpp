#include "Tarnel.XML.Config.h"

#include "Tarnel.Encoding.h"
#include "Tarnel.ReadFile.h"
#include "Tarnel.Strings.Encryption.h"
#include "Tarnel.Strings.h"

#include <QFileInfo>
#include <QHash>
#include <QIODevice>
#include <QRandomGenerator>
#include <QSet>

#include <libxml/SAX2.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace tarnel {

namespace {

constexpr const char* kRootName = "TNL-V3";

// Nothing outside the document is ever loaded: no DTDs, no external entities, no network.
xmlParserInputPtr RefuseExternalEntity(const char* url, const char*, xmlParserCtxtPtr)
{
    xmlGenericError(xmlGenericErrorContext, "external entity refused: %s\n", url ? url : "");
    return nullptr;
}

void InitLibxml()
{
    static std::once_flag once;
    std::call_once(once, [] {
        xmlInitParser();
        xmlSetExternalEntityLoader(RefuseExternalEntity);
    });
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

const xmlChar* X(const QByteArray& b)
{
    return reinterpret_cast<const xmlChar*>(b.constData());
}

QString NodeName(const xmlNode* n)
{
    return FromXml(n->name);
}

// An element or attribute name that libxml2 would write but no parser would read back. A prefix ("a:b")
// is refused too: "xml:space" would land in a namespace that every reader skips.
QByteArray CheckedName(const QString& name)
{
    QByteArray n = ToXml(name);
    if (name.isEmpty() || xmlValidateNCName(X(n), 0) != 0)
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
        if (QChar::isHighSurrogate(u) && i + 1 < out.size() && QChar::isLowSurrogate(out[i + 1].unicode())) {
            ++i;
            continue;
        }
        const bool control = u < 0x20 && u != 0x09 && u != 0x0A && u != 0x0D;
        if (control || u == 0xFFFE || u == 0xFFFF || QChar::isSurrogate(u))
            out[i] = QLatin1Char(' ');
    }
    return out;
}

bool HasDeclaredEncoding(const QByteArray& text)
{
    if (!text.startsWith("<?xml"))
        return false;
    const qsizetype end = text.indexOf("?>");
    return end > 0 && text.left(end).contains("encoding");
}

struct ParseErrors {
    QString text;
};

void CollectError(void* ctx, const xmlError* error)
{
    auto* errors = static_cast<ParseErrors*>(ctx);
    if (errors->text.isEmpty() && error && error->message)
        errors->text = QStringLiteral("line %1: %2").arg(error->line).arg(QString::fromUtf8(error->message).trimmed());
}

void CollectGeneric(void*, const char*, ...) {}

// libxml2's tree builder appends each attribute by walking the element's list of attributes, so an element of
// n attributes costs n squared to build: minutes for a probe of some thousand results. An element of many
// attributes is made without them; each attribute is made on a holder element of its own, then moved to the
// end of the list, whose last attribute is kept at hand. Everything else is the library's own handling.
constexpr int kFewAttributes = 16;

// The library's start-tag parser also checks every attribute against each one before it (n squared again), so
// before parsing, a start tag of many attributes is cut into its element with the first few and carrier
// elements after it, of this parse's own namespace, holding the rest; the tree builder below moves a carrier's
// attributes to its element and makes no node of it. Duplicates across the pieces are found with a hash here.
// A carrier's attributes are also renamed n0, n1, ..., their names kept aside: the library's name dictionary
// stops growing at some thousand buckets, so a hundred thousand distinct names would make every lookup long.
constexpr int kCarrierAttributes = 64;

struct SplitText {
    QByteArray text;               // what the parser reads
    QByteArray uri;                // the carriers' namespace; empty when no tag was cut
    std::vector<QByteArray> names; // each carrier attribute's own name in order; empty: not renamed
};

struct ParseState {
    QByteArray carrierUri;
    const std::vector<QByteArray>* names = nullptr;
    size_t nextName = 0;
    xmlNodePtr element = nullptr; // the element the last carrier filled, and its last attribute
    xmlAttrPtr last = nullptr;
};

bool IsXmlSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The structural bytes are read as ASCII, which only encodings that keep ASCII as it is allow.
bool AsciiStructured(const QByteArray& text)
{
    if (text.startsWith("\xFF\xFE") || text.startsWith("\xFE\xFF") || text.contains('\0'))
        return false;
    if (!HasDeclaredEncoding(text))
        return true;
    const QByteArray decl = text.left(text.indexOf("?>"));
    qsizetype p = decl.indexOf("encoding") + 8;
    while (p < decl.size() && (IsXmlSpace(decl[p]) || decl[p] == '=' || decl[p] == '"' || decl[p] == '\''))
        ++p;
    const QByteArray name = decl.mid(p, 16).toUpper();
    for (const char* ok : {"UTF-8", "US-ASCII", "ASCII", "ISO-8859-", "WINDOWS-125", "CP125", "LATIN"})
        if (name.startsWith(ok))
            return true;
    return false;
}

SplitText SplitLongStartTags(const QByteArray& in)
{
    SplitText out;
    if (!AsciiStructured(in))
        return {in, {}};
    struct Attr {
        qsizetype from, nameEnd, end; // from: the blank before it
        bool declaration;
    };
    QByteArray prefix;
    qsizetype copied = 0;
    const qsizetype n = in.size();
    for (qsizetype i = in.indexOf('<'); i >= 0 && i + 1 < n; i = in.indexOf('<', i)) {
        const auto skipPast = [&](const char* open, const char* close) {
            if (!QByteArrayView(in).sliced(i).startsWith(open))
                return false;
            const qsizetype j = in.indexOf(close, i + qsizetype(std::strlen(open)));
            i = j < 0 ? -1 : j + qsizetype(std::strlen(close));
            return true;
        };
        if (skipPast("<!--", "-->") || skipPast("<![CDATA[", "]]>") || skipPast("<?", "?>") || skipPast("</", ">")) {
            if (i < 0)
                break;
            continue;
        }
        if (in[i + 1] == '!')
            break; // a DOCTYPE: left to the library as it stands
        qsizetype p = i + 1;
        while (p < n && !IsXmlSpace(in[p]) && in[p] != '/' && in[p] != '>')
            ++p;
        const QByteArray name = in.mid(i + 1, p - i - 1);
        std::vector<Attr> attrs;
        bool empty = false, ok = !name.isEmpty();
        while (ok) {
            const qsizetype from = p;
            while (p < n && IsXmlSpace(in[p]))
                ++p;
            if (p < n && in[p] == '>') {
                ++p;
                break;
            }
            if (p + 1 < n && in[p] == '/' && in[p + 1] == '>') {
                empty = true;
                p += 2;
                break;
            }
            const qsizetype nameFrom = p;
            while (p < n && !IsXmlSpace(in[p]) && !std::strchr("=<>/\"'", in[p]))
                ++p;
            const qsizetype nameEnd = p;
            while (p < n && IsXmlSpace(in[p]))
                ++p;
            ok = from < nameFrom && nameFrom < nameEnd && p + 1 < n && in[p] == '=';
            if (!ok)
                break;
            for (++p; p < n && IsXmlSpace(in[p]);)
                ++p;
            const qsizetype close = p < n && (in[p] == '"' || in[p] == '\'') ? in.indexOf(in[p], p + 1) : -1;
            ok = close > 0 && !std::memchr(in.constData() + p, '<', size_t(close - p));
            if (!ok)
                break;
            const QByteArrayView attrName(in.constData() + nameFrom, nameEnd - nameFrom);
            attrs.push_back({from, nameEnd, close + 1, attrName == "xmlns" || attrName.startsWith("xmlns:")});
            p = close + 1;
        }
        if (!ok)
            break; // malformed: the library reads it, and reports it, as it stands
        const qsizetype tagEnd = p;
        if (attrs.size() > size_t(kCarrierAttributes)) {
            QSet<QByteArrayView> names;
            for (const Attr& a : attrs) {
                qsizetype f = a.from;
                while (IsXmlSpace(in[f]))
                    ++f;
                const QByteArrayView attrName(in.constData() + f, a.nameEnd - f);
                if (names.contains(attrName))
                    throw EXMLDocumentError(QStringLiteral("Invalid XML text: line %1: Attribute %2 redefined")
                                                .arg(in.left(f).count('\n') + 1)
                                                .arg(QString::fromUtf8(attrName)));
                names.insert(attrName);
            }
            if (prefix.isEmpty()) {
                do
                    prefix = "tnlc" + QByteArray::number(QRandomGenerator::global()->generate64(), 36);
                while (in.contains(prefix));
                out.uri = "urn:tarnel:carrier:" + QByteArray::number(QRandomGenerator::global()->generate64(), 36)
                          + QByteArray::number(QRandomGenerator::global()->generate64(), 36);
                out.text.reserve(n + n / 4);
            }
            out.text.append(in.constData() + copied, i - copied);
            out.text += '<' + name;
            // The element keeps its namespace declarations, which the carriers' attributes may use.
            int kept = 0;
            std::vector<const Attr*> rest;
            for (const Attr& a : attrs) {
                if (a.declaration || kept < kCarrierAttributes) {
                    kept += a.declaration ? 0 : 1;
                    out.text.append(in.constData() + a.from, a.end - a.from);
                } else {
                    rest.push_back(&a);
                }
            }
            out.text += '>';
            for (size_t k = 0; k < rest.size(); ++k) {
                if (k % kCarrierAttributes == 0)
                    out.text += '<' + prefix + ":c xmlns:" + prefix + "=\"" + out.uri + '"';
                const Attr& a = *rest[k];
                qsizetype f = a.from;
                while (IsXmlSpace(in[f]))
                    ++f;
                const QByteArray attrName = in.mid(f, a.nameEnd - f);
                const bool plain = std::all_of(attrName.begin(), attrName.end(), [](char c) { return c > 0; })
                                   && xmlValidateNCName(X(attrName), 0) == 0;
                out.names.push_back(plain ? attrName : QByteArray());
                if (plain) {
                    out.text.append(in.constData() + a.from, f - a.from);
                    out.text += 'n' + QByteArray::number(qsizetype(k % kCarrierAttributes));
                    out.text.append(in.constData() + a.nameEnd, a.end - a.nameEnd);
                } else {
                    out.text.append(in.constData() + a.from, a.end - a.from);
                }
                if (k % kCarrierAttributes == kCarrierAttributes - 1 || k + 1 == rest.size())
                    out.text += "/>";
            }
            if (empty)
                out.text += "</" + name + '>';
            copied = tagEnd;
        }
        i = tagEnd;
    }
    if (out.uri.isEmpty())
        return {in, {}};
    out.text.append(in.constData() + copied, n - copied);
    return out;
}

// Appends attributes to element after last, each made by the library on a holder element of its own; names,
// when given, holds the attributes' own names (an empty one: as read).
bool AppendAttributes(void* ctx, xmlNodePtr element, xmlAttrPtr& last, int count, const xmlChar** attributes,
                      const QByteArray* names = nullptr)
{
    auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    for (int i = 0; i < count; ++i) {
        const xmlChar* one[5];
        std::copy_n(attributes + 5 * i, 5, one);
        if (names && !names[i].isEmpty()) {
            // The attribute takes this copy over and frees it with itself.
            one[0] = xmlStrndup(X(names[i]), int(names[i].size()));
            if (!one[0])
                return false;
        }
        xmlSAX2StartElementNs(ctx, element->name, nullptr, nullptr, 0, nullptr, 1, 0, one);
        xmlNodePtr holder = ctxt->node;
        if (holder == element || !holder)
            return false; // the library stopped (out of memory) and said so
        xmlSAX2EndElementNs(ctx, element->name, nullptr, nullptr);
        xmlAttrPtr attribute = holder->properties;
        holder->properties = nullptr;
        xmlUnlinkNode(holder);
        xmlFreeNode(holder);
        for (; attribute; attribute = attribute->next) {
            attribute->parent = element;
            attribute->prev = last;
            if (last)
                last->next = attribute;
            else
                element->properties = attribute;
            last = attribute;
            if (!attribute->next)
                break;
        }
    }
    return true;
}

bool IsCarrier(void* ctx, const xmlChar* uri)
{
    const auto* state = static_cast<const ParseState*>(static_cast<xmlParserCtxtPtr>(ctx)->_private);
    return uri && !state->carrierUri.isEmpty() && state->carrierUri == reinterpret_cast<const char*>(uri);
}

void StartElementLinear(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri,
                        int nbNamespaces, const xmlChar** namespaces, int nbAttributes, int nbDefaulted,
                        const xmlChar** attributes)
{
    auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    // Attributes defaulted by a DTD are dropped, as the library drops them without XML_PARSE_DTDATTR.
    const int specified = nbAttributes - nbDefaulted;
    if (IsCarrier(ctx, uri)) {
        auto* state = static_cast<ParseState*>(ctxt->_private);
        xmlNodePtr element = ctxt->node;
        if (!element)
            return;
        if (state->element != element) {
            state->element = element;
            state->last = element->properties;
            while (state->last && state->last->next)
                state->last = state->last->next;
        }
        if (!state->names || state->nextName + size_t(specified) > state->names->size())
            return; // never: the carriers are this parse's own
        const QByteArray* names = state->names->data() + state->nextName;
        state->nextName += size_t(specified);
        AppendAttributes(ctx, element, state->last, specified, attributes, names);
        return;
    }
    if (specified <= kFewAttributes) {
        xmlSAX2StartElementNs(ctx, localname, prefix, uri, nbNamespaces, namespaces, nbAttributes, nbDefaulted,
                              attributes);
        return;
    }
    xmlSAX2StartElementNs(ctx, localname, prefix, uri, nbNamespaces, namespaces, 0, 0, nullptr);
    xmlNodePtr element = ctxt->node;
    if (!element || element->name != localname)
        return; // the library stopped (out of memory) and said so
    xmlAttrPtr last = nullptr;
    AppendAttributes(ctx, element, last, specified, attributes);
}

void EndElement(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri)
{
    if (!IsCarrier(ctx, uri))
        xmlSAX2EndElementNs(ctx, localname, prefix, uri);
}

xmlDocPtr ParseXml(const QByteArray& text)
{
    InitLibxml();
    if (text.size() > kMaxXmlConfigBytes)
        throw EXMLDocumentError(QStringLiteral("XML text larger than %1 bytes").arg(kMaxXmlConfigBytes));
    // Text without a declared encoding that is not UTF-8 was written in the Windows code page.
    const bool utf16 = text.startsWith("\xFF\xFE") || text.startsWith("\xFE\xFF");
    const char* encoding = (!utf16 && !HasDeclaredEncoding(text) && !IsValidUtf8(text)) ? "WINDOWS-1252" : nullptr;
    const SplitText split = SplitLongStartTags(text);
    ParseState state{split.uri, &split.names};
    ParseErrors errors;
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (!ctxt)
        throw EXMLDocumentError(QStringLiteral("Out of memory creating the XML parser"));
    ctxt->_private = &state;
    ctxt->sax->startElementNs = StartElementLinear;
    ctxt->sax->endElementNs = EndElement;
    xmlSetGenericErrorFunc(nullptr, CollectGeneric);
    xmlSetStructuredErrorFunc(&errors, reinterpret_cast<xmlStructuredErrorFunc>(CollectError));
    const int options = XML_PARSE_NONET | XML_PARSE_NOBLANKS | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    xmlDocPtr doc = xmlCtxtReadMemory(ctxt, split.text.constData(), static_cast<int>(split.text.size()), nullptr,
                                      encoding, options);
    xmlSetStructuredErrorFunc(nullptr, nullptr);
    xmlSetGenericErrorFunc(nullptr, nullptr);
    xmlFreeParserCtxt(ctxt);
    if (!doc)
        throw EXMLDocumentError(QStringLiteral("Invalid XML text: %1")
                                    .arg(errors.text.isEmpty() ? QStringLiteral("not well-formed") : errors.text));
    // Settings documents never declare entities; one that does is refused before its values are read.
    if (doc->intSubset && (doc->intSubset->entities || doc->intSubset->pentities)) {
        xmlFreeDoc(doc);
        throw EXMLDocumentError(QStringLiteral("Invalid XML text: entity declarations are not accepted"));
    }
    if (!xmlDocGetRootElement(doc)) {
        xmlFreeDoc(doc);
        throw EXMLDocumentError(QStringLiteral("Invalid XML text: no root element"));
    }
    return doc;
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
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw EZCompressionError(QStringLiteral("Cannot start the deflate stream"));
    QByteArray out(static_cast<qsizetype>(deflateBound(&zs, static_cast<uLong>(data.size()))), Qt::Uninitialized);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    const qsizetype produced = static_cast<qsizetype>(zs.total_out);
    deflateEnd(&zs);
    if (rc != Z_STREAM_END)
        throw EZCompressionError(QStringLiteral("Deflate failed (%1)").arg(rc));
    out.truncate(produced);
    return out;
}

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
        if (rc != Z_OK && rc != Z_STREAM_END) {
            const QString msg = zs.msg ? QString::fromLatin1(zs.msg) : QStringLiteral("truncated data");
            inflateEnd(&zs);
            throw EZDecompressionError(QStringLiteral("Invalid compressed data: %1").arg(msg));
        }
        const qsizetype got = static_cast<qsizetype>(sizeof buf - zs.avail_out);
        if (out.size() + got > maxOutput) {
            inflateEnd(&zs);
            throw EZDecompressionError(
                QStringLiteral("Compressed data inflates past the limit of %1 bytes").arg(maxOutput));
        }
        out.append(buf, got);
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
    bool rootBuilt = false;
    QHash<QString, xmlNodePtr> rootChildren; // case-folded name
    QHash<xmlNodePtr, QHash<QString, xmlNodePtr>> sections;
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
        if (rootBuilt)
            InsertFirst(rootChildren, NodeName(child).toCaseFolded(), child);
    }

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
    Clear();
}

TXMLConfig::~TXMLConfig()
{
    m_subConfigs.Clear();
    if (m_doc)
        xmlFreeDoc(Doc(m_doc));
}

TXMLConfig::Index& TXMLConfig::index() const
{
    if (!m_index)
        m_index = std::make_unique<Index>();
    return *m_index;
}

void TXMLConfig::replaceDocument(void* doc)
{
    m_subConfigs.Clear();
    m_index.reset();
    if (m_doc)
        xmlFreeDoc(Doc(m_doc));
    m_doc = doc;
}

void TXMLConfig::Clear()
{
    InitLibxml();
    xmlDocPtr doc = xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0"));
    xmlDocSetRootElement(doc, xmlNewDocNode(doc, nullptr, reinterpret_cast<const xmlChar*>(kRootName), nullptr));
    replaceDocument(doc);
}

void TXMLConfig::LoadFromXmlText(const QByteArray& text)
{
    replaceDocument(ParseXml(text));
    m_subConfigs.LoadFromDocument();
}

void TXMLConfig::LoadFromFile(const QString& fileName)
{
    const QFileInfo info(fileName);
    if (info.isFile() && info.size() > kMaxXmlConfigBytes)
        throw EXMLDocumentError(QStringLiteral("Settings stream larger than %1 bytes").arg(kMaxXmlConfigBytes));
    // Regular files only: a FIFO would block the reader, a device would never end.
    LoadFromXmlText(ReadLimitedFile(fileName, kMaxXmlConfigBytes));
}

void TXMLConfig::LoadFromStream(QIODevice& stream, bool compressed)
{
    if (compressed) {
        if (!stream.isSequential())
            stream.seek(0);
        LoadFromXmlText(RawInflate(ReadDeviceLimited(stream, kMaxXmlConfigBytes)));
    } else {
        LoadFromXmlText(ReadDeviceLimited(stream, kMaxXmlConfigBytes));
    }
}

QByteArray TXMLConfig::XmlText() const
{
    xmlChar* mem = nullptr;
    int size = 0;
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
    for (xmlNodePtr c = FirstElementChild(RootOf(m_config->Document())); c; c = NextElement(c))
        m_items.push_back(std::make_unique<TXMLSubConfig>(m_config, false, NodeName(c)));
}

TXMLSubConfig* TXMLSubConfigList::AddSubConfig(const QString& name, bool createNode)
{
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
    if (config->index().rootChild(config->Document(), name))
        throw Exception(QStringLiteral("A sub configuration named \"%1\" already exists.").arg(name));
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
    return a ? AttrValue(a) : defaultValue;
}

int32_t TXMLSubConfig::ReadInteger(const QString& section, const QString& name, int32_t defaultValue) const
{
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
    return (ReadInteger(section, name, defaultValue ? 1 : 0) & 0xFF) != 0;
}

QString TXMLSubConfig::ReadXorEncryptedString(const QString& section, const QString& name, const QString& defaultValue,
                                              const QString& key) const
{
    return HexXorDecode(ReadString(section, name, defaultValue), key);
}

void TXMLSubConfig::WriteString(const QString& section, const QString& name, const QString& text)
{
    const QString value = XmlSafeText(text);
    if (!value.isEmpty() && ReadString(section, name, QString()) == value)
        return;
    auto* sub = static_cast<xmlNodePtr>(FindNode(true));
    auto* s = static_cast<xmlNodePtr>(findSection(section));
    const QByteArray attrName = CheckedName(name);
    TXMLConfig::Index& index = m_config->index();
    if (!s) {
        s = xmlNewChild(sub, nullptr, X(CheckedName(section)), nullptr);
        InsertFirst(index.sectionsOf(sub), section, s);
    }
    const QByteArray v = ToXml(value); // no NUL left to cut it short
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
        FindNode(true);
        return;
    }
    auto* s = static_cast<xmlNodePtr>(findSection(section));
    if (!s)
        return;
    list->clear();
    for (xmlAttrPtr a = s->properties; a; a = a->next)
        if (IsValueAttr(a) && NodeName(reinterpret_cast<xmlNodePtr>(a)).startsWith(prefix))
            list->append(AttrValue(a));
}

void TXMLSubConfig::WriteStrings(const QString& section, const QStringList* list, const QString& prefix)
{
    QStringList names;
    ReadValueNames(section, names, prefix);
    for (const QString& n : names)
        DeleteValue(section, n);
    if (!list)
        return;
    for (qsizetype i = 0; i < list->size(); ++i)
        WriteString(section, prefix + QString::number(i), list->at(i));
}

void TXMLSubConfig::EraseSection(const QString& section)
{
    if (auto* s = static_cast<xmlNodePtr>(findSection(section))) {
        // Another section of the same name may come next: the sub-configuration's sections are indexed anew.
        TXMLConfig::Index& index = m_config->index();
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
