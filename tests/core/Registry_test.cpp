/*
 * Exercises the registry helpers against a registry kept as REGEDIT4 text in a temporary file. The
 * fixture points the current user's store at that file and sets the program's root key, and the
 * helpers then resolve their key names below this root. Tests write through the helpers and read
 * back either through them or from the raw text, which also pins the file format. Where a test
 * needs content or a path the helpers do not offer, it writes the file itself or calls the store
 * directly. The root and the store paths are shared by the whole process, so a test that changes
 * the root relies on the fixture to put it back.
 */
#include "Tarnel.Registry.h"

#include "Registry/RegistryStore.h"
#include "Tarnel.Exceptions.h"
#include "Tarnel.Keys.h"
#include "Tarnel.Strings.Encryption.h"
#include "TestSupport.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace tarnel;
using platform::RegistryStore;

namespace {

// Gives each test an empty registry of its own: the directory is created with the fixture object
// and removed with it, after TearDown has run.
class RegistryHelpers : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here keeps the test body from running, so no test goes on with a store
        // path in a directory that could not be made.
        ASSERT_TRUE(m_dir.isValid());
        RegistryStore::SetCurrentUserPath(m_dir.filePath(QStringLiteral("registry.reg")));
        SetRegistryRoot(QStringLiteral("\\Software\\Tarnel\\V3\\"));
    }
    // The root outlives the fixture, and some tests leave it on another key; without this reset,
    // code running later in the process would read and write there.
    void TearDown() override { SetRegistryRoot(QStringLiteral("\\Software\\Tarnel\\V3\\")); }

    // Reads the file from disk and not through the store, so it sees only what a write has already
    // put there.
    QByteArray fileText() { return test::ReadWholeFile(m_dir.filePath(QStringLiteral("registry.reg"))); }

    QTemporaryDir m_dir;
};

using test::ErrorOf;

} // namespace

TEST_F(RegistryHelpers, ValueKindsRoundTripAndMissingOnesGiveTheDefault)
{
    RegWriteString(QStringLiteral("Quennet"), QStringLiteral("Server"), QStringLiteral("db.example"));
    // A negative number shows that the sign survives storage as an unsigned dword: 2^32 - 3050 is
    // 0xfffff416, the text expected in the file below.
    RegWriteInteger(QStringLiteral("Quennet"), QStringLiteral("Port"), -3050);
    RegWriteBool(QStringLiteral("Quennet"), QStringLiteral("On"), true);
    const uint8_t state = 2;
    RegWriteBinary(QStringLiteral("Quennet\\Position"), QStringLiteral("RCWindowState"), &state, 1);

    // Key and value names are written in one letter case and looked up in another, so this holds
    // only while lookups ignore case.
    EXPECT_EQ(RegReadString(QStringLiteral("quennet"), QStringLiteral("SERVER"), {}), QStringLiteral("db.example"));
    EXPECT_EQ(RegReadInteger(QStringLiteral("Quennet"), QStringLiteral("Port"), 0), -3050);
    EXPECT_TRUE(RegReadBool(QStringLiteral("Quennet"), QStringLiteral("On"), false));
    // The 9 differs from the stored 2, so the check on it proves that the read filled the buffer.
    uint8_t got = 9;
    EXPECT_TRUE(RegReadBinary(QStringLiteral("Quennet\\Position"), QStringLiteral("RCWindowState"), &got, 1));
    EXPECT_EQ(got, 2);

    EXPECT_EQ(RegReadString(QStringLiteral("Quennet"), QStringLiteral("None"), QStringLiteral("d")),
              QStringLiteral("d"));
    EXPECT_EQ(RegReadString(QStringLiteral("NoKey"), QStringLiteral("None"), QStringLiteral("d")), QStringLiteral("d"));
    EXPECT_EQ(RegReadInteger(QStringLiteral("NoKey"), QStringLiteral("None"), 7), 7);
    EXPECT_TRUE(RegReadBool(QStringLiteral("NoKey"), QStringLiteral("None"), true));
    // Set back to 9 to show that neither failing read, one for a missing key and one for a missing
    // value, touches the caller's buffer.
    got = 9;
    EXPECT_FALSE(RegReadBinary(QStringLiteral("NoKey"), QStringLiteral("RCWindowState"), &got, 1));
    EXPECT_FALSE(RegReadBinary(QStringLiteral("Quennet\\Position"), QStringLiteral("Other"), &got, 1));
    EXPECT_EQ(got, 9);

    EXPECT_TRUE(RegValueExists(QStringLiteral("Quennet"), QStringLiteral("port")));
    EXPECT_FALSE(RegValueExists(QStringLiteral("Quennet"), QStringLiteral("Nope")));
    EXPECT_TRUE(RegKeyExists(QStringLiteral("QUENNET\\position")));
    EXPECT_FALSE(RegKeyExists(QStringLiteral("Quennet\\Size")));

    // The file is the REGEDIT4 text with the types the helpers chose.
    const QByteArray text = fileText();
    EXPECT_TRUE(text.startsWith("REGEDIT4\n")) << text.constData();
    // This one string pins the order of the values as well as their types: they stand in the order
    // they were written, and the bool is a dword of 1.
    EXPECT_TRUE(text.contains("[HKEY_CURRENT_USER\\Software\\Tarnel\\V3\\Quennet]\n\"Server\"=\"db.example\"\n"
                              "\"Port\"=dword:fffff416\n\"On\"=dword:00000001\n"))
        << text.constData();
    // A subkey gets a section of its own with its full path, and a single byte is written as two
    // hex digits.
    EXPECT_TRUE(
        text.contains("[HKEY_CURRENT_USER\\Software\\Tarnel\\V3\\Quennet\\Position]\n\"RCWindowState\"=hex:02\n"));
}

TEST_F(RegistryHelpers, WrongKindRaisesThePlatformError)
{
    // The text would parse as a number, so the errors below show that a read goes by the stored
    // type and converts nothing.
    RegWriteString(QStringLiteral("K"), QStringLiteral("S"), QStringLiteral("12"));
    RegWriteInteger(QStringLiteral("K"), QStringLiteral("I"), 12);
    const uint8_t block[4] = {1, 2, 3, 4};
    RegWriteBinary(QStringLiteral("K"), QStringLiteral("B"), block, 4);
    EXPECT_EQ(ErrorOf([] { RegReadInteger(QStringLiteral("K"), QStringLiteral("S"), 0); }),
              QStringLiteral("Invalid data type for 'S'"));
    EXPECT_EQ(ErrorOf([] { RegReadBool(QStringLiteral("K"), QStringLiteral("S"), false); }),
              QStringLiteral("Invalid data type for 'S'"));
    EXPECT_EQ(ErrorOf([] { RegReadString(QStringLiteral("K"), QStringLiteral("I"), {}); }),
              QStringLiteral("Invalid data type for 'I'"));
    uint8_t small[2] = {0, 0};
    // The type is right here but the four stored bytes do not fit into two. This gives the same
    // error as a wrong type, not a shortened copy.
    EXPECT_EQ(ErrorOf([&] { RegReadBinary(QStringLiteral("K"), QStringLiteral("B"), small, 2); }),
              QStringLiteral("Invalid data type for 'B'"));
    EXPECT_EQ(ErrorOf([&] { RegReadBinary(QStringLiteral("K"), QStringLiteral("I"), small, 2); }),
              QStringLiteral("Invalid data type for 'I'"));
    EXPECT_THROW(RegReadEncryptedString(QStringLiteral("K"), QStringLiteral("I"), QStringLiteral("key"), {}),
                 ERegistryException);
    // A larger buffer takes the stored bytes and keeps the rest.
    uint8_t big[6] = {9, 9, 9, 9, 9, 9};
    // Four bytes are stored and six are offered: the result is 1, 2, 3, 4 and then the two 9s that
    // were there before.
    EXPECT_TRUE(RegReadBinary(QStringLiteral("K"), QStringLiteral("B"), big, 6));
    EXPECT_EQ(QByteArray(reinterpret_cast<char*>(big), 6), QByteArray("\x01\x02\x03\x04\x09\x09"));
}

TEST_F(RegistryHelpers, EncryptedStrings)
{
    const QString key = QStringLiteral("kDzUNxB.vd93IWb5BB+UhKFi..FJR*Pd.44k");
    RegWriteEncryptedString(QStringLiteral("Common\\Login"), QStringLiteral("CheckSum"), QStringLiteral("masterkey"),
                            key);
    const QString stored = RegReadString(QStringLiteral("Common\\Login"), QStringLiteral("CheckSum"), {});
    // Comparing with a second encryption works only because the same text and key give the same
    // result each time.
    EXPECT_EQ(stored, EncryptString(QStringLiteral("masterkey"), key));
    EXPECT_FALSE(fileText().contains("masterkey"));
    EXPECT_EQ(
        RegReadEncryptedString(QStringLiteral("Common\\Login"), QStringLiteral("CheckSum"), key, QStringLiteral("d")),
        QStringLiteral("masterkey"));
    RegWriteEncryptedString(QStringLiteral("Common\\Login"), QStringLiteral("CheckSum"), QString(), key);
    // The default differs from the expected result, so this tells a stored empty string from an
    // absent value.
    EXPECT_EQ(RegReadString(QStringLiteral("Common\\Login"), QStringLiteral("CheckSum"), QStringLiteral("x")),
              QString());
    EXPECT_EQ(
        RegReadEncryptedString(QStringLiteral("Common\\Login"), QStringLiteral("CheckSum"), key, QStringLiteral("d")),
        QString());
    // A missing value gives the default as it stands, not decrypted.
    EXPECT_EQ(RegReadEncryptedString(QStringLiteral("Common\\Login"), QStringLiteral("Missing"), key,
                                     QStringLiteral("796D3232ADE7B262")),
              QStringLiteral("796D3232ADE7B262"));
}

TEST_F(RegistryHelpers, StringListsAndKeyNames)
{
    // Count sets the length of the list, and the entries are values named by their index from 0.
    // Index 1 is left out on purpose: the gap must read as an empty string and not shift "c.mib"
    // forward.
    RegWriteInteger(QStringLiteral("Plugins\\List"), QStringLiteral("Count"), 3);
    RegWriteString(QStringLiteral("Plugins\\List"), QStringLiteral("0"), QStringLiteral("a.mib"));
    RegWriteString(QStringLiteral("Plugins\\List"), QStringLiteral("2"), QStringLiteral("c.mib"));
    // The old entry shows that the list is replaced and not appended to.
    QStringList list = {QStringLiteral("stale")};
    RegReadStringList(QStringLiteral("Plugins\\List"), list);
    EXPECT_EQ(list, QStringList({"a.mib", "", "c.mib"}));
    // A missing key empties the list too, so the entries of the previous read do not linger.
    RegReadStringList(QStringLiteral("Plugins\\None"), list);
    EXPECT_TRUE(list.isEmpty());

    // Written out of order and in mixed case to pin the sorting. By character code "Gamma" would
    // come before "beta"; the expected order ignores case.
    for (const char* name : {"zeta", "Alpha", "beta", "Gamma"})
        RegWriteString(QStringLiteral("SNMPCommunities\\") + QLatin1String(name), QStringLiteral("Name"),
                       QLatin1String(name));
    QStringList names = {QStringLiteral("stale")};
    EXPECT_TRUE(RegGetKeyNames(QStringLiteral("SNMPCommunities\\"), names));
    EXPECT_EQ(names, QStringList({"Alpha", "beta", "Gamma", "zeta"}));
    // Names keep the case they were first written with.
    RegWriteString(QStringLiteral("SNMPCommunities\\ALPHA"), QStringLiteral("X"), QStringLiteral("1"));
    // The key is found in lower case and without the closing backslash used when it was first
    // listed.
    EXPECT_TRUE(RegGetKeyNames(QStringLiteral("snmpcommunities"), names));
    EXPECT_EQ(names.first(), QStringLiteral("Alpha"));
    // The result tells a missing key from one without subkeys; the list is emptied all the same.
    EXPECT_FALSE(RegGetKeyNames(QStringLiteral("Nothing"), names));
    EXPECT_TRUE(names.isEmpty());

    // Deleting takes the subkeys along, reports false once there is nothing left to delete, and
    // leaves other keys alone.
    EXPECT_TRUE(RegDeleteKey(QStringLiteral("SNMPCommunities\\")));
    EXPECT_FALSE(RegKeyExists(QStringLiteral("SNMPCommunities")));
    EXPECT_FALSE(RegKeyExists(QStringLiteral("SNMPCommunities\\beta")));
    EXPECT_FALSE(RegDeleteKey(QStringLiteral("SNMPCommunities\\")));
    EXPECT_TRUE(RegKeyExists(QStringLiteral("Plugins\\List")));
}

TEST_F(RegistryHelpers, RootMovesEveryLaterReadAndWrite)
{
    RegWriteString(QStringLiteral("Common"), QStringLiteral("Where"), QStringLiteral("V3"));
    // Given without the closing backslash; the setter adds it, so a key name can be appended to
    // the root directly.
    SetRegistryRoot(QStringLiteral("\\Software\\Tarnel\\Selvaran"));
    EXPECT_EQ(RegistryRoot(), QStringLiteral("\\Software\\Tarnel\\Selvaran\\"));
    // The value under the first root must not show through: there is no falling back from one root
    // to another.
    EXPECT_EQ(RegReadString(QStringLiteral("Common"), QStringLiteral("Where"), QStringLiteral("none")),
              QStringLiteral("none"));
    RegWriteString(QStringLiteral("Common"), QStringLiteral("Where"), QStringLiteral("Selvaran"));
    SetRegistryRoot(QStringLiteral("\\Software\\Tarnel\\V3\\"));
    // Still "V3", so the write under the other root went to a separate key and did not overwrite
    // this one.
    EXPECT_EQ(RegReadString(QStringLiteral("Common"), QStringLiteral("Where"), {}), QStringLiteral("V3"));
    EXPECT_TRUE(fileText().contains("[HKEY_CURRENT_USER\\Software\\Tarnel\\Selvaran\\Common]"));
}

TEST_F(RegistryHelpers, MachineRootIsReadOnly)
{
    const QString machine = m_dir.filePath(QStringLiteral("machine.reg"));
    // The file is written by hand because the store refuses writes to the machine root. It uses
    // CRLF line ends, and the value closes with an escaped backslash that must be read as a single
    // one.
    test::WriteWholeFile(
        machine, "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Firebird Project\\Firebird Server\\Instances]\r\n"
                 "\"DefaultInstance\"=\"/usr/lib/firebird/3.0\\\\\"\r\n");
    RegistryStore::SetLocalMachinePath(machine);
    // The path starts at the top of the machine root, so the program's own root is not put in
    // front of it.
    EXPECT_EQ(RegReadMachineString(QStringLiteral("\\Software\\Firebird Project\\Firebird Server\\Instances"),
                                   QStringLiteral("DefaultInstance"), {}),
              QStringLiteral("/usr/lib/firebird/3.0\\"));
    EXPECT_EQ(RegReadMachineString(QStringLiteral("\\Software\\Borland"), QStringLiteral("RootDirectory"),
                                   QStringLiteral("d")),
              QStringLiteral("d"));
    // The value is a well-formed string, so the write below fails because of the root it goes to
    // and not because of what is written.
    platform::RegValue v;
    v.type = platform::RegValueType::String;
    v.text = QStringLiteral("x");
    EXPECT_THROW(RegistryStore::LocalMachine().writeValue(QStringLiteral("\\Software"), QStringLiteral("A"), v),
                 ERegistryException);
    EXPECT_THROW(RegistryStore::LocalMachine().deleteKey(QStringLiteral("\\Software")), ERegistryException);
}

// Each setting is taken through three states: absent, set and emptied. The first and last give the
// built-in text, the middle one the stored text. Every call has to look at the registry again,
// since the same function must give different answers within one run.
TEST_F(RegistryHelpers, KeySettingsDefaultToTheBuiltInTexts)
{
    // Pairs each setting with its built-in text and the value name it is read from. The lengths
    // catch an accidental edit of a built-in text, which a comparison of the two functions alone
    // would miss.
    const struct {
        QString (*setting)();
        QString (*builtIn)();
        const char* valueName;
        int length;
    } kKeys[] = {
        {CommandLineKey, DefaultCommandLineKey, "CommandLine", 35},
        {MailSettingsKey, DefaultMailSettingsKey, "MailSettings", 34},
        {LoginKey, DefaultLoginKey, "Login", 36},
        {SNMPSettingsKey, DefaultSNMPSettingsKey, "SNMPSettings", 38},
        {MaintenanceSMTPKey, DefaultMaintenanceSMTPKey, "MaintenanceSMTP", 46},
        {BackupScriptPassPhrase, DefaultBackupScriptPassPhrase, "BackupScript", 39},
    };
    platform::RegValue v;
    v.type = platform::RegValueType::String;
    for (const auto& k : kKeys) {
        EXPECT_EQ(k.builtIn().size(), k.length) << k.valueName;
        EXPECT_EQ(k.setting(), k.builtIn()) << k.valueName;
        v.text = QStringLiteral("installation key for ") + QLatin1String(k.valueName);
        // Goes to the store directly because RegWriteString would put the program's root in front
        // of the key.
        RegistryStore::CurrentUser().writeValue(QString::fromLatin1(kKeySettingsKey), QLatin1String(k.valueName), v);
        EXPECT_EQ(k.setting(), v.text);
        v.text.clear(); // empty: the built-in key again
        RegistryStore::CurrentUser().writeValue(QString::fromLatin1(kKeySettingsKey), QLatin1String(k.valueName), v);
        EXPECT_EQ(k.setting(), k.builtIn()) << k.valueName;
    }
    // The length would stay the same if one of these characters were replaced by another, so they
    // are counted as well.
    EXPECT_EQ(DefaultBackupScriptPassPhrase().count(QChar(0xA4)), 3);
    // The settings do not move with the program's registry root.
    SetRegistryRoot(QStringLiteral("\\Software\\Tarnel\\Selvaran\\"));
    v.text = QStringLiteral("shared");
    RegistryStore::CurrentUser().writeValue(QString::fromLatin1(kKeySettingsKey), QStringLiteral("Login"), v);
    EXPECT_EQ(LoginKey(), QStringLiteral("shared"));
}

// A setting that is there but cannot be read must raise. Quietly using the built-in key would hide
// that the installation's own key is not in effect.
TEST_F(RegistryHelpers, AKeySettingThatIsPresentButUnreadableRaisesNamingIt)
{
    // The first two lines are malformed: digits that are not hex, and a bad byte in a list. The
    // third is well formed but binary. The second also writes the name in lower case with spaces
    // around the equals sign, yet the error must give it as "CommandLine".
    const struct {
        const char* line;
        const char* why;
    } kCases[] = {
        {"\"CommandLine\"=dword:xyz", "its line is not a valid value"},
        {"\"commandline\" = hex(1):4a,zz", "its line is not a valid value"},
        {"\"CommandLine\"=hex:41,42", "it is not a string value"},
    };
    for (const auto& c : kCases) {
        // The file is replaced behind the store's back on each pass, so the expected reason
        // changes only if the store notices the new content.
        test::WriteWholeFile(m_dir.filePath(QStringLiteral("registry.reg")),
                             QByteArray("REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Tarnel\\Keys]\r\n") + c.line
                                 + "\r\n\"Login\"=\"readable\"\r\n");
        EXPECT_EQ(ErrorOf([] { CommandLineKey(); }),
                  QStringLiteral("The key setting \"CommandLine\" in \\Software\\Tarnel\\Keys of %1 cannot be read: %2")
                      .arg(m_dir.filePath(QStringLiteral("registry.reg")), QLatin1String(c.why)))
            << c.line;
        // The bad line spoils only its own setting; the one after it in the same key is still
        // read.
        EXPECT_EQ(LoginKey(), QStringLiteral("readable"));
        EXPECT_EQ(MailSettingsKey(), DefaultMailSettingsKey()) << "an absent setting is still the built-in key";
    }
}
