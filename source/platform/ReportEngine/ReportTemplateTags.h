// The tags of a report template: elements with their attributes, read by a scanner that knows only what
// templates hold (attribute texts are single-byte texts, so no general XML parser reads them).
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <memory>
#include <utility>
#include <vector>

namespace tarnel::platform {

// Elements nest no deeper than this, in the stream and in the tags.
inline constexpr int kMaxTemplateDepth = 256;

// Raises EReportTemplateError "The report template cannot be read: <why>".
[[noreturn]] void RefuseTemplate(const QString& why);

inline bool IsTemplateSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

struct TemplateElement {
    QByteArray Name;
    QList<std::pair<QByteArray, QString>> Attributes;
    std::vector<std::unique_ptr<TemplateElement>> Children;

    QString attr(const char* name, const QString& fallback = {}) const
    {
        for (const auto& [n, v] : Attributes)
            if (n == name)
                return v;
        return fallback;
    }
    bool has(const char* name) const
    {
        for (const auto& a : Attributes)
            if (a.first == name)
                return true;
        return false;
    }
};

// The root element with everything inside it. Raises EReportTemplateError for a DTD or an entity
// declaration, a broken tag, reference or attribute, unmatched tags, a second root, or nesting past the bound.
std::unique_ptr<TemplateElement> ParseTemplateTags(const QByteArray& xml);

} // namespace tarnel::platform
