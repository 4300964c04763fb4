/*
 * Turns settings text into a libxml2 tree, with expat as the tokenizer. The text is first brought
 * to UTF-8; TreeBuilder then hands it to expat in one call, and the callbacks append nodes,
 * namespaces and attributes. For literal text the callbacks note only a byte range of the input,
 * which flushLiteral cuts into runs once the following markup or reference is known, since that
 * decides whether blanks are kept. A callback that meets an error records it and stops the parser,
 * and Parse raises it after expat has returned.
 */
#include "Tarnel.XML.Reader.h"

#include "Tarnel.Encoding.h"
#include "Tarnel.XML.Config.h"

#include <QHash>
#include <QString>

#include <expat.h>
#include <iconv.h>
#include <libxml/tree.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace tarnel {

namespace {

// Splits expat's expanded names "uri SEP local SEP prefix"; a character XML text can never hold.
constexpr char kSep = '\x01';

[[noreturn]] void Refuse(const QString& why)
{
    throw EXMLDocumentError(QStringLiteral("Invalid XML text: %1").arg(why));
}

const xmlChar* X(const char* s)
{
    return reinterpret_cast<const xmlChar*>(s);
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// ---- Encodings

// The encoding an XML declaration at the start of 8-bit text names; empty when none.
QByteArray DeclaredEncoding(const QByteArray& text)
{
    // Index 5 must be a blank: "<?xml-stylesheet" has a hyphen there and is no declaration.
    if (!text.startsWith("<?xml") || text.size() < 6 || !IsBlank(text[5]))
        return {};
    const qsizetype end = text.indexOf("?>");
    if (end < 0)
        return {};
    const QByteArray decl = text.left(end);
    // The condition at > 0 ends the loop on -1 and also keeps decl[at - 1] in range. The word must
    // follow a blank, so "myencoding" is passed over.
    for (qsizetype at = decl.indexOf("encoding"); at > 0; at = decl.indexOf("encoding", at + 1)) {
        if (!IsBlank(decl[at - 1]))
            continue;
        // 8 is the length of "encoding".
        qsizetype p = at + 8;
        while (p < decl.size() && IsBlank(decl[p]))
            ++p;
        if (p >= decl.size() || decl[p] != '=')
            continue;
        ++p;
        while (p < decl.size() && IsBlank(decl[p]))
            ++p;
        if (p >= decl.size() || (decl[p] != '"' && decl[p] != '\''))
            continue;
        // The value ends at the same kind of quote that opened it: encoding='utf-8' gives utf-8.
        const qsizetype close = decl.indexOf(decl[p], p + 1);
        // An unclosed quote counts as no declared encoding here; expat reads the declaration again
        // later and judges its syntax.
        if (close < 0)
            return {};
        return decl.mid(p + 1, close - p - 1);
    }
    return {};
}

bool NamesUtf8(const QByteArray& name)
{
    return name.compare("UTF-8", Qt::CaseInsensitive) == 0 || name.compare("UTF8", Qt::CaseInsensitive) == 0;
}

// endian is "LE", "BE" or null. With "LE", both UTF-16 and UTF-16LE fit but UTF-16BE does not;
// with null, just the names without a byte order do.
bool NamesUtf16(const QByteArray& name, const char* endian)
{
    return name.compare("UTF-16", Qt::CaseInsensitive) == 0 || name.compare("UTF16", Qt::CaseInsensitive) == 0
           || (endian && name.compare(QByteArray("UTF-16") + endian, Qt::CaseInsensitive) == 0);
}

QByteArray Iconv(const QByteArray& text, const QByteArray& from)
{
    iconv_t cd = iconv_open("UTF-8", from.constData());
    if (cd == iconv_t(-1))
        Refuse(QStringLiteral("unsupported encoding %1").arg(QString::fromLatin1(from)));
    QByteArray out;
    // A UTF-8 sequence takes at most four bytes, so four for each input byte suffice, with 16 to
    // spare: 10 bytes of input get 56.
    out.resize(text.size() * 4 + 16);
    char* in = const_cast<char*>(text.constData());
    size_t inLeft = size_t(text.size());
    char* to = out.data();
    size_t toLeft = size_t(out.size());
    const size_t rc = iconv(cd, &in, &inLeft, &to, &toLeft);
    // Saved at once, because the calls that follow may change errno before the message is built.
    const int err = errno;
    // The call with null input writes out what a stateful encoding still holds back. After a
    // failure it is skipped and the failure carried on.
    const size_t flushed = rc == size_t(-1) ? rc : iconv(cd, nullptr, nullptr, &to, &toLeft);
    // Closed before the test below, since Refuse throws and would leak the descriptor.
    iconv_close(cd);
    if (rc == size_t(-1) || flushed == size_t(-1) || inLeft != 0)
        Refuse(QStringLiteral("the text is not %1 (%2)")
                   .arg(QString::fromLatin1(from), QString::fromLocal8Bit(std::strerror(err))));
    out.truncate(qsizetype(to - out.data()));
    return out;
}

// The text as UTF-8, which is all the tokenizer is given. As libxml2 reads it: a byte-order mark or the
// first characters tell UTF-16, else the declaration names the encoding; without one, text that is not UTF-8
// was written in the Windows code page.
QByteArray ToUtf8(const QByteArray& text)
{
    // endian stays null for 8-bit text. skip is the length of a byte-order mark and stays 0 when
    // the order is told by the bytes of "<?" alone.
    const char* endian = nullptr;
    qsizetype skip = 0;
    if (text.startsWith("\xFF\xFE"))
        endian = "LE", skip = 2;
    else if (text.startsWith("\xFE\xFF"))
        endian = "BE", skip = 2;
    else if (text.startsWith(QByteArray("<\0?\0", 4)))
        endian = "LE";
    else if (text.startsWith(QByteArray("\0<\0?", 4)))
        endian = "BE";
    if (endian) {
        if ((text.size() - skip) % 2)
            Refuse(QStringLiteral("the text is not UTF-16"));
        std::u16string units;
        units.reserve(size_t(text.size() - skip) / 2);
        for (qsizetype i = skip; i + 1 < text.size(); i += 2) {
            const auto a = static_cast<unsigned char>(text[i]), b = static_cast<unsigned char>(text[i + 1]);
            // For "<", the bytes 3C 00 in little-endian order give 0x00 << 8 | 0x3C, that is
            // 0x003C.
            units.push_back(char16_t(endian[0] == 'L' ? (b << 8 | a) : (a << 8 | b)));
        }
        // Lone surrogates must be found here, because toUtf8 would put a replacement character in
        // their place instead of failing.
        for (size_t i = 0; i < units.size(); ++i) {
            if (QChar::isHighSurrogate(units[i]) && i + 1 < units.size() && QChar::isLowSurrogate(units[i + 1]))
                ++i;
            else if (QChar::isSurrogate(units[i]))
                Refuse(QStringLiteral("the text is not UTF-16"));
        }
        QByteArray utf8 = QString::fromUtf16(units.data(), qsizetype(units.size())).toUtf8();
        const QByteArray declared = DeclaredEncoding(utf8);
        // The declaration is readable only after the conversion. It may leave the byte order out
        // but must not contradict the one found.
        if (!declared.isEmpty() && !NamesUtf16(declared, endian))
            Refuse(QStringLiteral("the text is UTF-16 but declares %1").arg(QString::fromLatin1(declared)));
        return utf8;
    }
    const bool bom = text.startsWith("\xEF\xBB\xBF");
    const QByteArray body = bom ? text.mid(3) : text;
    const QByteArray declared = DeclaredEncoding(body);
    if (declared.isEmpty())
        return bom || IsValidUtf8(body) ? body : Iconv(body, "WINDOWS-1252");
    // Bytes that are not UTF-8 in spite of the declaration are passed on, and expat refuses them.
    if (NamesUtf8(declared))
        return body;
    // The text is known to be 8-bit at this point, so a claim of UTF-16 contradicts it, as does
    // any encoding but UTF-8 after a UTF-8 mark.
    if (bom || NamesUtf16(declared, nullptr))
        Refuse(QStringLiteral("the text is UTF-8 but declares %1").arg(QString::fromLatin1(declared)));
    return Iconv(body, declared);
}

// ---- Names

struct Name {
    // The flags tell a part that is absent from one that is present but empty.
    QByteArray uri, local, prefix;
    bool hasUri = false, hasPrefix = false;
};

// Expat gives "local", "uri SEP local" for the default namespace, or "uri SEP local SEP prefix".
// With SEP as a bar, "u|a|p" splits into uri u, local a and prefix p.
Name Split(const char* expanded)
{
    Name n;
    const char* first = std::strchr(expanded, kSep);
    if (!first) {
        n.local = expanded;
        return n;
    }
    n.hasUri = true;
    n.uri = QByteArray(expanded, first - expanded);
    const char* second = std::strchr(first + 1, kSep);
    if (!second) {
        n.local = first + 1;
        return n;
    }
    n.local = QByteArray(first + 1, second - first - 1);
    n.prefix = second + 1;
    n.hasPrefix = true;
    return n;
}

// ---- The tree

// Builds the document from expat's events as libxml2's reader does with XML_PARSE_NOBLANKS: the same nodes,
// namespaces and attributes in the same order, and the same text left out as ignorable blanks. Every node is
// appended at a known end, never by walking a list, so the time stays linear in the text.
class TreeBuilder {
public:
    // Keeps a reference, not a copy: utf8 must outlive the builder, and its bytes must not change,
    // because expat's byte positions are used as indexes into it.
    TreeBuilder(const QByteArray& utf8) : m_raw(utf8)
    {
        m_doc = xmlNewDoc(X("1.0"));
        if (!m_doc)
            throw EXMLDocumentError(QStringLiteral("Out of memory creating the XML document"));
    }
    ~TreeBuilder()
    {
        // Null once Parse has handed the tree to its caller; otherwise the unfinished tree is
        // freed here, also when Parse throws.
        if (m_doc)
            xmlFreeDoc(m_doc);
    }
    TreeBuilder(const TreeBuilder&) = delete;
    TreeBuilder& operator=(const TreeBuilder&) = delete;

    xmlDocPtr Parse()
    {
        // Naming the encoding overrides the document's own declaration, which may still say UTF-16
        // or a code page although the text has been converted.
        XML_Parser p = XML_ParserCreateNS("UTF-8", kSep);
        if (!p)
            throw EXMLDocumentError(QStringLiteral("Out of memory creating the XML parser"));
        m_parser = p;
        // Makes expat add the prefix as a third part of a name; without it two prefixes for one
        // namespace could not be told apart.
        XML_SetReturnNSTriplet(p, XML_TRUE);
        XML_SetUserData(p, this);
        XML_SetXmlDeclHandler(p, [](void* u, const XML_Char* version, const XML_Char*, int standalone) {
            static_cast<TreeBuilder*>(u)->xmlDecl(version, standalone);
        });
        XML_SetDoctypeDeclHandler(
            p,
            [](void* u, const XML_Char* name, const XML_Char* sysid, const XML_Char* pubid, int) {
                static_cast<TreeBuilder*>(u)->startDoctype(name, sysid, pubid);
            },
            [](void* u) { static_cast<TreeBuilder*>(u)->m_inDtd = false; });
        XML_SetElementDeclHandler(p, [](void* u, const XML_Char* name, XML_Content* model) {
            static_cast<TreeBuilder*>(u)->elementDecl(name, model);
        });
        // The first entity declaration ends the parse, so text cannot grow through the expansion
        // of declared entities.
        XML_SetEntityDeclHandler(p, [](void* u, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                       const XML_Char*, const XML_Char*, const XML_Char*) {
            static_cast<TreeBuilder*>(u)->stop(QStringLiteral("entity declarations are not accepted"));
        });
        XML_SetSkippedEntityHandler(p, [](void* u, const XML_Char* name, int) {
            static_cast<TreeBuilder*>(u)->stop(
                QStringLiteral("entity \"%1\" is not declared").arg(QString::fromUtf8(name)));
        });
        // Expat reports a namespace declaration before the start of the element that carries it,
        // so the declarations wait in m_pendingNs until start takes them.
        XML_SetStartNamespaceDeclHandler(p, [](void* u, const XML_Char* prefix, const XML_Char* uri) {
            static_cast<TreeBuilder*>(u)->m_pendingNs.push_back(
                {prefix ? QByteArray(prefix) : QByteArray(), uri ? QByteArray(uri) : QByteArray(), prefix != nullptr});
        });
        XML_SetElementHandler(
            p, [](void* u, const XML_Char* name, const XML_Char** atts) { static_cast<TreeBuilder*>(u)->start(name, atts); },
            [](void* u, const XML_Char*) { static_cast<TreeBuilder*>(u)->end(); });
        XML_SetCharacterDataHandler(p, [](void* u, const XML_Char* s, int len) {
            static_cast<TreeBuilder*>(u)->characters(s, len);
        });
        XML_SetCdataSectionHandler(
            p, [](void* u) { static_cast<TreeBuilder*>(u)->startCdata(); },
            [](void* u) { static_cast<TreeBuilder*>(u)->endCdata(); });
        XML_SetCommentHandler(p, [](void* u, const XML_Char* data) { static_cast<TreeBuilder*>(u)->comment(data); });
        XML_SetProcessingInstructionHandler(p, [](void* u, const XML_Char* target, const XML_Char* data) {
            static_cast<TreeBuilder*>(u)->pi(target, data);
        });

        // The whole text goes in as one final buffer, which makes expat's byte indexes offsets
        // into m_raw. The cast to int holds because ReadXmlDocument caps the text at 64 MiB.
        const XML_Status status = XML_Parse(p, m_raw.constData(), int(m_raw.size()), XML_TRUE);
        // The builder's own reason comes first: after XML_StopParser, expat's code says no more
        // than that parsing was aborted.
        QString why = m_error;
        if (status != XML_STATUS_OK && why.isEmpty())
            why = QString::fromLatin1(XML_ErrorString(XML_GetErrorCode(p)));
        // The line number must be fetched while the parser still exists.
        const auto line = XML_GetCurrentLineNumber(p);
        XML_ParserFree(p);
        m_parser = nullptr;
        if (!why.isEmpty())
            Refuse(QStringLiteral("line %1: %2").arg(line).arg(why));
        if (!xmlDocGetRootElement(m_doc))
            Refuse(QStringLiteral("no root element"));
        // Ownership passes to the caller, and the destructor then finds null.
        return std::exchange(m_doc, nullptr);
    }

private:
    struct PendingNs {
        QByteArray prefix, uri;
        bool hasPrefix;
    };
    struct Level {
        xmlNodePtr node;
        int space;                     // libxml2's xml:space state: -1 none, 0 default, 1 preserve, -2 mixed
        std::vector<QByteArray> bound; // prefixes bound here ("" for the default namespace)
    };

    void stop(const QString& why)
    {
        // The first reason is kept. Expat may still make a few callbacks after a stop, and these
        // could report errors that merely follow from it.
        if (m_error.isEmpty())
            m_error = why;
        XML_StopParser(m_parser, XML_FALSE);
    }

    void xmlDecl(const XML_Char* version, int standalone)
    {
        if (version) {
            // xmlNewDoc allocated its own version string, which must be released before it is
            // replaced.
            xmlFree(const_cast<xmlChar*>(m_doc->version));
            m_doc->version = xmlStrdup(X(version));
        }
        // Expat gives -1 when the declaration has no standalone part; the document's default then
        // stays.
        if (standalone >= 0)
            m_doc->standalone = standalone;
    }

    void startDoctype(const XML_Char* name, const XML_Char* sysid, const XML_Char* pubid)
    {
        if (!xmlCreateIntSubset(m_doc, X(name), pubid ? X(pubid) : nullptr, sysid ? X(sysid) : nullptr))
            stop(QStringLiteral("out of memory"));
        // From here to the end of the DOCTYPE, addMarkup hangs comments and instructions on the
        // subset instead of the document.
        m_inDtd = true;
    }

    // What libxml2 asks of a declared element when it weighs blanks: element content only, or not.
    void elementDecl(const XML_Char* name, XML_Content* model)
    {
        const QByteArray n(name);
        // The first declaration of an element counts. A choice or a sequence holds elements only,
        // so blanks in it are formatting; mixed, EMPTY and ANY models store false.
        if (!n.contains(':') && !m_elementContent.contains(n))
            m_elementContent.insert(n, model->type == XML_CTYPE_CHOICE || model->type == XML_CTYPE_SEQ);
        // Expat hands the model over to the handler, which has to free it.
        XML_FreeContentModel(m_parser, model);
    }

    // Outside the root element no level is open and the document itself is the parent, so comments
    // before and after the root are kept.
    xmlNodePtr parent() const { return m_levels.empty() ? reinterpret_cast<xmlNodePtr>(m_doc) : m_levels.back().node; }

    bool checkLocal(const QByteArray& local)
    {
        // Expat splits a name at its first colon, so "a:b:c" would leave "b:c" as the local part.
        if (local.isEmpty() || local.contains(':')) {
            stop(QStringLiteral("\"%1\" is not a name of the XML namespaces").arg(QString::fromUtf8(local)));
            return false;
        }
        return true;
    }

    xmlNsPtr bound(const Name& n)
    {
        // Null without a uri simply means no namespace. Null with a uri means the parser was
        // stopped, and start tells the two apart by hasUri.
        if (!n.hasUri)
            return nullptr;
        // The xml prefix needs no declaration, so libxml2 supplies it. The search begins at the
        // innermost level, which start must therefore have pushed already.
        if (n.hasPrefix && n.prefix == "xml")
            return xmlSearchNs(m_doc, m_levels.back().node, X("xml"));
        const auto it = m_bindings.constFind(n.hasPrefix ? n.prefix : QByteArray());
        if (it == m_bindings.constEnd() || it->empty()) {
            stop(QStringLiteral("the prefix of \"%1\" is not bound").arg(QString::fromUtf8(n.local)));
            return nullptr;
        }
        // The last entry is the innermost binding, which hides outer ones of the same prefix.
        return it->back();
    }

    // Behind an external subset or a parameter entity, which are never read, expat leaves out an attribute's
    // undeclared entity without a word. No entity is ever declared here, so any but the five of XML is refused.
    bool undeclaredInTag()
    {
        // During a start-tag event, index and count span the whole tag, so its attribute values
        // can be searched as they were written.
        const XML_Index at = XML_GetCurrentByteIndex(m_parser);
        const int count = XML_GetCurrentByteCount(m_parser);
        if (at < 0 || at + count > m_raw.size())
            return false;
        const QByteArrayView tag = QByteArrayView(m_raw).sliced(qsizetype(at), count);
        for (qsizetype i = tag.indexOf('&'); i >= 0; i = tag.indexOf('&', i + 1)) {
            // "&foo;" gives the name foo, while "&#65;" and the predefined names pass. Without a
            // semicolon the name is empty and the tag is refused.
            const qsizetype end = tag.indexOf(';', i);
            const QByteArrayView name = end > i ? tag.sliced(i + 1, end - i - 1) : QByteArrayView();
            if (name.startsWith('#') || name == "lt" || name == "gt" || name == "amp" || name == "apos" || name == "quot")
                continue;
            stop(QStringLiteral("entity \"%1\" is not declared").arg(QString::fromUtf8(name)));
            return true;
        }
        return false;
    }

    void start(const XML_Char* name, const XML_Char** atts)
    {
        // Text before the tag belongs to the parent and must become its node before the new
        // element is appended.
        flushText();
        if (undeclaredInTag())
            return;
        const Name n = Split(name);
        if (!checkLocal(n.local) || (n.hasPrefix && n.prefix.isEmpty()))
            return;
        xmlNodePtr node = xmlNewDocNode(m_doc, nullptr, X(n.local.constData()), nullptr);
        if (!node)
            return stop(QStringLiteral("out of memory"));
        // Linked at once, so the tree owns the node and the early returns below leak nothing.
        xmlAddChild(parent(), node);
        Level level{node, -1, {}};
        // A child inherects the xml:space state of its parent, except that mixed (-2) holds for
        // one element alone and the child starts again at -1.
        if (!m_levels.empty() && m_levels.back().space != -2)
            level.space = m_levels.back().space;
        xmlNsPtr lastNs = nullptr;
        for (const PendingNs& d : m_pendingNs) {
            if (d.hasPrefix && d.prefix == "xml")
                continue; // the predefined binding is never a definition of its own
            // libxml2 keeps an ampersand of a namespace name as the reference "&#38;".
            QByteArray uri = d.uri;
            uri.replace("&", "&#38;");
            // With no node given, the namespace comes back unlinked and is hung on the end of the
            // list by hand, which keeps the order of the declarations.
            xmlNsPtr ns = xmlNewNs(nullptr, X(uri.constData()), d.hasPrefix ? X(d.prefix.constData()) : nullptr);
            if (!ns)
                return stop(QStringLiteral("out of memory"));
            (lastNs ? lastNs->next : node->nsDef) = ns;
            lastNs = ns;
            m_bindings[d.prefix].push_back(ns);
            // Recorded alongside the push above, so end pops exactly the bindings this element
            // made.
            level.bound.push_back(d.prefix);
        }
        // Must be emptied here, or the next element would declare the same namespaces again.
        m_pendingNs.clear();
        // Pushed before the names are resolved, because bound looks at the top level and an
        // element may use a prefix it declares itself.
        m_levels.push_back(std::move(level));
        node->ns = bound(n);
        if (n.hasUri && !node->ns)
            return;
        // Counts names and values together, so two attributes give 4. Attributes written in the
        // tag come first; those defaulted from the DTD lie beyond this count and are left out.
        const int specified = XML_GetSpecifiedAttributeCount(m_parser);
        xmlAttrPtr last = nullptr;
        for (int i = 0; i + 1 < specified; i += 2) {
            const Name a = Split(atts[i]);
            if (!checkLocal(a.local) || (a.hasPrefix && a.prefix.isEmpty()))
                return;
            xmlNsPtr ns = bound(a);
            if (a.hasUri && !ns)
                return;
            // Made without an element, so the library does not search or link anything; the
            // pointers to document, parent and neighbours are set below.
            xmlAttrPtr attr = xmlNewNsProp(nullptr, ns, X(a.local.constData()), X(atts[i + 1]));
            if (!attr)
                return stop(QStringLiteral("out of memory"));
            attr->doc = m_doc;
            // The value's text nodes were created without a document as well and need the same one
            // as the rest of the tree.
            for (xmlNodePtr c = attr->children; c; c = c->next)
                c->doc = m_doc;
            attr->parent = node;
            attr->prev = last;
            (last ? last->next : node->properties) = attr;
            last = attr;
            // Applies to this element's own text and, by inheritance, to its children. A value
            // other than these two leaves the inherited state.
            if (a.hasPrefix && a.prefix == "xml" && a.local == "space") {
                if (std::strcmp(atts[i + 1], "default") == 0)
                    m_levels.back().space = 0;
                else if (std::strcmp(atts[i + 1], "preserve") == 0)
                    m_levels.back().space = 1;
            }
        }
    }

    void end()
    {
        flushText();
        // After start has given up on a root element, expat may still report its end, with no
        // level to pop.
        if (m_levels.empty())
            return;
        // Brings back the bindings that held outside the element. The namespaces themselves stay
        // in the tree, which owns them.
        for (const QByteArray& prefix : m_levels.back().bound)
            m_bindings[prefix].pop_back();
        m_levels.pop_back();
    }

    void characters(const XML_Char* s, int len)
    {
        // Text in a CDATA section is taken as it comes: its blanks are never weighed.
        if (m_inCdata) {
            m_pendingData.append(s, size_t(len));
            return;
        }
        const XML_Index at = XML_GetCurrentByteIndex(m_parser);
        const int count = XML_GetCurrentByteCount(m_parser);
        if (at < 0 || at >= m_raw.size())
            return stop(QStringLiteral("text outside the input"));
        // In "a&lt;b" the literal "a" is flushed first, then "<" is appended, and "b" starts a new
        // literal range. All three end up in one text node.
        if (m_raw[qsizetype(at)] == '&') {
            // A reference: its text is kept as it is, as the library keeps it.
            flushLiteral();
            appendText(s, size_t(len));
            return;
        }
        // Expat may deliver one stretch of text in several calls. The first sets the start and
        // each call moves the end, so the range grows until something flushes it.
        if (m_literalFrom < 0)
            m_literalFrom = qsizetype(at);
        m_literalTo = qsizetype(at) + count;
    }

    // Sections that follow each other make one node, as libxml2 joins them.
    void startCdata()
    {
        // Must come before the test: text between two sections turns m_pending into Text and so
        // separates them, while blanks that are dropped leave it at Cdata and the sections join.
        flushLiteral();
        if (m_pending != Pending::Cdata)
            flushText();
        m_pending = Pending::Cdata;
        m_inCdata = true;
    }

    void endCdata() { m_inCdata = false; }

    // Comments and instructions of the internal subset belong to it, as in libxml2's tree.
    void addMarkup(xmlNodePtr node)
    {
        if (!node)
            return stop(QStringLiteral("out of memory"));
        if (m_inDtd && m_doc->intSubset) {
            xmlAddChild(reinterpret_cast<xmlNodePtr>(m_doc->intSubset), node);
            return;
        }
        // Text gathered so far stands before the comment or instruction and must be added first.
        flushText();
        xmlAddChild(parent(), node);
    }

    void comment(const XML_Char* data) { addMarkup(xmlNewDocComment(m_doc, X(data))); }

    void pi(const XML_Char* target, const XML_Char* data)
    {
        // "<?t?>" has no content at all, "<?t ?>" an empty one.
        const XML_Index at = XML_GetCurrentByteIndex(m_parser);
        // Looks at the byte after "<?" and the target. For "<?t?>" at position 0 that is byte 3, a
        // '?'; in "<?t ?>" byte 3 is a blank.
        const qsizetype after = qsizetype(at) + 2 + qsizetype(std::strlen(target));
        const bool none = at >= 0 && after < m_raw.size() && m_raw[after] == '?';
        addMarkup(xmlNewDocPI(m_doc, X(target), none ? nullptr : X(data)));
    }

    // ---- Text, blanks left out as libxml2 leaves them out

    void appendText(const char* s, size_t len)
    {
        // A section that is still pending becomes its own node, so text never runs into CDATA.
        if (m_pending == Pending::Cdata)
            flushPending();
        m_pendingData.append(s, len);
        m_pending = Pending::Text;
    }

    // The text or section gathered so far becomes its node.
    void flushPending()
    {
        // Both members are reset before the node is made, so a second flush finds nothing and adds
        // nothing.
        const Pending kind = std::exchange(m_pending, Pending::None);
        std::string data = std::exchange(m_pendingData, {});
        if (kind == Pending::None || m_levels.empty())
            return;
        xmlNodePtr node = kind == Pending::Text ? xmlNewDocTextLen(m_doc, X(data.c_str()), int(data.size()))
                                                : xmlNewCDataBlock(m_doc, X(data.c_str()), int(data.size()));
        if (!node)
            return stop(QStringLiteral("out of memory"));
        xmlAddChild(m_levels.back().node, node);
    }

    void flushText()
    {
        flushLiteral();
        flushPending();
    }

    // libxml2's areBlanks: whether a run of character data is ignorable. raw is the byte after the run in the
    // input, next the one after that.
    bool ignorable(const char* s, size_t len, char raw, char next) const
    {
        if (m_levels.empty())
            return false;
        const Level& level = m_levels.back();
        // Blanks count under xml:space="preserve" and once the element is known to hold mixed
        // content.
        if (level.space == 1 || level.space == -2)
            return false;
        for (size_t i = 0; i < len; ++i)
            if (!IsBlank(s[i]))
                return false;
        xmlNodePtr node = level.node;
        // With a DOCTYPE, an element's declaration decides alone; the guesses below are for
        // undeclared elements.
        if (m_doc->intSubset) {
            const auto it = m_elementContent.constFind(QByteArray(reinterpret_cast<const char*>(node->name)));
            if (it != m_elementContent.constEnd())
                return it.value();
        }
        if (raw != '<' && raw != '\r')
            return false;
        // Blanks that are the whole content, as in "<a>  </a>", are kept; in "<a>  <b/></a>" they
        // are followed by "<b" and can be dropped.
        const bool noChildren = !node->children && m_pending == Pending::None;
        if (noChildren && raw == '<' && next == '/')
            return false;
        if (m_pending == Pending::Text)
            return false; // the last child is text
        // An element that begins with text has mixed content, so blanks between its later children
        // are kept.
        if (node->children && node->children->type == XML_TEXT_NODE)
            return false;
        return true;
    }

    void chunk(const char* s, size_t len, char raw, char next, bool weigh)
    {
        if (len == 0)
            return;
        if (weigh && ignorable(s, len, raw, next))
            return;
        appendText(s, len);
        // Kept text that was weighed marks the element as mixed, and later blanks in it stay. Text
        // added unweighed leaves the state alone.
        if (weigh && !m_levels.empty() && m_levels.back().space == -1)
            m_levels.back().space = -2;
    }

    // A NUL past the end matches none of the bytes ignorable looks for.
    char rawAt(qsizetype i) const { return i < m_raw.size() ? m_raw[i] : '\0'; }

    // The literal text from m_literalFrom to m_literalTo, which a '<' or '&' ends, cut into the runs
    // libxml2's character-data reader makes of it: a quick pass over ASCII, a slower one in runs of at most
    // 300 bytes for the rest.
    void flushLiteral()
    {
        if (m_literalFrom < 0)
            return;
        const qsizetype b = m_literalFrom, e = m_literalTo;
        // Cleared before any chunk is made; b and e carry the range from here on.
        m_literalFrom = m_literalTo = -1;
        const char* r = m_raw.constData();
        const auto dataChar = [](char c) {
            const auto u = static_cast<unsigned char>(c);
            // Line ends, ']' and bytes from 0x80 up are left out, as the loops below treat each of
            // them separately.
            return u == 0x09 || (u >= 0x20 && u < 0x80 && c != '<' && c != '&' && c != ']');
        };
        // cur is where the run not yet handed on begins, and in is how far the scan has come.
        qsizetype cur = b, in = b;
        bool quick = true;
        while (quick) {
            while (in < e && (r[in] == ' ' || r[in] == '\n'))
                ++in;
            // Blanks reaching up to a tag: in "<a>, line break, two blanks, <b/>" the run has '<'
            // and 'b' behind it and is dropped.
            if (in == e && rawAt(e) == '<') {
                chunk(r + cur, size_t(in - cur), '<', rawAt(e + 1), true);
                return;
            }
            for (;;) {
                while (in < e && dataChar(r[in]))
                    ++in;
                if (in < e && (r[in] == '\n' || r[in] == ']')) {
                    ++in;
                    continue;
                }
                break;
            }
            // Weighed only when the run starts with a blank; other text is certain to be kept.
            if (in > cur)
                chunk(r + cur, size_t(in - cur), rawAt(in), rawAt(in + 1), IsBlank(r[cur]));
            cur = in;
            // The '\r' is skipped and the next run starts on the '\n', which makes one line end of
            // the pair: "x\r\ny" yields the runs "x" and "\ny".
            if (in < e && r[in] == '\r' && in + 1 < e && r[in + 1] == '\n') {
                cur = in + 1;
                in += 2;
                quick = in < e && (dataChar(r[in]) || r[in] == '\n' || r[in] == ']' || r[in] == ' ');
                // The text ends with this line break. cur still stands on its '\n', so the slow
                // pass below handles it.
                if (in >= e)
                    break;
                continue;
            }
            if (in >= e)
                return;
            // A lone '\r' or a byte from 0x80 up ends the quick pass for good, and the slow pass
            // takes all that remains.
            quick = false;
        }
        if (cur >= e) {
            // Only a line break was left after the quick pass: it is the run libxml2 reads last.
            return;
        }
        // The slow pass: line ends made one '\n', runs of 300 bytes weighed one by one.
        std::string buffer;
        qsizetype pos = cur;
        while (pos < e) {
            // The lead byte tells the length of the UTF-8 sequence: 0xC3 means 2 bytes, 0xE2 means
            // 3, 0xF0 means 4. Runs are thus cut between characters, never inside one.
            qsizetype len = 1;
            const auto u = static_cast<unsigned char>(r[pos]);
            if (u >= 0xF0)
                len = 4;
            else if (u >= 0xE0)
                len = 3;
            else if (u >= 0xC0)
                len = 2;
            qsizetype at = pos; // where the library's cursor stands on this character
            if (r[pos] == '\r') {
                if (pos + 1 < e && r[pos + 1] == '\n')
                    at = pos + 1, len = 2;
                buffer += '\n';
            } else {
                buffer.append(r + pos, size_t(len));
            }
            // The byte passed as raw is the last character gathered, not the one behind it. A run
            // of 300 blanks therefore sees a blank instead of '<' and is kept, unless a declared
            // content model decides first.
            if (buffer.size() >= 300) {
                chunk(buffer.data(), buffer.size(), r[at], rawAt(at + 1), true);
                buffer.clear();
            }
            pos += len;
        }
        // The remainder is weighed against the byte that really follows the text. An empty
        // remainder is ignored by chunk.
        chunk(buffer.data(), buffer.size(), rawAt(e), rawAt(e + 1), true);
    }

    const QByteArray& m_raw;
    xmlDocPtr m_doc = nullptr;
    XML_Parser m_parser = nullptr;
    // Empty as long as no callback has stopped the parser.
    QString m_error;
    std::vector<Level> m_levels;
    // A stack for each prefix, innermost binding last. The pointers are borrowed from the
    // elements' namespace lists in the tree.
    QHash<QByteArray, std::vector<xmlNsPtr>> m_bindings;
    std::vector<PendingNs> m_pendingNs;
    // Maps a declared element name to whether it holds elements only.
    QHash<QByteArray, bool> m_elementContent;
    bool m_inDtd = false;
    bool m_inCdata = false;
    enum class Pending { None, Text, Cdata } m_pending = Pending::None;
    std::string m_pendingData;
    // A half-open byte range in m_raw; -1 means no literal text is waiting.
    qsizetype m_literalFrom = -1, m_literalTo = -1;
};

} // namespace

// The caller owns the returned tree and must free it with xmlFreeDoc. Bad text and text over the
// limit raise EXMLDocumentError.
_xmlDoc* ReadXmlDocument(const QByteArray& text)
{
    if (text.size() > kMaxXmlConfigBytes)
        throw EXMLDocumentError(QStringLiteral("XML text larger than %1 bytes").arg(kMaxXmlConfigBytes));
    const QByteArray utf8 = ToUtf8(text);
    // Conversion can lengthen the text: the single byte 0x80 of the Windows code page becomes the
    // three bytes of the euro sign. The converted text therefore gets a wider limit of 64 MiB.
    if (utf8.size() > 4 * kMaxXmlConfigBytes)
        throw EXMLDocumentError(QStringLiteral("XML text larger than %1 bytes").arg(kMaxXmlConfigBytes));
    TreeBuilder builder(utf8);
    return builder.Parse();
}

bool IsReadableXmlName(const QByteArray& name)
{
    // A colon would be read as a prefix, and a NUL would end the name early in C strings.
    if (name.isEmpty() || name.contains(':') || name.contains('\0'))
        return false;
    try {
        // Lets the real parser decide by reading an empty element of that name: "1a" gives
        // "<1a/>", which is refused.
        xmlFreeDoc(ReadXmlDocument("<" + name + "/>"));
        return true;
    } catch (const EXMLDocumentError&) {
        return false;
    }
}

} // namespace tarnel
