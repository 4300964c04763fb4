// MIB files read through Net-SNMP's MIB parser: the objects they define, walked depth-first with each node's
// children in the order of their sub-identifiers. The parser runs in a helper process (tnl-mibparse beside
// the program), so a file it cannot cope with costs that file and never the program; a load replaces what
// the previous one read.
#pragma once

#include "MibDatabase/MibTreeText.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <vector>

namespace tarnel::platform {

// A file that was left out of a load, and why.
struct MibProblem {
    QString File;
    QString Reason;
};

class MibDatabase {
public:
    // Parses files (full paths) in order; imports are looked up in moduleDirs, in their order. A file that is
    // too large or nested too deeply (MibFileGuard.h), that does not parse, whose imports are not found or on
    // which the parser fails is left out and named in Problems(); the others load. Raises ETarnelError only
    // when the parser helper cannot run at all.
    void Load(const QStringList& files, const QStringList& moduleDirs);
    void Clear();

    // The files that loaded.
    int FileCount() const { return m_fileCount; }
    const std::vector<MibProblem>& Problems() const { return m_problems; }
    // Every object of the loaded files (OBJECT-TYPE definitions), depth-first.
    const std::vector<MibNode>& Nodes() const { return m_nodes; }
    const MibNode* Find(const QString& oid) const;
    // The position of an object in Nodes(), or -1.
    int IndexOf(const QString& oid) const { return m_index.value(oid, -1); }
    // The label of any node of the parsed tree (objects and plain OID assignments alike); empty when unknown.
    QString Label(const QString& oid) const;

    // The helper program: "tnl-mibparse" in the running program's folder unless set.
    static QString ParserProgram();
    static void SetParserProgram(const QString& path);

private:
    int m_fileCount = 0;
    std::vector<MibNode> m_nodes;
    QHash<QString, int> m_index;
    QHash<QString, QString> m_labels;
    std::vector<MibProblem> m_problems;
};

} // namespace tarnel::platform
