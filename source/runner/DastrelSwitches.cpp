/*
 * Looks switches up by scanning the flat parameter list anew on each call; nothing is parsed
 * ahead, so an unknown switch is simply never matched. Switch names and script extensions pass
 * through the same ASCII upper-casing, which makes their comparison independent of case and
 * locale. The extension gives the script kind, and the kind tells whether a connection is needed.
 */
#include "DastrelSwitches.h"

namespace tarnel::dastrel {

namespace {

// ASCII-only upper case, as the original comparison did it.
QString AsciiUpper(const QString& text)
{
    QString result = text;
    for (QChar& c : result) {
        if (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
            c = QChar(c.unicode() - 'a' + 'A');
    }
    return result;
}

} // namespace

QString ReadSwitchValue(const Parameters& params, const QString& name)
{
    const QString wanted = AsciiUpper(name);
    // Values are tested as names too: in "-server -port 3051" the server reads as "-port" and the
    // port still as "3051".
    for (qsizetype i = 0; i + 1 < params.size(); ++i) {
        const QString& p = params[i];
        if (!p.isEmpty() && p[0] == QLatin1Char('-') && AsciiUpper(p.mid(1)) == wanted)
            return params[i + 1];
    }
    return {};
}

bool HasWindowsAuthSwitch(const Parameters& params)
{
    for (const QString& p : params) {
        // Takes no value, so unlike the valued switches it also counts as the last parameter.
        if (!p.isEmpty() && (p[0] == QLatin1Char('-') || p[0] == QLatin1Char('/') || p[0] == QLatin1Char('\\'))
            && AsciiUpper(p.mid(1)) == QLatin1String("WINDOWSAUTH"))
            return true;
    }
    return false;
}

TScriptKind ScriptKindOf(const QString& extension)
{
    // The dot is part of the match: ".sql" is a SQL script, "sql" is Unknown.
    const QString ext = AsciiUpper(extension);
    if (ext == QLatin1String(".EBS"))
        return TScriptKind::Backup;
    if (ext == QLatin1String(".XHD"))
        return TScriptKind::HostDiscovery;
    if (ext == QLatin1String(".EQC"))
        return TScriptKind::QueryCollection;
    if (ext == QLatin1String(".SQL"))
        return TScriptKind::SQLScript;
    return TScriptKind::Unknown;
}

bool KindNeedsConnection(TScriptKind kind)
{
    // A backup script names its own server and credentials, so it is left out.
    return kind == TScriptKind::HostDiscovery || kind == TScriptKind::QueryCollection || kind == TScriptKind::SQLScript;
}

QString UsageText()
{
    static const char* const kLines[] = {
        "Dastrel ",
        "  -script \"TNL Script File Path\"",
        "  [-server \"Database ServerName\"]",
        "  [-username Server Username\"]",
        "  [-password || -encpwd \"Server Password\"]",
        "  [-database \"Database File Path\"]",
        "  [-objectfile \"Object File Path\"]",
        "  [-objectfileid \"Object File ID\"]",
        "  [-logfile \"Log File Name\"]",
        "  [-port \"Database Server TCP Port\"]",
        "  [-report || -export \"Export/Report name\"]",
        "  [-reportformat \"pdf\" || \"html\"]",
        "  [-reportfilename \"Report filename\"]",
    };
    QStringList lines;
    for (const char* line : kLines)
        lines << QString::fromLatin1(line);
    return lines.join(QLatin1Char('\n'));
}

} // namespace tarnel::dastrel
