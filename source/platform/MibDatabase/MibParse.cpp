// tnl-mibparse: runs Net-SNMP's MIB parser on MIB files and writes the tree they define to its standard
// output (MibTreeText.h). The programs run it as a helper process, so that a file the parser cannot cope
// with ends this process and not theirs.
//   tnl-mibparse [-M folder]... [--] file...
// Imports are looked up in the folders, in their order. A file whose parse reports an error of its own (its
// imports not found, a syntax error) is refused, and the run ends there.
#include "MibTreeText.h"

#include <QByteArray>
#include <QString>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// The configuration header comes first.
// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/library/parse.h>
// clang-format on

using tarnel::platform::EscapeMibField;

namespace {

// The parser's complaints while a file is read (the parser reports through the library's log).
std::vector<std::string> g_messages;

int CollectMessage(int, int, void* serverArg, void*)
{
    const auto* message = static_cast<const snmp_log_message*>(serverArg);
    if (message && message->msg && message->priority <= LOG_ERR) {
        std::string text = message->msg;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
            text.pop_back();
        g_messages.push_back(text);
    }
    return 0;
}

void Put(const QByteArray& line)
{
    if (std::fwrite(line.constData(), 1, size_t(line.size()), stdout) != size_t(line.size())
        || std::fputc('\n', stdout) == EOF)
        std::exit(3);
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

// Depth-first, children in the order of their sub-identifiers; a stack of its own, however deep the tree.
void Walk(const tree* root)
{
    std::vector<std::pair<const tree*, QByteArray>> pending{{root, QByteArray::number(qulonglong(root->subid))}};
    while (!pending.empty()) {
        auto [t, oid] = std::move(pending.back());
        pending.pop_back();
        const QByteArray label = EscapeMibField(t->label ? t->label : "");
        if (IsObject(t)) {
            const QString syntax = Syntax(t);
            Put("O\t" + oid + '\t' + label + '\t' + QByteArray::number(ValueType(t->type)) + '\t'
                + QByteArray::number(Access(t->access)) + '\t' + QByteArray::number(Status(t->status)) + '\t'
                + EscapeMibField(syntax.toLatin1()) + '\t' + EscapeMibField(t->description ? t->description : ""));
        } else {
            Put("L\t" + oid + '\t' + label);
        }
        std::vector<const tree*> children;
        for (const tree* c = t->child_list; c; c = c->next_peer)
            children.push_back(c);
        // Pushed last first, so the first comes off the stack first.
        std::sort(children.begin(), children.end(), [](const tree* a, const tree* b) { return a->subid > b->subid; });
        for (const tree* c : children)
            pending.emplace_back(c, oid + '.' + QByteArray::number(qulonglong(c->subid)));
    }
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> folders;
    std::vector<std::string> files;
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (options && arg == "--") {
            options = false;
        } else if (options && arg == "-M" && i + 1 < argc) {
            folders.push_back(argv[++i]);
        } else {
            files.push_back(arg);
        }
    }
    std::string path;
    for (const std::string& f : folders)
        path += (path.empty() ? "" : ":") + f;

    // No configuration files, no modules from the environment: only what the command line names.
    ::setenv("MIBS", "", 1);
    ::unsetenv("MIBFILES");
    ::unsetenv("MIBDIRS");
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_SAVE_MIB_DESCRS, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_MIB_ERRORS, 1);
    netsnmp_set_mib_directory(path.c_str());
    snmp_register_callback(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_LOGGING, CollectMessage, nullptr);
    netsnmp_register_loghandler(NETSNMP_LOGHANDLER_CALLBACK, LOG_ERR);

    // The first refused file ends the run: the caller runs the parser again, in a fresh process, without it,
    // so nothing the file left behind links into the tree or weighs on the files after it.
    netsnmp_init_mib();
    for (size_t i = 0; i < files.size(); ++i) {
        Put("F\t" + QByteArray::number(qulonglong(i)));
        std::fflush(stdout);
        g_messages.clear();
        read_mib(files[i].c_str());
        for (const std::string& m : g_messages)
            if (m.find(files[i]) != std::string::npos) {
                Put("E\t" + QByteArray::number(qulonglong(i)) + '\t' + EscapeMibField(QByteArray::fromStdString(m)));
                return std::fflush(stdout) == 0 ? 0 : 3;
            }
    }
    for (const tree* root = get_tree_head(); root; root = root->next_peer)
        Walk(root);
    Put(".");
    return std::fflush(stdout) == 0 ? 0 : 3;
}
