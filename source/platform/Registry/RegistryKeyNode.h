// The store's keys in memory: values, the lines no reader understood, and sub-keys sorted ignoring case.
#pragma once

#include "RegistryStore.h"

#include <QString>
#include <QStringList>
#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

namespace tarnel::platform {

struct RegKeyNode {
    QString name;
    std::vector<std::pair<QString, RegValue>> values;
    // Lines of this key that no reader understood (comments, a malformed value, a kind we do not know),
    // as they stood; a continued line keeps its line breaks. Written back after the values.
    std::vector<QString> kept;
    std::vector<std::unique_ptr<RegKeyNode>> children; // sorted ignoring case
    // The root only: lines before the first key, and keys of other roots or deletions ("[-...]") with their
    // lines, all as they stood.
    std::vector<QString> preamble;
    std::vector<QString> foreign;

    RegKeyNode* child(const QString& n)
    {
        const auto it = std::lower_bound(children.begin(), children.end(), n, [](const auto& c, const QString& name) {
            return c->name.compare(name, Qt::CaseInsensitive) < 0;
        });
        return it != children.end() && (*it)->name.compare(n, Qt::CaseInsensitive) == 0 ? it->get() : nullptr;
    }
    RegKeyNode* addChild(const QString& n)
    {
        auto node = std::make_unique<RegKeyNode>();
        node->name = n;
        return insertChild(std::move(node));
    }
    RegKeyNode* insertChild(std::unique_ptr<RegKeyNode> node)
    {
        auto pos = std::upper_bound(children.begin(), children.end(), node->name, [](const QString& a, const auto& b) {
            const int ci = a.compare(b->name, Qt::CaseInsensitive);
            return ci != 0 ? ci < 0 : a < b->name;
        });
        return children.insert(pos, std::move(node))->get();
    }
    RegValue* value(const QString& n)
    {
        for (auto& [vn, v] : values)
            if (vn.compare(n, Qt::CaseInsensitive) == 0)
                return &v;
        return nullptr;
    }
};

// Key paths are "\"-separated; empty parts are ignored.
QStringList SplitKeyPath(const QString& keyPath);
RegKeyNode* FindKey(RegKeyNode* root, const QString& keyPath);
RegKeyNode* FindOrCreateKey(RegKeyNode* root, const QString& keyPath);

} // namespace tarnel::platform
