/*
 * Exercises the configuration store: an XML document whose root holds sub-configurations, whose
 * elements are sections, whose attributes are the named values. Tests load a document from text,
 * file or stream, reach it through SubConfigs, read or write values, and then compare the values,
 * the Modified flag or the written text. Streams carry either plain XML or raw deflate data,
 * chosen by a flag that must be the same for saving and loading. A load that fails must leave the
 * document held before it untouched. Where the reader treats long start tags, the tree libxml2
 * builds by itself is the yardstick.
 */
#include "Tarnel.XML.Config.h"

#include "Tarnel.Strings.Encryption.h"
#include "TestSupport.h"

#include <QBuffer>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <libxml/tree.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tarnel;

namespace {

// A config holding one sub-configuration "DISCOVERY".
struct Doc {
    // Must stay declared before sub, whose initialiser calls into it; members are initialised in
    // the order of their declaration.
    TXMLConfig config;
    // Doc never deletes this pointer. Adding the sub-configuration does not set Modified, so tests
    // start from an unmodified config.
    TXMLSubConfig* sub = config.SubConfigs().AddSubConfig(QStringLiteral("DISCOVERY"), true);
};

// Gives the text after one more load and save. A result equal to the input shows that writing is
// stable; a text that cannot be read raises here.
QByteArray Reloaded(const QByteArray& text)
{
    TXMLConfig c;
    c.LoadFromXmlText(text);
    return c.XmlText();
}

} // namespace

TEST(XMLConfig, NewConfigIsTheEmptyRoot)
{
    TXMLConfig c;
    QBuffer buf;
    buf.open(QIODevice::WriteOnly);
    // false writes plain XML, true would write raw deflate data.
    c.SaveToStream(buf, false);
    EXPECT_EQ(buf.data(), QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<TNL-V3/>\n"));
    EXPECT_EQ(c.SubConfigs().Count(), 0);
    EXPECT_FALSE(c.Modified());
}

TEST(XMLConfig, WriteCreatesSectionReadOfMissingSectionCreatesNothing)
{
    Doc d;
    // Reading comes before any write on purpose: the default is returned, and the checks below
    // show that the read neither created the section nor marked the config as modified.
    EXPECT_EQ(d.sub->ReadString(QStringLiteral("Mail"), QStringLiteral("From"), QStringLiteral("def")),
              QStringLiteral("def"));
    EXPECT_FALSE(d.sub->SectionExists(QStringLiteral("Mail")));
    EXPECT_FALSE(d.config.Modified());
    d.sub->WriteString(QStringLiteral("Mail"), QStringLiteral("From"), QStringLiteral("a@b.c"));
    EXPECT_TRUE(d.sub->SectionExists(QStringLiteral("Mail")));
    EXPECT_TRUE(d.config.Modified());
    EXPECT_EQ(d.sub->ReadString(QStringLiteral("Mail"), QStringLiteral("From"), QString()), QStringLiteral("a@b.c"));
    // Section and value names are exact.
    EXPECT_EQ(d.sub->ReadString(QStringLiteral("mail"), QStringLiteral("From"), QStringLiteral("x")),
              QStringLiteral("x"));
    EXPECT_EQ(d.sub->ReadString(QStringLiteral("Mail"), QStringLiteral("from"), QStringLiteral("x")),
              QStringLiteral("x"));
    // Pins the layout too: two blanks of indent for each level, sections as elements, values as
    // attributes and a line break at the end.
    EXPECT_EQ(d.config.XmlText(), QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<TNL-V3>\n  <DISCOVERY>\n"
                                             "    <Mail From=\"a@b.c\"/>\n  </DISCOVERY>\n</TNL-V3>\n"));
}

TEST(XMLConfig, ModifiedRules)
{
    Doc d;
    d.sub->WriteString(QStringLiteral("S"), QStringLiteral("A"), QStringLiteral("1"));
    // The flag is reset before each step, so that each check sees the effect of the one call
    // before it.
    d.config.SetModified(false);
    d.sub->WriteString(QStringLiteral("S"), QStringLiteral("A"), QStringLiteral("1")); // same non-empty value
    EXPECT_FALSE(d.config.Modified());
    d.sub->WriteString(QStringLiteral("S"), QStringLiteral("E"), QString()); // empty always writes
    EXPECT_TRUE(d.config.Modified());
    // A value that is present but empty reads as empty; the default "x" stands in for a missing
    // value only.
    EXPECT_EQ(d.sub->ReadString(QStringLiteral("S"), QStringLiteral("E"), QStringLiteral("x")), QString());
    d.config.SetModified(false);
    d.sub->WriteString(QStringLiteral("S"), QStringLiteral("E"), QString());
    EXPECT_TRUE(d.config.Modified());
    d.config.SetModified(false);
    // Neither call finds anything to remove, once for lack of the value and once for lack of the
    // section, so the flag stays clear.
    d.sub->DeleteValue(QStringLiteral("S"), QStringLiteral("missing"));
    d.sub->DeleteValue(QStringLiteral("nosection"), QStringLiteral("A"));
    EXPECT_FALSE(d.config.Modified());
    d.sub->DeleteValue(QStringLiteral("S"), QStringLiteral("A"));
    EXPECT_TRUE(d.config.Modified());
    EXPECT_EQ(d.sub->ReadString(QStringLiteral("S"), QStringLiteral("A"), QStringLiteral("gone")),
              QStringLiteral("gone"));
    d.config.SetModified(false);
    // S still holds the empty value E and goes with it. Unlike DeleteValue, this leaves Modified
    // as it was, so the flag alone does not tell that a section has gone.
    d.sub->EraseSection(QStringLiteral("S"));
    EXPECT_FALSE(d.sub->SectionExists(QStringLiteral("S")));
    EXPECT_FALSE(d.config.Modified());
}

// A boolean is stored as "1" and read as an integer of which the low byte decides: 2 is true,
// while 256 is 0x100 with a low byte of 0 and thus false, even with true as the default. The
// default covers a missing value; text that is no number raises EConvertError instead.
TEST(XMLConfig, IntegersAndBooleans)
{
    Doc d;
    d.sub->WriteInteger(QStringLiteral("S"), QStringLiteral("I"), -42);
    d.sub->WriteBool(QStringLiteral("S"), QStringLiteral("B"), true);
    d.sub->WriteString(QStringLiteral("S"), QStringLiteral("Two"), QStringLiteral("2"));
    d.sub->WriteString(QStringLiteral("S"), QStringLiteral("Big"), QStringLiteral("256"));
    d.sub->WriteString(QStringLiteral("S"), QStringLiteral("Text"), QStringLiteral("abc"));
    EXPECT_EQ(d.sub->ReadString(QStringLiteral("S"), QStringLiteral("I"), {}), QStringLiteral("-42"));
    EXPECT_EQ(d.sub->ReadInteger(QStringLiteral("S"), QStringLiteral("I"), 0), -42);
    EXPECT_EQ(d.sub->ReadString(QStringLiteral("S"), QStringLiteral("B"), {}), QStringLiteral("1"));
    EXPECT_TRUE(d.sub->ReadBool(QStringLiteral("S"), QStringLiteral("B"), false));
    EXPECT_TRUE(d.sub->ReadBool(QStringLiteral("S"), QStringLiteral("Two"), false));
    EXPECT_FALSE(d.sub->ReadBool(QStringLiteral("S"), QStringLiteral("Big"), true)); // only the low byte counts
    EXPECT_EQ(d.sub->ReadInteger(QStringLiteral("S"), QStringLiteral("Missing"), 25), 25);
    EXPECT_TRUE(d.sub->ReadBool(QStringLiteral("S"), QStringLiteral("Missing"), true));
    EXPECT_THROW(d.sub->ReadInteger(QStringLiteral("S"), QStringLiteral("Text"), 0), EConvertError);
}

// The default goes through the decoder just like a stored value, so a caller has to pass it in
// scrambled form. Passing "Password1" itself would not return "Password1".
TEST(XMLConfig, XorEncryptedValueAndDefaultBothDecoded)
{
    Doc d;
    const QString key = QStringLiteral("ABCDEFG");
    d.sub->WriteString(QStringLiteral("Mail"), QStringLiteral("SMTPPwd"), HexXorEncode(QStringLiteral("secret"), key));
    EXPECT_EQ(d.sub->ReadXorEncryptedString(QStringLiteral("Mail"), QStringLiteral("SMTPPwd"), {}, key),
              QStringLiteral("secret"));
    EXPECT_EQ(d.sub->ReadXorEncryptedString(QStringLiteral("Mail"), QStringLiteral("Other"),
                                            QStringLiteral("13233234312A362773"), key),
              QStringLiteral("Password1"));
}

TEST(XMLConfig, SubConfigsFoundIgnoringCaseAndMissingOnesRaise)
{
    TXMLConfig c;
    // Two elements differ only in case, with another between them. Loading lists all three,
    // although adding a name that differs from a present one only in case is refused below.
    c.LoadFromXmlText(
        "<TNL-V3><DISCOVERY><Common A=\"1\"/></DISCOVERY><Other/><discovery><Common A=\"2\"/></discovery></TNL-V3>");
    ASSERT_EQ(c.SubConfigs().Count(), 3);
    TXMLSubConfig* s = c.SubConfigs().Find(QStringLiteral("discovery"));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Name(), QStringLiteral("DISCOVERY"));
    // The first element in document order wins, whatever its case.
    EXPECT_EQ(c.SubConfigs().Items(2)->ReadString(QStringLiteral("Common"), QStringLiteral("A"), {}),
              QStringLiteral("1"));
    EXPECT_EQ(c.SubConfigs().Find(QStringLiteral("nothing")), nullptr);
    // The message is part of what is checked, so the exception is caught by hand. Without
    // ADD_FAILURE a call that does not throw would pass unnoticed.
    try {
        c.SubConfigs().AddSubConfig(QStringLiteral("other"), true);
        ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
        EXPECT_EQ(e.message(), QStringLiteral("A sub configuration named \"other\" already exists."));
    }
    // Built directly and not through AddSubConfig, so no element of this name exists in the
    // document. Reading, writing and SectionExists then raise, while FindNode(false) answers with
    // a null pointer.
    TXMLSubConfig ghost(&c, false, QStringLiteral("GONE"));
    try {
        ghost.ReadString(QStringLiteral("S"), QStringLiteral("A"), {});
        ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Config sub section \"GONE\" missing from XML text."));
    }
    EXPECT_THROW(ghost.WriteString(QStringLiteral("S"), QStringLiteral("A"), QStringLiteral("x")), Exception);
    EXPECT_THROW(ghost.SectionExists(QStringLiteral("S")), Exception);
    EXPECT_EQ(ghost.FindNode(false), nullptr);
}

// Lookups go through an index of each element's names: after every change they find what a walk of the
// document in its order would.
TEST(XMLConfig, LookupsFindWhatTheDocumentHoldsAfterEveryChange)
{
    TXMLConfig c;
    c.LoadFromXmlText("<TNL-V3><D><S A=\"1\" B=\"b\"/><T/><S A=\"2\" C=\"c\"/></D></TNL-V3>");
    TXMLSubConfig* d = c.SubConfigs().Find(QStringLiteral("d"));
    ASSERT_NE(d, nullptr);
    const auto read = [d](const char* section, const char* name) {
        return d->ReadString(QLatin1String(section), QLatin1String(name), QStringLiteral("<none>"));
    };
    EXPECT_EQ(read("S", "A"), QStringLiteral("1")); // the first of two sections of one name
    // C stands in the second S only. Sections of one name are not merged: the first hides the
    // second completely.
    EXPECT_EQ(read("S", "C"), QStringLiteral("<none>"));

    // Three kinds of change that the index has to follow: a new value in a present section, a new
    // text for a present value, and a value whose section does not exist yet.
    d->WriteString(QStringLiteral("S"), QStringLiteral("N"), QStringLiteral("new"));
    d->WriteString(QStringLiteral("S"), QStringLiteral("A"), QStringLiteral("one"));
    d->WriteString(QStringLiteral("U"), QStringLiteral("X"), QStringLiteral("x"));
    EXPECT_EQ(read("S", "N"), QStringLiteral("new"));
    EXPECT_EQ(read("S", "A"), QStringLiteral("one"));
    EXPECT_EQ(read("U", "X"), QStringLiteral("x"));

    d->DeleteValue(QStringLiteral("S"), QStringLiteral("B"));
    EXPECT_EQ(read("S", "B"), QStringLiteral("<none>"));
    d->WriteString(QStringLiteral("S"), QStringLiteral("B"), QStringLiteral("again"));
    EXPECT_EQ(read("S", "B"), QStringLiteral("again"));
    QStringList names;
    d->ReadValueNames(QStringLiteral("S"), names);
    // Replacing A kept its place, whereas B was deleted and written again and therefore moved
    // behind N.
    EXPECT_EQ(names, (QStringList{"A", "N", "B"}));

    // With the first section gone, the second one of that name is the section.
    d->EraseSection(QStringLiteral("S"));
    EXPECT_EQ(read("S", "A"), QStringLiteral("2"));
    EXPECT_EQ(read("S", "C"), QStringLiteral("c"));
    d->EraseSection(QStringLiteral("S"));
    EXPECT_FALSE(d->SectionExists(QStringLiteral("S")));
    // Both sections called S are gone by now, so this write has to create a new one and the index
    // must not lead to an erased element.
    d->WriteString(QStringLiteral("S"), QStringLiteral("A"), QStringLiteral("3"));
    EXPECT_EQ(read("S", "A"), QStringLiteral("3"));
    EXPECT_EQ(Reloaded(c.XmlText()), c.XmlText());
    // A fresh config builds its lookups from the text alone. Its agreement with the changed one
    // shows that tree and index did not drift apart.
    TXMLConfig again;
    again.LoadFromXmlText(c.XmlText());
    EXPECT_EQ(again.SubConfigs().Find(QStringLiteral("D"))->ReadString(QStringLiteral("S"), QStringLiteral("A"), {}),
              QStringLiteral("3"));
}

// A reader that wants to go on past a value that is no number gets the default and a note of the value.
TEST(XMLConfig, BadNumbersCanBeCollectedInsteadOfRaised)
{
    TXMLConfig c;
    c.LoadFromXmlText("<TNL-V3><D><S N=\"12\" X=\"abc\" B=\"yes\"/></D></TNL-V3>");
    const TXMLSubConfig* d = c.SubConfigs().Find(QStringLiteral("D"));
    EXPECT_THROW(d->ReadInteger(QStringLiteral("S"), QStringLiteral("X"), 5), EConvertError);
    std::vector<TXMLBadNumber> bad;
    // From here on reads of bad numbers append to the vector instead of raising. The config keeps
    // using the pointer, so it has to be reset before the vector goes out of scope.
    d->CollectBadNumbers(&bad);
    EXPECT_EQ(d->ReadInteger(QStringLiteral("S"), QStringLiteral("N"), 5), 12);
    EXPECT_EQ(d->ReadInteger(QStringLiteral("S"), QStringLiteral("X"), 5), 5);
    // "yes" is no number, so the default true is returned and noted as 1. N, read before, is a
    // number and leaves no note.
    EXPECT_TRUE(d->ReadBool(QStringLiteral("S"), QStringLiteral("B"), true));
    d->CollectBadNumbers(nullptr);
    // An assertion and not an expectation, because the lines below index the first two notes.
    ASSERT_EQ(bad.size(), 2u);
    EXPECT_EQ(bad[0].Name, QStringLiteral("X"));
    EXPECT_EQ(bad[0].Value, QStringLiteral("abc"));
    EXPECT_EQ(bad[0].Default, 5);
    EXPECT_EQ(bad[1].Name, QStringLiteral("B"));
    EXPECT_EQ(bad[1].Default, 1);
    // With collecting switched off, the same value raises again.
    EXPECT_THROW(d->ReadBool(QStringLiteral("S"), QStringLiteral("B"), true), EConvertError);
}

TEST(XMLConfig, ListsByPrefix)
{
    Doc d;
    const QString s = QStringLiteral("Sect");
    for (int i = 0; i < 4; ++i)
        d.sub->WriteString(s, QStringLiteral("Discovery%1").arg(i), QStringLiteral("old%1").arg(i));
    d.sub->WriteString(s, QStringLiteral("Keep"), QStringLiteral("k"));
    const QStringList three = {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")};
    // Replaces the whole list: all values whose names start with the prefix go first, then the new
    // ones are numbered from 0. Four old entries become three, and no Discovery3 stays behind.
    d.sub->WriteStrings(s, &three, QStringLiteral("Discovery"));
    QStringList names;
    d.sub->ReadValueNames(s, names, QStringLiteral("Discovery"));
    EXPECT_EQ(names, QStringList({"Discovery0", "Discovery1", "Discovery2"}));
    QStringList values;
    d.sub->ReadStrings(s, &values, QStringLiteral("Discovery"));
    EXPECT_EQ(values, three);
    d.sub->ReadStrings(s, &values, QString());
    // An empty prefix selects every value. "k" comes first because Keep stayed in place while the
    // list was removed and appended after it. The earlier contents of values are replaced, not
    // extended.
    EXPECT_EQ(values, QStringList({"k", "a", "b", "c"}));
    d.sub->ReadValueNames(s, names, QStringLiteral("discovery")); // prefix is case sensitive
    EXPECT_TRUE(names.isEmpty());
    QStringList untouched = {QStringLiteral("keep me")};
    // A missing section is treated differently by the two readers: ReadStrings leaves the list as
    // it was, ReadValueNames empties it.
    d.sub->ReadStrings(QStringLiteral("Missing"), &untouched, QString());
    EXPECT_EQ(untouched, QStringList({"keep me"}));
    d.sub->ReadValueNames(QStringLiteral("Missing"), untouched, QString());
    EXPECT_TRUE(untouched.isEmpty());
    // A null list writes nothing but still removes the entries with the prefix.
    d.sub->WriteStrings(s, nullptr, QStringLiteral("Discovery"));
    d.sub->ReadStrings(s, &values, QString());
    EXPECT_EQ(values, QStringList({"k"}));
}

TEST(XMLConfig, TwentyAttributesKeepTheirOrderThroughSaveAndLoad)
{
    Doc d;
    QStringList names;
    for (int i = 0; i < 20; ++i) {
        // Names in no sorted order: 'z19', 'a18', ...
        const QString n = QStringLiteral("%1%2").arg(QChar(i % 2 ? 'a' + i : 'z' - i)).arg(19 - i);
        // The names run z19, b18, x17 and so on. Neither sorting nor hashing would give this order
        // back by accident, so the comparison below proves that document order is kept.
        names.append(n);
        d.sub->WriteString(QStringLiteral("Order"), n, QString::number(i));
    }
    QBuffer buf;
    buf.open(QIODevice::ReadWrite);
    d.config.SaveToStream(buf, true);
    TXMLConfig loaded;
    // Saving left the buffer at its end; loading starts at the current position and would find no
    // data.
    buf.seek(0);
    loaded.LoadFromStream(buf, true);
    QStringList got;
    loaded.SubConfigs().Find(QStringLiteral("DISCOVERY"))->ReadValueNames(QStringLiteral("Order"), got, QString());
    EXPECT_EQ(got, names);
    EXPECT_EQ(loaded.XmlText(), d.config.XmlText());
}

// Attributes a0 .. a<count - 1>, each after a blank of its own (some line breaks and tabs), values with
// references, quotes of both kinds and a '>'.
QByteArray ManyAttributes(int count, int from = 0)
{
    QByteArray out;
    // A start other than 0 continues the numbering, so that two calls can fill one tag without
    // duplicates: ManyAttributes(80, 100) gives a100 to a179.
    for (int i = from; i < from + count; ++i) {
        const QByteArray n = QByteArray::number(i);
        // Number 0 gives a line break, a tab and a0='v0'; number 1 gives a blank and a1="v1 &amp;
        // &#233; >". The brackets around "a" + n make that part a QByteArray first, since two
        // plain C strings cannot be added.
        out += (i % 7 == 0 ? "\n\t" : " ") + ("a" + n) + (i % 3 ? "=\"v" + n + " &amp; &#233; >\"" : "='v" + n + "'");
    }
    return out;
}

// The document as the library alone builds it, written as the config writes its own.
QByteArray LibraryTree(const QByteArray& text, const char* encoding)
{
    // A null encoding leaves detection to libxml2. Blank text nodes are dropped so that the
    // formatted output below can indent the elements anew. An unreadable document gives an empty
    // result, which the caller has to check for.
    xmlDocPtr doc = xmlReadMemory(text.constData(), int(text.size()), nullptr, encoding,
                                  XML_PARSE_NONET | XML_PARSE_NOBLANKS | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc)
        return {};
    xmlChar* mem = nullptr;
    int size = 0;
    xmlDocDumpFormatMemoryEnc(doc, &mem, &size, "UTF-8", 1);
    QByteArray out(reinterpret_cast<const char*>(mem), size);
    // The text has already been copied into out. The buffer and the document are separate
    // allocations of the library, and both must be released.
    xmlFree(mem);
    xmlFreeDoc(doc);
    return out;
}

TEST(XMLConfig, StartTagsOfManyAttributesReadAsTheLibraryReadsThem)
{
    const QByteArray many = ManyAttributes(200);
    const struct {
        const char* name;
        QByteArray text;
        // Given to libxml2 only. The config receives just the text and has to find the encoding
        // itself, which is why the undeclared Windows code page case names it here.
        const char* encoding;
    } kCases[] = {
        {"one empty tag", "<TNL-V3><D><S" + many + "/></D></TNL-V3>", nullptr},
        {"tag with children and text",
         "<TNL-V3><D" + many + "><S a=\"1\"/>text<T" + ManyAttributes(70) + "/></D></TNL-V3>", nullptr},
        {"namespaces declared late",
         "<TNL-V3><D><S" + ManyAttributes(100) + " xmlns:p=\"urn:x\" xmlns=\"urn:d\"" + ManyAttributes(80, 100)
             + " p:a3=\"namespaced\" p:b=\"2\"/></D></TNL-V3>",
         nullptr},
        {"markup that is no tag",
         "<?xml version=\"1.0\"?><!-- <X" + many + "/> --><?pi <Y" + many + "/>?><TNL-V3><D><S><![CDATA[<Z" + many
             + "/>]]></S><S" + many + "/></D></TNL-V3>",
         nullptr},
        {"names beyond ASCII",
         "<TNL-V3><D><S" + many + " \xC3\xA9t\xC3\xA9=\"summer\" a\xC2\xB7=\"1\"/></D></TNL-V3>", nullptr},
        {"xml:space after many attributes",
         "<TNL-V3><D><S" + ManyAttributes(70) + " xml:space=\"preserve\">\n  <T/>\n  <U" + ManyAttributes(90)
             + " xml:space=\"default\">\n <V/>\n</U>\n</S>\n<W>\n <X/> </W></D></TNL-V3>",
         nullptr},
        {"behind a document type", "<!DOCTYPE TNL-V3>\n<TNL-V3><D><S" + many + "/></D></TNL-V3>", nullptr},
        {"encoding named UTF8", "<?xml version=\"1.0\" encoding=\"UTF8\"?><TNL-V3><D><S" + many + "/></D></TNL-V3>",
         nullptr},
        {"many namespace declarations",
         "<TNL-V3><D><S" + ManyAttributes(50) + " xmlns:p=\"urn:p\" xmlns:q=\"urn:q\" xmlns=\"urn:d\"" + ManyAttributes(80, 50)
             + " p:a1=\"1\" q:a1=\"2\"><p:T xmlns=\"\"/></S></D></TNL-V3>",
         nullptr},
        {"windows code page", "<TNL-V3><D><S" + many + " w=\"caf\xE9\"/></D></TNL-V3>", "WINDOWS-1252"},
        {"declared encoding",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><TNL-V3><D><S" + many + " w=\"\xE9\"/></D></TNL-V3>", nullptr},
    };
    // Each text is read twice, by the config and by libxml2 alone, and both trees are written in
    // the same format. Any attribute lost, reordered or put into another namespace shows up as a
    // difference in the text.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        TXMLConfig config;
        ASSERT_NO_THROW(config.LoadFromXmlText(c.text));
        const QByteArray expected = LibraryTree(c.text, c.encoding);
        // Two empty results would compare as equal, so a text the library itself refuses must fail
        // here.
        ASSERT_FALSE(expected.isEmpty());
        EXPECT_EQ(config.XmlText().toStdString(), expected.toStdString());
    }
    TXMLConfig config;
    config.LoadFromXmlText(kCases[0].text);
    QStringList names;
    config.SubConfigs().Items(0)->ReadValueNames(QStringLiteral("S"), names);
    ASSERT_EQ(names.size(), 200);
    EXPECT_EQ(names.back(), QStringLiteral("a199"));
    // 199 leaves a remainder of 1 when divided by 3, so a199 is one of the values with references.
    // They must arrive decoded, as '&' and U+00E9.
    EXPECT_EQ(config.SubConfigs().Items(0)->ReadString(QStringLiteral("S"), QStringLiteral("a199"), {}),
              QStringLiteral("v199 & \u00E9 >"));

    // What the library refuses stays refused, the configuration keeping its last good document.
    const QByteArray kBad[] = {
        "<TNL-V3><D><S" + many + " a199=\"again\"/></D></TNL-V3>",
        "<TNL-V3><D><S" + many + " a0=\"again\"/></D></TNL-V3>",
        "<TNL-V3><D><S" + many + " a100=\"again\"/></D></TNL-V3>",
        "<TNL-V3><D><S a0=\"first\"" + many + "/></D></TNL-V3>",
        "<TNL-V3><D><S" + many + " b=\"unclosed/></D></TNL-V3>",
        "<TNL-V3><D><S" + many + " b/></D></TNL-V3>",
        "<TNL-V3><D><S" + many + " 1b=\"not a name\"/></D></TNL-V3>",
        "<TNL-V3><D><S" + many + " b\xC2\xA0=\"not a name\"/></D></TNL-V3>",
        "<TNL-V3><D><S" + many + " b=\"<\"/></D></TNL-V3>",
        "<TNL-V3><D><S" + many + "></D></TNL-V3>",
        // Not namespace-well-formed: libxml2 reports these and reads on; no value may come of them.
        "<TNL-V3><D><S" + many + " p:b=\"unbound\"/></D></TNL-V3>",
        "<TNL-V3 xmlns:a=\"urn:x\" xmlns:b=\"urn:x\"><D><S" + many + " a:k=\"1\" b:k=\"2\"/></D></TNL-V3>",
        "<TNL-V3><D><S" + many + " xmlns:=\"u\"/></D></TNL-V3>",
        "<TNL-V3><D><p:S" + many + "/></D></TNL-V3>",
        "<TNL-V3><D><S xmlns:p=\"\"" + many + "/></D></TNL-V3>",
        "<TNL-V3><D><S" + many + " a:b:c=\"two colons\"/></D></TNL-V3>",
    };
    // The duplicates repeat the first, a middle and the last attribute, or stand in front of them
    // all, so a check that looks at just part of a long tag would miss one. With a and b both
    // bound to urn:x, a:k and b:k are one name and count as a duplicate too.
    for (const QByteArray& text : kBad) {
        SCOPED_TRACE(text.right(40).toStdString());
        EXPECT_THROW(config.LoadFromXmlText(text), EXMLDocumentError);
        // All the texts go into the same config, which must still hold the first good case after
        // each of them.
        EXPECT_EQ(config.XmlText().toStdString(), LibraryTree(kCases[0].text, nullptr).toStdString());
    }
}

TEST(XMLConfig, ValuesWithMarkupAndLineBreaksRoundTrip)
{
    Doc d;
    // XML turns raw line breaks and tabs in an attribute into blanks on reading, so the writer has
    // to emit them as character references. The "&amp;" is plain text here and must come back as
    // five characters, not as '&'.
    const QString v = QStringLiteral("<a href=\"x\">&amp;</a>\r\nline 2\t\u00E9\u20AC");
    d.sub->WriteString(QStringLiteral("S"), QStringLiteral("V"), v);
    TXMLConfig c;
    c.LoadFromXmlText(d.config.XmlText());
    EXPECT_EQ(c.SubConfigs().Items(0)->ReadString(QStringLiteral("S"), QStringLiteral("V"), {}), v);
}

TEST(XMLConfig, NamesXmlCannotHoldAreRefused)
{
    Doc d;
    EXPECT_THROW(d.sub->WriteString(QStringLiteral("S"), QStringLiteral("two words"), QStringLiteral("x")),
                 EXMLDocumentError);
    EXPECT_THROW(d.sub->WriteString(QStringLiteral("1st"), QStringLiteral("A"), QStringLiteral("x")),
                 EXMLDocumentError);
    // The value name is checked before the section is created; otherwise the refused write would
    // leave an empty S behind.
    EXPECT_FALSE(d.sub->SectionExists(QStringLiteral("S")));
    // A prefix would put the value into a namespace that readers skip.
    EXPECT_THROW(d.sub->WriteString(QStringLiteral("S"), QStringLiteral("xml:space"), QStringLiteral("x")),
                 EXMLDocumentError);
    EXPECT_THROW(d.sub->WriteString(QStringLiteral("p:S"), QStringLiteral("A"), QStringLiteral("x")),
                 EXMLDocumentError);
    EXPECT_THROW(d.config.SubConfigs().AddSubConfig(QStringLiteral("a:b"), true), EXMLDocumentError);
    // A name of XML's later, wider naming rules, which the reader does not take, is never written either.
    EXPECT_THROW(d.sub->WriteString(QStringLiteral("S"), QStringLiteral("a\u203F"), QStringLiteral("x")),
                 EXMLDocumentError);
}

TEST(XMLConfig, NamespacedAttributesAreSkippedByEveryReader)
{
    TXMLConfig c;
    // S has two attributes with a prefix, and for each a plain one with the same local name. A
    // reader that compared local names alone would return the wrong value or list one twice.
    c.LoadFromXmlText("<TNL-V3 xmlns:p=\"urn:x\"><D><S xml:space=\"preserve\" a=\"1\" p:a=\"2\" space=\"3\"/>"
                      "<T xml:lang=\"en\"/></D></TNL-V3>");
    TXMLSubConfig* sub = c.SubConfigs().Items(0);
    QStringList values;
    sub->ReadStrings(QStringLiteral("S"), &values, QString());
    EXPECT_EQ(values, QStringList({"1", "3"}));
    // T exists but has no value outside a namespace, so the list is emptied. That differs from a
    // missing section, which leaves the list alone.
    sub->ReadStrings(QStringLiteral("T"), &values, QString());
    EXPECT_TRUE(values.isEmpty());
    QStringList names;
    sub->ReadValueNames(QStringLiteral("S"), names, QString());
    EXPECT_EQ(names, QStringList({"a", "space"}));
    EXPECT_EQ(sub->ReadString(QStringLiteral("S"), QStringLiteral("space"), {}), QStringLiteral("3"));
    // Rewriting the list by prefix leaves the namespaced attributes alone.
    const QStringList one = {QStringLiteral("x")};
    // The plain a starts with the prefix and is removed, and a0 with "x" is appended. That is why
    // "3", the value of space, now comes first.
    sub->WriteStrings(QStringLiteral("S"), &one, QStringLiteral("a"));
    sub->ReadStrings(QStringLiteral("S"), &values, QString());
    EXPECT_EQ(values, QStringList({"3", "x"}));
    EXPECT_TRUE(c.XmlText().contains("xml:space=\"preserve\""));
}

TEST(XMLConfig, ControlCharactersBecomeBlanksSoTheDocumentReadsBack)
{
    Doc d;
    QString body = QStringLiteral("page 1\fpage 2\r\n\tnext");
    body += QChar(0);
    body += QStringLiteral("after nul\x01\x1F");
    body += QChar(0xFFFF);
    body += QChar(0xD800);                // a lone surrogate
    body += QStringLiteral("\U0001F600"); // a pair stays
    d.sub->WriteString(QStringLiteral("Mail-BodyText"), QStringLiteral("Body0"), body);
    QString expected = body;
    // These are the positions of the form feed, the NUL, 0x01, 0x1F, U+FFFF and the lone
    // surrogate. Each becomes one blank, so the length and all other positions stay the same; tab,
    // line breaks and the surrogate pair are legal and stay.
    for (const int at : {6, 20, 30, 31, 32, 33})
        expected[at] = QLatin1Char(' ');
    ASSERT_EQ(expected.size(), body.size());

    QBuffer buf;
    buf.open(QIODevice::ReadWrite);
    d.config.SaveToStream(buf, true);
    buf.seek(0);
    TXMLConfig loaded;
    loaded.LoadFromStream(buf, true);
    EXPECT_EQ(loaded.SubConfigs().Items(0)->ReadString(QStringLiteral("Mail-BodyText"), QStringLiteral("Body0"), {}),
              expected);
    // The same text written again is no change.
    d.config.SetModified(false);
    // The comparison with the stored value has to use the cleaned text. With the raw text it would
    // find a difference each time and set Modified for nothing.
    d.sub->WriteString(QStringLiteral("Mail-BodyText"), QStringLiteral("Body0"), body);
    EXPECT_FALSE(d.config.Modified());
}

TEST(XMLConfig, ADocumentThatWouldNotReadBackIsNeverWritten)
{
    Doc d;
    d.sub->WriteString(QStringLiteral("S"), QStringLiteral("V"), QStringLiteral("kept"));
    // Something other than our writer put a form feed into the tree.
    auto* sub = static_cast<xmlNodePtr>(d.sub->FindNode(true));
    // The first child of the sub-configuration is S, the one section written. Setting the
    // attribute through libxml2 goes round the replacement of control characters in WriteString.
    xmlSetProp(sub->children, reinterpret_cast<const xmlChar*>("W"), reinterpret_cast<const xmlChar*>("a\fb"));
    QBuffer buf;
    buf.open(QIODevice::ReadWrite);
    EXPECT_THROW(d.config.SaveToStream(buf, false), EXMLDocumentError);
    // The check has to run before the first byte reaches the device. If it came during writing,
    // the target would be left with half a document.
    EXPECT_EQ(buf.size(), 0);
}

TEST(XMLConfig, ReadsWindows1252AndDeclaredEncodings)
{
    TXMLConfig c;
    // There is no declaration, and 0xE9 before a quote is not valid UTF-8, so the text is taken as
    // Windows-1252.
    c.LoadFromXmlText("<TNL-V3><D><S V=\"caf\xE9\"/></D></TNL-V3>");
    EXPECT_EQ(c.SubConfigs().Items(0)->ReadString(QStringLiteral("S"), QStringLiteral("V"), {}),
              QStringLiteral("caf\u00E9"));
    c.LoadFromXmlText("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><TNL-V3><D><S V=\"\xE9\"/></D></TNL-V3>");
    EXPECT_EQ(c.SubConfigs().Items(0)->ReadString(QStringLiteral("S"), QStringLiteral("V"), {}),
              QStringLiteral("\u00E9"));
    // The root's name is not checked.
    c.LoadFromXmlText("<Other><D/></Other>");
    EXPECT_EQ(c.SubConfigs().Count(), 1);
}

TEST(XMLConfig, EveryEncodingReadBeforeIsReadStill)
{
    // Writes the byte order mark and then two bytes for each UTF-16 unit. The euro sign, U+20AC,
    // becomes AC 20 in little-endian order and 20 AC in big-endian order.
    const auto utf16 = [](const QString& text, bool littleEndian) {
        QByteArray out = littleEndian ? "\xFF\xFE" : "\xFE\xFF";
        for (const QChar c : text) {
            const char hi = char(c.unicode() >> 8), lo = char(c.unicode() & 0xFF);
            out.append(littleEndian ? lo : hi).append(littleEndian ? hi : lo);
        }
        return out;
    };
    const QString doc = QStringLiteral("<TNL-V3><D><S V=\"caf\u00E9 \u20AC\"/></D></TNL-V3>");
    // The euro sign tells the code pages apart: it is 0x80 in Windows-1252 but 0xA4 in
    // ISO-8859-15. All the entries must give the same value.
    const struct {
        const char* name;
        QByteArray text;
    } kCases[] = {
        {"UTF-8", doc.toUtf8()},
        {"UTF-8 with its mark", "\xEF\xBB\xBF" + doc.toUtf8()},
        {"UTF-16LE", utf16(doc, true)},
        {"UTF-16BE", utf16(QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-16\"?>") + doc, false)},
        {"undeclared Windows-1252", "<TNL-V3><D><S V=\"caf\xE9 \x80\"/></D></TNL-V3>"},
        {"declared windows-1252",
         "<?xml version=\"1.0\" encoding=\"windows-1252\"?><TNL-V3><D><S V=\"caf\xE9 \x80\"/></D></TNL-V3>"},
        {"declared ISO-8859-15", "<?xml version='1.0' encoding='ISO-8859-15'?><TNL-V3><D><S V=\"caf\xE9 \xA4\"/></D></TNL-V3>"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        TXMLConfig config;
        ASSERT_NO_THROW(config.LoadFromXmlText(c.text));
        EXPECT_EQ(config.SubConfigs().Items(0)->ReadString(QStringLiteral("S"), QStringLiteral("V"), {}),
                  QStringLiteral("caf\u00E9 \u20AC"));
    }
    // An encoding nobody knows, or text that its declared encoding cannot hold, is refused.
    TXMLConfig config;
    EXPECT_THROW(config.LoadFromXmlText("<?xml version=\"1.0\" encoding=\"no-such\"?><TNL-V3/>"), EXMLDocumentError);
    // A declared encoding is binding: 0xE9 lies outside the 7 bits of US-ASCII, and there is no
    // falling back to Windows-1252 as for undeclared text.
    EXPECT_THROW(config.LoadFromXmlText("<?xml version=\"1.0\" encoding=\"US-ASCII\"?><TNL-V3 a=\"\xE9\"/>"),
                 EXMLDocumentError);
}

// The external subset is not read, so x stays unknown. Going on would give a value with the
// reference silently missing, hence the whole document is refused. In the third text the unknown
// %p; stands before the declaration of x, which then cannot be relied on either.
TEST(XMLConfig, EntitiesOnlyAnExternalSubsetCouldDeclareAreRefused)
{
    const QByteArray kBad[] = {
        "<!DOCTYPE TNL-V3 SYSTEM \"tnl.dtd\"><TNL-V3><D><S V=\"a&x;b\"/></D></TNL-V3>",
        "<!DOCTYPE TNL-V3 PUBLIC \"-//T//X\" \"tnl.dtd\"><TNL-V3><D><S>&x;</S></D></TNL-V3>",
        "<!DOCTYPE TNL-V3 [%p;<!ENTITY x \"y\">]><TNL-V3><D><S V=\"&x;\"/></D></TNL-V3>",
    };
    for (const QByteArray& text : kBad) {
        TXMLConfig config;
        EXPECT_THROW(config.LoadFromXmlText(text), EXMLDocumentError) << text.toStdString();
    }
    TXMLConfig config;
    // A document type with an external subset is fine as long as nothing depends on it. The
    // predefined entities and character references such as &#65; for 'A' need no declaration.
    config.LoadFromXmlText("<!DOCTYPE TNL-V3 SYSTEM \"tnl.dtd\"><TNL-V3><D><S V=\"&lt;&#65;&amp;\"/></D></TNL-V3>");
    EXPECT_EQ(config.SubConfigs().Items(0)->ReadString(QStringLiteral("S"), QStringLiteral("V"), {}),
              QStringLiteral("<A&"));
}

TEST(XMLConfig, RefusesBadTextAndEntities)
{
    TXMLConfig c;
    EXPECT_THROW(c.LoadFromXmlText("<TNL-V3><D></TNL-V3>"), EXMLDocumentError);
    EXPECT_THROW(c.LoadFromXmlText(""), EXMLDocumentError);
    // An external entity is never fetched and a document declaring entities is refused.
    EXPECT_THROW(c.LoadFromXmlText("<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
                                   "<TNL-V3><D><S V=\"&x;\"/></D></TNL-V3>"),
                 EXMLDocumentError);
    QByteArray laughs = "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\">";
    // Each entity from b to k holds the one before it four times. Starting with the ten characters
    // of a, &k; would grow to 10 * 4^10, over ten million characters, from a text of a few hundred
    // bytes.
    for (char c0 = 'b'; c0 <= 'k'; ++c0)
        laughs += QByteArray("<!ENTITY ") + c0 + " \"" + QByteArray("&") + char(c0 - 1) + ";" + QByteArray("&")
                  + char(c0 - 1) + ";" + QByteArray("&") + char(c0 - 1) + ";" + QByteArray("&") + char(c0 - 1) + ";\">";
    laughs += "]><TNL-V3><D><S V=\"&k;\"/></D></TNL-V3>";
    // No load has succeeded on this config, so the document that must survive is the empty root it
    // was created with.
    EXPECT_THROW(c.LoadFromXmlText(laughs), EXMLDocumentError);
    // The config still holds its last good document.
    EXPECT_EQ(Reloaded(c.XmlText()), c.XmlText());
}

TEST(XMLConfig, LoadFromFileAndMissingFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("s.xhd"));
    test::WriteWholeFile(path, "<TNL-V3><DISCOVERY><Common Threads=\"30\"/></DISCOVERY></TNL-V3>");
    TXMLConfig c;
    // This good load comes first so that the failing ones below have a document to leave alone.
    c.LoadFromFile(path);
    EXPECT_EQ(c.SubConfigs()
                  .Find(QStringLiteral("Discovery"))
                  ->ReadInteger(QStringLiteral("Common"), QStringLiteral("Threads"), 0),
              30);
    EXPECT_THROW(c.LoadFromFile(dir.filePath(QStringLiteral("none.xhd"))), EFileError);

    // Regular files only, without blocking on a FIFO or reading a device without end.
    const QString fifo = dir.filePath(QStringLiteral("fifo.xhd"));
    // Opening a FIFO for reading normally waits for a writer, and there is none here. A loader
    // that opened it plainly would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
    const QString zero = dir.filePath(QStringLiteral("zero.xhd"));
    // The link has the name of a config file, but what it points to is a device, so the check has
    // to look at the target.
    ASSERT_EQ(::symlink("/dev/zero", zero.toLocal8Bit().constData()), 0);
    for (const QString& bad : {fifo, zero}) {
        try {
            c.LoadFromFile(bad);
            ADD_FAILURE() << "loaded " << qPrintable(bad);
        } catch (const EFileError& e) {
            // %1 occurs twice, and the one call of arg fills in both.
            EXPECT_EQ(e.message(), QStringLiteral("Cannot open file \"%1\". \"%1\" is not a regular file.").arg(bad));
        }
    }
    EXPECT_EQ(c.SubConfigs().Count(), 1) << "a file that cannot be read leaves the document alone";
}

TEST(RawDeflate, PythonZlibReadsOursAndWeReadPythons)
{
    QTemporaryDir dir;
    Doc d;
    for (int i = 0; i < 50; ++i)
        d.sub->WriteString(QStringLiteral("S"), QStringLiteral("V%1").arg(i), QStringLiteral("value %1").arg(i));
    QBuffer buf;
    buf.open(QIODevice::WriteOnly);
    // true compresses with raw deflate, without the header and checksum of the zlib format. That
    // is why the script passes -15 as the window size, the negative sign meaning raw data.
    d.config.SaveToStream(buf, true);
    test::WriteWholeFile(dir.filePath(QStringLiteral("ours.bin")), buf.data());
    test::WriteWholeFile(dir.filePath(QStringLiteral("text.xml")), d.config.XmlText());
    // Python inflates our data and compares it with the plain text, then compresses the same text
    // for the way back. A failed assert ends it with a non-zero exit code, which the check after
    // the run reports with its error output.
    const QString script =
        QStringLiteral("import sys, zlib\n"
                       "d = sys.argv[1]\n"
                       "ours = open(d + '/ours.bin', 'rb').read()\n"
                       "text = open(d + '/text.xml', 'rb').read()\n"
                       "assert zlib.decompressobj(-15).decompress(ours) == text, 'inflate mismatch'\n"
                       "c = zlib.compressobj(9, zlib.DEFLATED, -15)\n"
                       "open(d + '/theirs.bin', 'wb').write(c.compress(text) + c.flush())\n");
    const auto r = test::RunProgram(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), script, dir.path()});
    ASSERT_EQ(r.exitCode, 0) << r.err.constData();
    QFile theirs(dir.filePath(QStringLiteral("theirs.bin")));
    ASSERT_TRUE(theirs.open(QIODevice::ReadOnly));
    TXMLConfig c;
    c.LoadFromStream(theirs, true);
    // Both configs are compared by their written text, so Python's compressed bytes may differ
    // from ours as long as they inflate to the same document.
    EXPECT_EQ(c.XmlText(), d.config.XmlText());
}

TEST(RawDeflate, BombAndBrokenDataRefused)
{
    const QByteArray bomb = RawDeflate(QByteArray(kMaxXmlConfigBytes + 1, ' '));
    // The data is one byte over the limit once inflated but small as stored, so the limit has to
    // be applied to the output while inflating; the size of the input gives no hint.
    EXPECT_LT(bomb.size(), 100 * 1024);
    QBuffer buf;
    buf.setData(bomb);
    buf.open(QIODevice::ReadOnly);
    TXMLConfig c;
    // The exception type shows that inflating stopped it. Blanks alone would also be refused as
    // XML, but with EXMLDocumentError.
    EXPECT_THROW(c.LoadFromStream(buf, true), EZDecompressionError);
    EXPECT_EQ(RawInflate(RawDeflate("abc"), 3), QByteArray("abc")); // at the limit
    // The limit itself is allowed: three bytes pass with a limit of 3, the fourth is refused and
    // not cut off.
    EXPECT_THROW(RawInflate(RawDeflate("abcd"), 3), EZDecompressionError);
    // The low three bits of 0xFF announce a last block of the reserved type 3, so the very first
    // block is invalid.
    EXPECT_THROW(RawInflate("\xFF\xFF\xFF garbage"), EZDecompressionError);
    const QByteArray whole = RawDeflate(QByteArray(1000, 'x') + "tail");
    // Raw deflate has no checksum at its end, so the cut is noticed only because the input runs
    // out before the final block is complete.
    EXPECT_THROW(RawInflate(whole.left(whole.size() - 2)), EZDecompressionError); // truncated
    // Even no data deflates to a complete stream, so the result is empty and not an error.
    EXPECT_EQ(RawInflate(RawDeflate(QByteArray())), QByteArray());
}
