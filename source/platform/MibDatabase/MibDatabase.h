// MIB files read through Net-SNMP's MIB parser: the objects they define, walked depth-first with each node's
// children in the order of their sub-identifiers. The parser keeps one tree per process, so a load replaces
// what the previous one read, and loads are serialised.
#pragma once

#include <QHash>
#include <QString>
#include <QStringList>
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

class MibDatabase {
public:
    // Parses files (full paths) in order; imports are looked up in moduleDirs. Raises ETarnelError with the
    // parser's message when a file cannot be read or does not parse; nothing of that load is kept then.
    void Load(const QStringList& files, const QStringList& moduleDirs);
    void Clear();

    int FileCount() const { return m_fileCount; }
    // Every object of the loaded files (OBJECT-TYPE definitions), depth-first.
    const std::vector<MibNode>& Nodes() const { return m_nodes; }
    const MibNode* Find(const QString& oid) const;
    // The label of any node of the parsed tree (objects and plain OID assignments alike); empty when unknown.
    QString Label(const QString& oid) const;

private:
    int m_fileCount = 0;
    std::vector<MibNode> m_nodes;
    QHash<QString, QString> m_labels;
};

} // namespace tarnel::platform
