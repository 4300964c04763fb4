// MIB files before the parser: the guard answers every text, the same way each time, and whatever it lets
// through cannot hide a chain of OID definitions deeper than an OID may be, nor an empty timestamp, put in
// front of it. The parser helper's answer, read back: either refused as not the helper's, or nodes with
// dotted OIDs and file numbers inside the list, which written again read back the same.
#include "FuzzSupport.h"
#include "MibDatabase/MibFileGuard.h"
#include "MibDatabase/MibTreeText.h"
#include "Tarnel.Exceptions.h"

using namespace tarnel::platform;

namespace {

QByteArray Chain(int depth)
{
    QByteArray text = "FUZZ-CHAIN DEFINITIONS ::= BEGIN\nfuzzchain0 OBJECT IDENTIFIER ::= { enterprises 1 }\n";
    for (int i = 1; i < depth; ++i)
        text += "fuzzchain" + QByteArray::number(i) + " OBJECT IDENTIFIER ::= { fuzzchain" + QByteArray::number(i - 1)
                + " 1 }\n";
    return text;
}

QByteArray Write(const MibTreeText& t)
{
    QByteArray out;
    for (const auto& [index, reason] : t.Refused)
        out += "E\t" + QByteArray::number(index) + '\t' + EscapeMibField(reason.toUtf8()) + '\n';
    if (t.LastStarted >= 0)
        out += "F\t" + QByteArray::number(t.LastStarted) + '\n';
    if (t.Walking)
        out += "W\n";
    for (const MibNode& n : t.Nodes)
        out += "O\t" + n.Oid.toLatin1() + '\t' + EscapeMibField(n.Label.toLatin1()) + '\t'
               + QByteArray::number(n.ValueType) + '\t' + QByteArray::number(n.Access) + '\t'
               + QByteArray::number(n.Status) + '\t' + EscapeMibField(n.Syntax.toLatin1()) + '\t'
               + EscapeMibField(n.Description.toUtf8()) + '\n';
    if (t.Complete)
        out += ".\n";
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray text = tarnel::fuzz::Bytes(data, size);
    const QString verdict = CheckMibText(text);
    FUZZ_CHECK(CheckMibText(text) == verdict, "two answers for one text");
    // Put in front, where nothing of the input can swallow them.
    static const QByteArray chain = Chain(kMaxMibOidDepth + 1);
    FUZZ_CHECK(!CheckMibText(chain + "\n" + text).isEmpty(), "a chain too deep passed");
    FUZZ_CHECK(!CheckMibText("X DEFINITIONS ::= BEGIN\nx MODULE-IDENTITY LAST-UPDATED \"\"\n" + text).isEmpty(),
               "an empty LAST-UPDATED passed");

    constexpr int kFiles = 3;
    try {
        const MibTreeText tree = ReadMibTreeText(text, kFiles);
        FUZZ_CHECK(tree.LastStarted >= -1 && tree.LastStarted < kFiles, std::to_string(tree.LastStarted));
        for (const auto& [index, reason] : tree.Refused)
            FUZZ_CHECK(index >= 0 && index < kFiles, std::to_string(index));
        for (const MibNode& n : tree.Nodes) {
            FUZZ_CHECK(!n.Oid.isEmpty() && !n.Oid.startsWith('.') && !n.Oid.endsWith('.') && !n.Oid.contains(".."),
                       tarnel::fuzz::Show(n.Oid));
            FUZZ_CHECK(tree.Labels.value(n.Oid) == n.Label || tree.Labels.contains(n.Oid), tarnel::fuzz::Show(n.Oid));
        }
        const MibTreeText again = ReadMibTreeText(Write(tree), kFiles);
        FUZZ_CHECK(again.Nodes.size() == tree.Nodes.size() && again.Refused == tree.Refused
                       && again.Complete == tree.Complete && again.LastStarted == tree.LastStarted
                           && again.Walking == tree.Walking,
                   "written again, the answer reads back otherwise");
        for (size_t i = 0; i < tree.Nodes.size(); ++i) {
            const MibNode& a = tree.Nodes[i];
            const MibNode& b = again.Nodes[i];
            FUZZ_CHECK(a.Oid == b.Oid && a.Label == b.Label && a.Syntax == b.Syntax && a.Description == b.Description
                           && a.ValueType == b.ValueType && a.Access == b.Access && a.Status == b.Status,
                       tarnel::fuzz::Show(a.Oid));
        }
    } catch (const tarnel::ETarnelError&) {
        // Not the helper's answer: refused, as it must be.
    }
    return 0;
}
