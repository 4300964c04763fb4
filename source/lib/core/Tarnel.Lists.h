// An owning list of boxed 64-bit database ids.
#pragma once

#include "Tarnel.Exceptions.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>
#include <vector>

namespace tarnel {

// An index outside a list: "List index out of bounds (%d)".
TARNEL_DECLARE_EXCEPTION(EListError, Exception);
[[noreturn]] void RaiseListIndexError(qsizetype index);

// The string list's comma text: a field holding a blank or control character, a comma or a double quote is
// written in double quotes with inner quotes doubled; on reading, commas and unquoted blanks both separate.
QString ListToCommaText(const QStringList& fields);
QStringList CommaTextToList(const QString& text);

class TInt64Object {
public:
    explicit TInt64Object(int64_t value = 0) : m_value(value) {}
    int64_t Value() const { return m_value; }
    void SetValue(int64_t value) { m_value = value; }

private:
    int64_t m_value;
};

class TInt64List {
public:
    int Add(int64_t value);
    int AddObject(std::unique_ptr<TInt64Object> object);
    // -1 when no box holds value.
    int IndexOf(int64_t value) const;
    TInt64Object& Items(int index) const;
    int Count() const { return int(m_items.size()); }
    void Clear() { m_items.clear(); }

private:
    std::vector<std::unique_ptr<TInt64Object>> m_items;
};

}  // namespace tarnel
