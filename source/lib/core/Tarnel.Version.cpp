/*
 * Packs the build's four version numbers into two 32-bit words, 16 bits each, and turns such a
 * pair into text. A file counts as part of this build by its folder alone.
 */
#include "Tarnel.Version.h"

#include "Tarnel.Files.h"

#include "TarnelBuildVersion.h"

#include <QDir>
#include <QFileInfo>

namespace tarnel {

TFileVersionInfo BuildVersionInfo()
{
    TFileVersionInfo info;
    // Version 3.1 gives 0x00030001; a minor number above 65535 would spill into the major half.
    info.FileVersionMS = (uint32_t{TARNEL_VERSION_MAJOR} << 16) | uint32_t{TARNEL_VERSION_MINOR};
    info.FileVersionLS = (uint32_t{TARNEL_VERSION_RELEASE} << 16) | uint32_t{TARNEL_VERSION_BUILD};
    return info;
}

QString FileVersionInfoToText(const std::optional<TFileVersionInfo>& info)
{
    if (!info)
        return QStringLiteral("Unknown");
    return QStringLiteral("%1.%2.%3 (Build %4)")
        .arg(info->FileVersionMS >> 16)
        .arg(info->FileVersionMS & 0xFFFF)
        .arg(info->FileVersionLS >> 16)
        .arg(info->FileVersionLS & 0xFFFF);
}

QString GetFileVersionText(const QString& fileName)
{
    const QFileInfo file(fileName);
    if (!file.isFile())
        return FileVersionInfoToText(std::nullopt);
    // Canonical paths resolve links and dots, so two spellings of one folder compare equal.
    const bool ours = QDir(file.absolutePath()).canonicalPath() == QDir(GetExeFolder()).canonicalPath();
    return FileVersionInfoToText(ours ? std::optional(BuildVersionInfo()) : std::nullopt);
}

}  // namespace tarnel
