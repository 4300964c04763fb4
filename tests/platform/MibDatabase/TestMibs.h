// MIB files written by the tests: a small vendor module with scalars, a table and its columns, a second module
// below another enterprise number, and files that do not load: one that does not parse, one whose import is
// nowhere, one without its timestamp and chains of OID assignments.
#pragma once

#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

namespace tarnel::test {

inline const char* const kTestMib = R"(TARNEL-TEST-MIB DEFINITIONS ::= BEGIN
IMPORTS
    OBJECT-TYPE, Counter32, Integer32, enterprises FROM SNMPv2-SMI
    DisplayString, PhysAddress FROM SNMPv2-TC;

tstRoot   OBJECT IDENTIFIER ::= { enterprises 1 }
tstSystem OBJECT IDENTIFIER ::= { tstRoot 1 }

tstName OBJECT-TYPE
    SYNTAX      DisplayString
    MAX-ACCESS  read-write
    STATUS      current
    DESCRIPTION
        "The name of the unit.
         Set by its owner."
    ::= { tstSystem 5 }

tstUpCount OBJECT-TYPE
    SYNTAX      Counter32
    MAX-ACCESS  read-only
    STATUS      deprecated
    DESCRIPTION "Times the unit came up."
    ::= { tstSystem 2 }

tstPortTable OBJECT-TYPE
    SYNTAX      SEQUENCE OF TstPortEntry
    MAX-ACCESS  not-accessible
    STATUS      current
    DESCRIPTION "The ports."
    ::= { tstRoot 10 }

tstPortEntry OBJECT-TYPE
    SYNTAX      TstPortEntry
    MAX-ACCESS  not-accessible
    STATUS      current
    DESCRIPTION "One port."
    INDEX       { tstPortIndex }
    ::= { tstPortTable 1 }

TstPortEntry ::= SEQUENCE { tstPortIndex Integer32, tstPortMac PhysAddress }

tstPortIndex OBJECT-TYPE
    SYNTAX      Integer32 (1..64)
    MAX-ACCESS  read-only
    STATUS      current
    DESCRIPTION "The port number."
    ::= { tstPortEntry 1 }

tstPortMac OBJECT-TYPE
    SYNTAX      PhysAddress
    MAX-ACCESS  read-only
    STATUS      current
    DESCRIPTION "The port's address."
    ::= { tstPortEntry 2 }
END
)";

inline const char* const kOtherMib = R"(TARNEL-OTHER-MIB DEFINITIONS ::= BEGIN
IMPORTS OBJECT-TYPE, Integer32, enterprises FROM SNMPv2-SMI;
othRoot OBJECT IDENTIFIER ::= { enterprises 11 }
othLevel OBJECT-TYPE
    SYNTAX      Integer32
    MAX-ACCESS  read-only
    STATUS      current
    DESCRIPTION "A level."
    ::= { othRoot 1 }
END
)";

inline const char* const kBrokenMib = R"(TARNEL-BROKEN-MIB DEFINITIONS ::= BEGIN
IMPORTS OBJECT-TYPE, enterprises FROM SNMPv2-SMI;
brkValue OBJECT-TYPE
    SYNTAX      INTEGER
    MAX-ACCESS  read-only
    STATUS      current
    DESCRIPTION "Never closed
    ::= { enterprises 77
END
)";

// Imports a module nobody has.
inline const char* const kOrphanMib = R"(TARNEL-ORPHAN-MIB DEFINITIONS ::= BEGIN
IMPORTS OBJECT-TYPE, enterprises FROM SNMPv2-SMI
        nsValue FROM NO-SUCH-MIB;
orpRoot OBJECT IDENTIFIER ::= { enterprises 78 }
END
)";

// Two modules that import from each other: the parser reads both without a word and links nothing below them.
inline const char* const kCircleAMib = R"(TARNEL-CIRCLE-A-MIB DEFINITIONS ::= BEGIN
IMPORTS OBJECT-TYPE, Integer32, enterprises FROM SNMPv2-SMI
        cirBRoot FROM TARNEL-CIRCLE-B-MIB;
cirARoot OBJECT IDENTIFIER ::= { enterprises 71 }
cirAValue OBJECT-TYPE SYNTAX Integer32 MAX-ACCESS read-only STATUS current DESCRIPTION "A." ::= { cirBRoot 1 }
END
)";

inline const char* const kCircleBMib = R"(TARNEL-CIRCLE-B-MIB DEFINITIONS ::= BEGIN
IMPORTS OBJECT-TYPE, Integer32 FROM SNMPv2-SMI
        cirARoot FROM TARNEL-CIRCLE-A-MIB;
cirBRoot OBJECT IDENTIFIER ::= { cirARoot 1 }
cirBValue OBJECT-TYPE SYNTAX Integer32 MAX-ACCESS read-only STATUS current DESCRIPTION "B." ::= { cirARoot 2 }
END
)";

// A module numbered n that imports from a module nobody has.
inline QByteArray OrphanMib(int n)
{
    const QByteArray number = QByteArray::number(n);
    return "TARNEL-ORPHAN" + number + "-MIB DEFINITIONS ::= BEGIN\nIMPORTS OBJECT-TYPE, enterprises FROM SNMPv2-SMI\n"
           "        nsValue FROM NO-SUCH-MIB;\norp" + number + " OBJECT IDENTIFIER ::= { enterprises 78 " + number
           + " }\nEND\n";
}

inline const char* const kEmptyTimestampMib = R"(TARNEL-STAMP-MIB DEFINITIONS ::= BEGIN
IMPORTS MODULE-IDENTITY, enterprises FROM SNMPv2-SMI;
stampMIB MODULE-IDENTITY
    LAST-UPDATED ""
    ORGANIZATION "Tarnel"
    CONTACT-INFO "Tarnel"
    DESCRIPTION  "A module without its time."
    ::= { enterprises 79 }
END
)";

// A module of `depth` OID assignments, each one below the one before.
inline QByteArray ChainMib(int depth)
{
    QByteArray text = "TARNEL-CHAIN-MIB DEFINITIONS ::= BEGIN\nIMPORTS enterprises FROM SNMPv2-SMI;\n"
                      "chain0 OBJECT IDENTIFIER ::= { enterprises 80 }\n";
    for (int i = 1; i < depth; ++i)
        text += "chain" + QByteArray::number(i) + " OBJECT IDENTIFIER ::= { chain" + QByteArray::number(i - 1) + " 1 }\n";
    return text + "END\n";
}

// A module of `count` integer scalars side by side below one node (1.3.6.1.4.1.81.1), each in its own line.
inline QByteArray WideMib(int count)
{
    QByteArray text = "TARNEL-WIDE-MIB DEFINITIONS ::= BEGIN\nIMPORTS OBJECT-TYPE, Integer32, enterprises FROM "
                      "SNMPv2-SMI;\nwideRoot OBJECT IDENTIFIER ::= { enterprises 81 }\n"
                      "wideLevel OBJECT IDENTIFIER ::= { wideRoot 1 }\n";
    for (int i = 1; i <= count; ++i) {
        const QByteArray n = QByteArray::number(i);
        text += "wide" + n + " OBJECT-TYPE SYNTAX Integer32 MAX-ACCESS read-only STATUS current DESCRIPTION \"Number "
                + n + ".\" ::= { wideLevel " + n + " }\n";
    }
    return text + "END\n";
}

inline QString WriteMib(const QDir& dir, const QString& name, const char* text)
{
    QFile f(dir.filePath(name));
    if (f.open(QIODevice::WriteOnly))
        f.write(text);
    return f.fileName();
}

// The base modules shipped with the programs.
inline QString BaseModuleDir()
{
    return QStringLiteral(TARNEL_SOURCE_DIR "/resources/Mibs/base");
}

// A "Mibs" folder: the two test modules, a file of another kind, and the shipped base modules in "base".
class TestMibFolder {
public:
    TestMibFolder()
    {
        const QDir d(m_dir.path());
        WriteMib(d, "TARNEL-TEST-MIB.my", kTestMib);
        WriteMib(d, "Tarnel-Other.MIB.mib", kOtherMib);
        WriteMib(d, "readme.txt", "not a MIB");
        d.mkpath("base");
        for (const QString& name : QDir(BaseModuleDir()).entryList(QDir::Files))
            QFile::copy(QDir(BaseModuleDir()).filePath(name), d.filePath("base/" + name));
    }
    QString path() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
};

} // namespace tarnel::test
