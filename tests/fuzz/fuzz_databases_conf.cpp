// databases.conf: an alias edited in a file as read leaves every other line's bytes as they were, in their
// order (lines that hold an "=" without being an alias may go), and the file read again lists the same
// aliases with the edited path. The files it includes are read within their bounds, the input itself among
// them (a cycle), directly and through wildcards.
#include "FuzzSupport.h"
#include "Tarnel.Database.AliasIncludes.h"
#include "Tarnel.Database.Aliases.h"
#include "Tarnel.Encoding.h"
#include "Tarnel.Exceptions.h"

#include <QDir>
#include <algorithm>

using tarnel::TDatabaseAlias;
using tarnel::TDatabasesConf;
using tarnel::TIncludedAliases;

namespace {

const QString kEditedPath = QStringLiteral("/fuzz/edited.fdb");

QStringList Names(const TDatabasesConf& conf)
{
    QStringList names;
    for (const TDatabaseAlias& alias : conf.Aliases())
        names << alias.Name;
    return names;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input = tarnel::fuzz::Bytes(data, size);
    const QString path = tarnel::fuzz::Scratch().file(QStringLiteral("databases.conf"));
    tarnel::fuzz::WriteScratchFile(path, input);

    TDatabasesConf conf(path);
    conf.Load();

    // Includes stay among the scratch files: an absolute path, "..", or a server folder would read this machine.
    const QStringList includes = conf.Includes();
    const bool local = std::none_of(includes.begin(), includes.end(), [](const QString& include) {
        return include.startsWith(QLatin1Char('/')) || include.contains(QLatin1String("..")) || include.contains(QLatin1Char('$'));
    });
    if (local) {
        static const bool made = QDir().mkpath(tarnel::fuzz::Scratch().file(QStringLiteral("inc.d")));
        FUZZ_CHECK(made, "inc.d");
        tarnel::fuzz::WriteScratchFile(tarnel::fuzz::Scratch().file(QStringLiteral("inc.d/self.conf")), input);
        const TIncludedAliases found = tarnel::ReadIncludedAliases(conf);
        for (const auto& alias : found.Aliases) {
            FUZZ_CHECK(!alias.Name.isEmpty() && !alias.Path.isEmpty() && !alias.File.isEmpty(),
                       tarnel::fuzz::Show(alias.Name + QLatin1Char('@') + alias.File));
            FUZZ_CHECK(alias.File.startsWith(tarnel::fuzz::Scratch().file(QString())), tarnel::fuzz::Show(alias.File));
        }
        // The input and its copy are each read once at most, however often they are named.
        FUZZ_CHECK(found.Aliases.size() <= conf.Aliases().size() * 2 + 1, std::to_string(found.Aliases.size()));
    }
    const QList<TDatabaseAlias> aliases = conf.Aliases();
    for (const TDatabaseAlias& alias : aliases) {
        FUZZ_CHECK(!alias.Name.isEmpty() && !alias.Path.isEmpty(), tarnel::fuzz::Show(alias.Name));
        FUZZ_CHECK(!alias.Name.contains(QLatin1Char('#')) && !alias.Path.contains(QLatin1Char('#')),
                   tarnel::fuzz::Show(alias.Name + QLatin1Char('=') + alias.Path));
    }
    if (aliases.isEmpty())
        return 0;
    const QStringList names = Names(conf);
    try {
        conf.EditAlias(aliases.first().Name, kEditedPath);
    } catch (const tarnel::ETarnelError& e) {
        // A name or comment the file's encoding cannot hold again is refused, never written in another one.
        FUZZ_CHECK(tarnel::fuzz::ReadScratchFile(path) == input, tarnel::fuzz::Show(e.message()));
        return 0;
    }

    // Every line written but the edited one is a line read, in the same order (a last line that goes leaves
    // the one before it with the line end it had); the edited one holds the new path.
    const auto lines = [](const QByteArray& bytes) {
        QList<QByteArray> split = bytes.split('\n');
        if (!split.isEmpty() && split.last().isEmpty())
            split.removeLast();
        return split;
    };
    // Dropping or rewriting the only bytes that are not UTF-8 changes what the rest reads as; the lines'
    // bytes stay, but names can no longer be compared.
    const QByteArray written = tarnel::fuzz::ReadScratchFile(path);
    if (tarnel::IsValidUtf8(input) != tarnel::IsValidUtf8(written))
        return 0;
    TDatabasesConf again(path);
    again.Load();
    FUZZ_CHECK(!again.Aliases().isEmpty(), "no alias read back");
    QList<QByteArray> before = lines(input);
    QList<QByteArray> after = lines(written);
    const int editedAfter = again.Aliases().first().Line;
    FUZZ_CHECK(after.value(editedAfter).contains(kEditedPath.toUtf8()), after.value(editedAfter).toStdString());
    before.removeAt(aliases.first().Line);
    after.removeAt(editedAfter);
    qsizetype next = 0;
    for (const QByteArray& line : after) {
        while (next < before.size() && before[next] != line)
            ++next;
        FUZZ_CHECK(next < before.size(), line.toStdString());
        ++next;
    }

    // Read again, the same aliases.
    const QStringList namesAgain = Names(again);
    FUZZ_CHECK(namesAgain == names, tarnel::fuzz::Show(namesAgain.join(QLatin1Char(' '))));
    FUZZ_CHECK(again.Aliases().first().Path == kEditedPath, tarnel::fuzz::Show(again.Aliases().first().Path));
    return 0;
}
