/*
 * Looks up each product text by name in the user's settings store and hands back the built-in
 * wording when that fails.
 */
#include "Tarnel.Strings.Application.h"

#include "Tarnel.Exceptions.h"
#include "Tarnel.Registry.h"

namespace tarnel {

namespace {

// Nothing is cached, so each call reads the store again. Only ERegistryException is absorbed;
// other exceptions reach the caller. Both arguments are decoded as Latin-1.
QString UserString(const char* name, const char* defaultValue)
{
    const QString fallback = QString::fromLatin1(defaultValue);
    try {
        return RegReadString(QStringLiteral("UserStrings"), QString::fromLatin1(name), fallback);
    } catch (const ERegistryException&) {
        // A store that cannot be read still leaves the program its name.
        return fallback;
    }
}

} // namespace

QString GetAppName()
{
    return UserString("AppName", "Tarnel V3");
}

QString GetCompanyInfo()
{
    return UserString("CompanyInfo", "Copyright (c) Tarnel Software. All rights reserved.");
}

QString GetSalesEmail()
{
    return UserString("SalesEmail", "sales@tarnel.example");
}

QString GetSupportEmail()
{
    return UserString("SupportEmail", "support@tarnel.example");
}

QString GetWebAddress()
{
    return UserString("WebAddress", "www.tarnel.example");
}

} // namespace tarnel
