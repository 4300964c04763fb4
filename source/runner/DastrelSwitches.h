// Dastrel's command line: switch reading and the kind of script.
#pragma once

#include <QString>
#include <QStringList>

namespace tarnel::dastrel {

// The parameters as the original ParamStr(1..ParamCount) gave them: the program name left out.
using Parameters = QStringList;

// The value after the first "-<name>" among the parameters (name compared ignoring ASCII case);
// the last parameter is never a switch. Empty when absent.
QString ReadSwitchValue(const Parameters& params, const QString& name);

// "-windowsauth", "/windowsauth" or "\windowsauth" anywhere among the parameters.
bool HasWindowsAuthSwitch(const Parameters& params);

enum class TScriptKind : unsigned char {
    Unknown = 0,
    Backup = 1,
    HostDiscovery = 2,
    QueryCollection = 3,
    SQLScript = 4
};

TScriptKind ScriptKindOf(const QString& extension);
bool KindNeedsConnection(TScriptKind kind);

// The 13-line usage text, lines joined by LF, without the final line end.
QString UsageText();

} // namespace tarnel::dastrel
