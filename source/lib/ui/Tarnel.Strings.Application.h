// The product's own strings, read from "UserStrings" under RegistryRoot so that a branded installation can change
// them; each falls back to its built-in text when the value is missing or cannot be read.
#pragma once

#include <QString>

namespace tarnel {

QString GetAppName();
QString GetCompanyInfo();
QString GetSalesEmail();
QString GetSupportEmail();
QString GetWebAddress();

} // namespace tarnel
