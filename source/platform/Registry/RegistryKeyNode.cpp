/*
 * Walks the key tree from the root, one path part at a time: a lookup ends with null at the first
 * missing part, a creating walk adds it and goes on, and an empty path gives the root.
 */
#include "RegistryKeyNode.h"

namespace tarnel::platform {

QStringList SplitKeyPath(const QString& keyPath)
{
    return keyPath.split(QLatin1Char('\\'), Qt::SkipEmptyParts);
}

RegKeyNode* FindKey(RegKeyNode* root, const QString& keyPath)
{
    RegKeyNode* node = root;
    for (const QString& part : SplitKeyPath(keyPath)) {
        node = node->child(part);
        if (!node)
            return nullptr;
    }
    return node;
}

RegKeyNode* FindOrCreateKey(RegKeyNode* root, const QString& keyPath)
{
    RegKeyNode* node = root;
    for (const QString& part : SplitKeyPath(keyPath)) {
        RegKeyNode* next = node->child(part);
        node = next ? next : node->addChild(part);
    }
    return node;
}

} // namespace tarnel::platform
