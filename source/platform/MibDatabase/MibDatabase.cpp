#include "MibDatabase.h"

#include "Tarnel.Exceptions.h"

#include <QFile>
#include <algorithm>
#include <mutex>

// The configuration header comes first.
// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/library/parse.h>
// clang-format on

namespace tarnel::platform {

namespace {

std::mutex& ParserLock()
{
    static std::mutex lock;
    return lock;
}

// The parser's complaints while a load runs (the parser reports through the library's log).
QStringList& ParserMessages()
{
    static QStringList messages;
    return messages;
}

int CollectMessage(int, int, void* serverArg, void*)
{
    const auto* message = static_cast<const snmp_log_message*>(serverArg);
    if (message && message->msg && message->priority <= LOG_ERR)
        ParserMessages() << QString::fromLocal8Bit(message->msg).trimmed();
    return 0;
}

int ValueType(int type)
{
    switch (type) {
    case TYPE_INTEGER:
    case TYPE_INTEGER32:
        return 1;
    case TYPE_OCTETSTR:
    case TYPE_BITSTRING:
        return 2;
    case TYPE_OBJID:
        return 3;
    case TYPE_NETADDR:
    case TYPE_IPADDR:
        return 4;
    case TYPE_COUNTER:
        return 5;
    case TYPE_GAUGE:
        return 6;
    case TYPE_TIMETICKS:
        return 7;
    case TYPE_OPAQUE:
        return 8;
    case TYPE_NSAPADDRESS:
        return 9;
    case TYPE_UINTEGER:
    case TYPE_UNSIGNED32:
        return 10;
    case TYPE_COUNTER64:
        return 11;
    default:
        return 0;
    }
}

QString BaseSyntax(int type)
{
    switch (type) {
    case TYPE_INTEGER:
        return QStringLiteral("INTEGER");
    case TYPE_INTEGER32:
        return QStringLiteral("Integer32");
    case TYPE_OCTETSTR:
        return QStringLiteral("OCTET STRING");
    case TYPE_BITSTRING:
        return QStringLiteral("BITS");
    case TYPE_OBJID:
        return QStringLiteral("OBJECT IDENTIFIER");
    case TYPE_NETADDR:
        return QStringLiteral("NetworkAddress");
    case TYPE_IPADDR:
        return QStringLiteral("IpAddress");
    case TYPE_COUNTER:
        return QStringLiteral("Counter32");
    case TYPE_GAUGE:
        return QStringLiteral("Gauge32");
    case TYPE_TIMETICKS:
        return QStringLiteral("TimeTicks");
    case TYPE_OPAQUE:
        return QStringLiteral("Opaque");
    case TYPE_NSAPADDRESS:
        return QStringLiteral("NsapAddress");
    case TYPE_UINTEGER:
        return QStringLiteral("UInteger32");
    case TYPE_UNSIGNED32:
        return QStringLiteral("Unsigned32");
    case TYPE_COUNTER64:
        return QStringLiteral("Counter64");
    default:
        return QString();
    }
}

int Access(int access)
{
    switch (access) {
    case MIB_ACCESS_READONLY:
        return 1;
    case MIB_ACCESS_WRITEONLY:
        return 2;
    case MIB_ACCESS_READWRITE:
        return 3;
    case MIB_ACCESS_CREATE:
        return 4;
    case MIB_ACCESS_NOTIFY:
        return 5;
    default:
        return 0;
    }
}

int Status(int status)
{
    switch (status) {
    case MIB_STATUS_OBSOLETE:
        return 1;
    case MIB_STATUS_OPTIONAL:
        return 2;
    case MIB_STATUS_DEPRECATED:
        return 3;
    case MIB_STATUS_CURRENT:
        return 4;
    default:
        return 0;
    }
}

bool IsEntry(const tree* node)
{
    return node->indexes || node->augments;
}

bool IsTable(const tree* node)
{
    for (const tree* child = node->child_list; child; child = child->next_peer)
        if (IsEntry(child))
            return true;
    return false;
}

// The entry's type name, by the convention that names it after the entry with a capital first letter.
QString RowTypeName(const tree* entry)
{
    QString name = QString::fromLatin1(entry->label);
    if (!name.isEmpty())
        name[0] = name[0].toUpper();
    return name;
}

bool IsObject(const tree* node)
{
    if (IsEntry(node) || IsTable(node))
        return true;
    return node->type > TYPE_OTHER && node->type <= TYPE_SIMPLE_LAST;
}

QString Syntax(const tree* node)
{
    if (IsTable(node)) {
        for (const tree* child = node->child_list; child; child = child->next_peer)
            if (IsEntry(child))
                return QStringLiteral("SEQUENCE OF ") + RowTypeName(child);
    }
    if (IsEntry(node))
        return RowTypeName(node);
    if (node->tc_index >= 0)
        if (const char* tc = get_tc_descriptor(node->tc_index))
            return QString::fromLatin1(tc);
    return BaseSyntax(node->type);
}

struct Walk {
    std::vector<MibNode>& nodes;
    QHash<QString, QString>& labels;

    void node(const tree* t, const QString& oid)
    {
        labels.insert(oid, QString::fromLatin1(t->label));
        if (IsObject(t)) {
            MibNode n;
            n.Oid = oid;
            n.Label = QString::fromLatin1(t->label);
            n.Description = t->description ? QString::fromUtf8(t->description) : QString();
            n.Syntax = Syntax(t);
            n.ValueType = ValueType(t->type);
            n.Access = Access(t->access);
            n.Status = Status(t->status);
            nodes.push_back(std::move(n));
        }
        std::vector<const tree*> children;
        for (const tree* c = t->child_list; c; c = c->next_peer)
            children.push_back(c);
        std::sort(children.begin(), children.end(), [](const tree* a, const tree* b) { return a->subid < b->subid; });
        for (const tree* c : children)
            node(c, oid + QLatin1Char('.') + QString::number(c->subid));
    }
};

} // namespace

void MibDatabase::Clear()
{
    m_fileCount = 0;
    m_nodes.clear();
    m_labels.clear();
}

void MibDatabase::Load(const QStringList& files, const QStringList& moduleDirs)
{
    Clear();
    std::lock_guard lock(ParserLock());
    shutdown_mib();
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_SAVE_MIB_DESCRS, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_MIB_ERRORS, 1);
    netsnmp_set_mib_directory(QFile::encodeName(moduleDirs.join(QLatin1Char(':'))).constData());
    // The parser takes its module list from the environment: none, and the variable as it was after.
    const QByteArray mibs = qgetenv("MIBS");
    const bool hadMibs = qEnvironmentVariableIsSet("MIBS");
    qputenv("MIBS", QByteArray());
    ParserMessages().clear();
    snmp_register_callback(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_LOGGING, CollectMessage, nullptr);
    netsnmp_log_handler* handler = netsnmp_register_loghandler(NETSNMP_LOGHANDLER_CALLBACK, LOG_ERR);
    struct Restore {
        bool hadMibs;
        QByteArray mibs;
        netsnmp_log_handler* handler;
        ~Restore()
        {
            if (handler)
                netsnmp_remove_loghandler(handler);
            snmp_unregister_callback(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_LOGGING, CollectMessage, nullptr, 1);
            netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_MIB_ERRORS, 0);
            if (hadMibs)
                qputenv("MIBS", mibs);
            else
                qunsetenv("MIBS");
        }
    } restore{hadMibs, mibs, handler};
    netsnmp_init_mib();
    ParserMessages().clear();

    for (const QString& file : files) {
        if (!QFile::exists(file)) {
            Clear();
            throw ETarnelError(QStringLiteral("The MIB file \"%1\" does not exist").arg(file));
        }
        ParserMessages().clear();
        read_mib(QFile::encodeName(file).constData());
        for (const QString& message : std::as_const(ParserMessages()))
            if (message.contains(file)) {
                shutdown_mib();
                Clear();
                throw ETarnelError(message);
            }
        ++m_fileCount;
    }
    if (tree* head = get_tree_head()) {
        Walk walk{m_nodes, m_labels};
        for (const tree* root = head; root; root = root->next_peer)
            walk.node(root, QString::number(root->subid));
    }
}

const MibNode* MibDatabase::Find(const QString& oid) const
{
    for (const MibNode& node : m_nodes)
        if (node.Oid == oid)
            return &node;
    return nullptr;
}

QString MibDatabase::Label(const QString& oid) const
{
    return m_labels.value(oid);
}

} // namespace tarnel::platform
