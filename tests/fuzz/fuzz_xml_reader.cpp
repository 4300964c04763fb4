// The settings reader against libxml2's own reader, run as the settings documents were read before (blanks
// left out, Windows-1252 for undeclared text that is not UTF-8): on every text both accept, the two trees
// hold the same nodes, names, namespaces, attributes in order, values and text. Either may refuse what the
// other accepts (ours refuses namespace errors, which libxml2 only reports, and entities).
#include "FuzzSupport.h"
#include "Tarnel.Encoding.h"
#include "Tarnel.XML.Config.h"
#include "Tarnel.XML.Reader.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <string>

using namespace tarnel;

namespace {

// Prints two parsed trees as indented text and compares the strings, so a mismatch can show both
// in full. ReadXmlDocument goes first, LibraryRead gets just the text it accepted, and a null from
// LibraryRead skips the comparison. The one-time set-up has to precede both parses, because it
// replaces libxml2's global entity loader and error output. The loader answers each request with
// null, so no external DTD or entity is opened.
xmlParserInputPtr NoEntities(const char*, const char*, xmlParserCtxtPtr)
{
    return nullptr;
}

void Quiet(void*, const char*, ...) {}

std::string Str(const xmlChar* s)
{
    // A missing string prints differently from an empty one, so the comparison tells the two
    // apart.
    return s ? reinterpret_cast<const char*>(s) : "(null)";
}

std::string NsText(const xmlNs* ns)
{
    return ns ? "{" + Str(ns->href) + "|" + Str(ns->prefix) + "}" : "{}";
}

void Dump(const xmlNode* n, std::string& out, int depth)
{
    // Siblings are walked in the loop and only children recurse, so the call depth follows the
    // nesting of the document, not its length.
    for (; n; n = n->next) {
        out += std::string(size_t(depth), ' ');
        switch (n->type) {
        case XML_ELEMENT_NODE:
            out += "E " + NsText(n->ns) + Str(n->name);
            for (const xmlNs* d = n->nsDef; d; d = d->next)
                out += " xmlns" + NsText(d);
            for (const xmlAttr* a = n->properties; a; a = a->next) {
                // The joined value is a new string that the caller must release with xmlFree. It
                // can be null for an attribute without content, which Str copes with.
                xmlChar* v = xmlNodeListGetString(a->doc, a->children, 1);
                out += " @" + NsText(a->ns) + Str(a->name) + "=" + Str(v);
                xmlFree(v);
            }
            out += "\n";
            Dump(n->children, out, depth + 1);
            break;
        case XML_TEXT_NODE:
            out += "T " + Str(n->content) + "\n";
            break;
        case XML_CDATA_SECTION_NODE:
            out += "C " + Str(n->content) + "\n";
            break;
        case XML_COMMENT_NODE:
            out += "! " + Str(n->content) + "\n";
            break;
        case XML_PI_NODE:
            out += "? " + Str(n->name) + " " + Str(n->content) + "\n";
            break;
        case XML_DTD_NODE:
            out += "D " + Str(n->name) + "\n"; // its declarations are no settings
            break;
        default:
            out += "other " + std::to_string(int(n->type)) + "\n";
        }
    }
}

std::string Tree(xmlDocPtr doc)
{
    std::string out = "version " + Str(doc->version) + "\n";
    Dump(doc->children, out, 0);
    return out;
}

bool HasDeclaredEncoding(const QByteArray& text)
{
    if (!text.startsWith("<?xml"))
        return false;
    // The search stops at the end of the declaration: in <?xml version="1.0"?><a encoding="x"/>
    // the attribute of the element does not count.
    const qsizetype end = text.indexOf("?>");
    return end > 0 && text.left(end).contains("encoding");
}

xmlDocPtr LibraryRead(const QByteArray& text)
{
    // A UTF-16 byte order mark is never valid UTF-8, so without this test such text would be
    // forced to Windows-1252.
    const bool utf16 = text.startsWith("\xFF\xFE") || text.startsWith("\xFE\xFF");
    const char* encoding = (!utf16 && !HasDeclaredEncoding(text) && !IsValidUtf8(text)) ? "WINDOWS-1252" : nullptr;
    xmlDocPtr doc = xmlReadMemory(text.constData(), int(text.size()), nullptr, encoding,
                                  XML_PARSE_NONET | XML_PARSE_NOBLANKS | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    // A document that declares entities or has no root element counts as refused. It is freed here
    // because the caller sees just the null.
    if (doc && ((doc->intSubset && (doc->intSubset->entities || doc->intSubset->pentities))
                || !xmlDocGetRootElement(doc))) {
        xmlFreeDoc(doc);
        return nullptr;
    }
    return doc;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool init = [] {
        xmlInitParser();
        xmlSetExternalEntityLoader(NoEntities);
        xmlSetGenericErrorFunc(nullptr, Quiet);
        return true;
    }();
    (void)init;
    const QByteArray text = fuzz::Bytes(data, size);
    xmlDocPtr ours = nullptr;
    try {
        ours = ReadXmlDocument(text);
    } catch (const EXMLDocumentError&) {
        return 0;
    }
    xmlDocPtr theirs = LibraryRead(text);
    if (theirs) {
        const std::string a = Tree(ours), b = Tree(theirs);
        FUZZ_CHECK(a == b, "ours:\n" + a + "libxml2:\n" + b);
        xmlFreeDoc(theirs);
    }
    xmlFreeDoc(ours);
    return 0;
}
