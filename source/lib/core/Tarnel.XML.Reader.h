// Settings text read into a libxml2 document in time linear in its length, whatever its start tags hold.
// The tokens come from expat (with its namespace processing); the tree is the one libxml2's own reader
// builds with blanks left out (XML_PARSE_NOBLANKS), so everything that reads the document sees the same.
#pragma once

#include <QByteArray>

struct _xmlDoc;

namespace tarnel {

// Text of these encodings: UTF-8 (with or without its byte-order mark), UTF-16 (by its byte-order mark or
// its first characters), any encoding the declaration names that iconv knows, and Windows-1252 for text
// without a declared encoding that is not UTF-8. Refused with EXMLDocumentError: text that is not
// well-formed or not namespace-well-formed, entity declarations, entities never declared, a document without
// a root. Nothing outside the text is ever read. The caller frees the document (xmlFreeDoc).
_xmlDoc* ReadXmlDocument(const QByteArray& text);

// True when name is a name without a prefix that the reader takes as an element or attribute name.
bool IsReadableXmlName(const QByteArray& name);

} // namespace tarnel
