// The MIB tree as the parser helper (tnl-mibparse) hands it back on its standard output, one record a line,
// fields split by tabs, "\" escaping a tab, a line break or itself in a field:
//   F <n>                      the helper starts on file n of its list (so a crash names its file)
//   E <n> <reason>             file n is refused; the others are read again without it
//   W                          every file is read; the tree is written next
//   O <oid> <label> <value type> <access> <status> <syntax> <description>   an object, depth-first
//   L <oid> <label>            a plain OID assignment
//   .                          the end: everything came
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QString>
#include <utility>
#include <vector>

namespace tarnel::platform {

struct MibNode {
    QString Oid; // dotted numbers
    QString Label;
    QString Description;
    // The declared syntax as text: a textual convention's name, a base type, or "SEQUENCE OF ..." for a table.
    QString Syntax;
    int ValueType = 0; // index of the value-type names
    int Access = 0;    // index of the access names
    int Status = 0;    // index of the status names
};

// Bounds of what is read back.
inline constexpr qsizetype kMaxMibTreeBytes = 256 * 1024 * 1024;
inline constexpr size_t kMaxMibNodes = 2000000;

struct MibTreeText {
    std::vector<MibNode> Nodes;
    QHash<QString, QString> Labels; // every node's label, objects included
    std::vector<std::pair<int, QString>> Refused;
    int LastStarted = -1;
    // The helper was writing the tree: a stop from here on is no file's fault.
    bool Walking = false;
    bool Complete = false;
};

QByteArray EscapeMibField(QByteArrayView field);
// Reads the helper's output for a list of fileCount files. Raises ETarnelError for text the helper does not
// write (an unknown record, a bad OID or number, a file number outside the list, more than the bounds).
MibTreeText ReadMibTreeText(const QByteArray& text, int fileCount);

} // namespace tarnel::platform
