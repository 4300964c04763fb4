// tnl-mibparse: runs Net-SNMP's MIB parser on MIB files and writes the tree they define to its standard
// output (MibTreeText.h). The programs run it as a helper process, so that a file the parser cannot cope
// with ends this process and not theirs.
//   tnl-mibparse [-M folder]... [--] file...
// Imports are looked up in the folders, in their order. A file whose parse reports an error of its own (its
// imports not found, a syntax error) or whose module imports from a module that imports from it, is refused;
// every such file is named, then the others are read again without them, and their tree is written.
#include "MibTreeText.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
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

// The modules of the loaded list, by number; the parser numbers them from 0 as it meets them.
std::vector<const module*> Modules()
{
    std::vector<const module*> out;
    for (int id = 0;; ++id) {
        const module* m = find_module(id);
        if (!m)
            return out;
        out.push_back(m);
    }
}

std::string RealPath(const char* path)
{
    char* real = path ? ::realpath(path, nullptr) : nullptr;
    if (!real)
        return path ? path : "";
    std::string out = real;
    std::free(real);
    return out;
}

QString JoinNames(QStringList names)
{
    names.sort();
    const QString last = names.takeLast();
    return names.isEmpty() ? last : names.join(QStringLiteral(", ")) + QStringLiteral(" and ") + last;
}

// For each file whose module lies on a circle of imports (A imports from B, B from A), the modules of that
// circle. The parser reads such modules without complaint and links none of what they define below each other.
std::map<size_t, QString> ImportCircles(const std::vector<std::string>& files)
{
    const std::vector<const module*> modules = Modules();
    const int n = int(modules.size());
    // Strongly connected parts of the import graph (Tarjan's, with a stack of its own).
    std::vector<int> index(size_t(n), -1), low(size_t(n), 0), part(size_t(n), -1);
    std::vector<bool> onStack(size_t(n), false);
    std::vector<int> stack;
    int counter = 0, parts = 0;
    const auto edges = [&](int v) {
        std::vector<int> out;
        const module* m = modules[size_t(v)];
        for (int i = 0; i < m->no_imports; ++i)
            if (m->imports[i].modid >= 0 && m->imports[i].modid < n)
                out.push_back(m->imports[i].modid);
        return out;
    };
    std::vector<bool> selfImport(size_t(n), false);
    for (int root = 0; root < n; ++root) {
        if (index[size_t(root)] >= 0)
            continue;
        std::vector<std::pair<int, size_t>> work{{root, 0}};
        std::vector<std::vector<int>> adjacent{edges(root)};
        index[size_t(root)] = low[size_t(root)] = counter++;
        stack.push_back(root);
        onStack[size_t(root)] = true;
        while (!work.empty()) {
            auto& [v, next] = work.back();
            const std::vector<int>& out = adjacent.back();
            if (next < out.size()) {
                const int w = out[next++];
                if (w == v)
                    selfImport[size_t(v)] = true;
                if (index[size_t(w)] < 0) {
                    index[size_t(w)] = low[size_t(w)] = counter++;
                    stack.push_back(w);
                    onStack[size_t(w)] = true;
                    work.emplace_back(w, 0);
                    adjacent.push_back(edges(w));
                } else if (onStack[size_t(w)]) {
                    low[size_t(v)] = std::min(low[size_t(v)], index[size_t(w)]);
                }
                continue;
            }
            const int done = v;
            if (low[size_t(done)] == index[size_t(done)]) {
                int w;
                do {
                    w = stack.back();
                    stack.pop_back();
                    onStack[size_t(w)] = false;
                    part[size_t(w)] = parts;
                } while (w != done);
                ++parts;
            }
            work.pop_back();
            adjacent.pop_back();
            if (!work.empty())
                low[size_t(work.back().first)] = std::min(low[size_t(work.back().first)], low[size_t(done)]);
        }
    }
    std::map<int, QStringList> members;
    for (int v = 0; v < n; ++v)
        members[part[size_t(v)]] << QString::fromLatin1(modules[size_t(v)]->name ? modules[size_t(v)]->name : "");
    std::map<std::string, size_t> byPath;
    for (size_t i = 0; i < files.size(); ++i)
        byPath.emplace(RealPath(files[i].c_str()), i);
    std::map<size_t, QString> out;
    for (int v = 0; v < n; ++v) {
        const QStringList& circle = members[part[size_t(v)]];
        if (circle.size() < 2 && !selfImport[size_t(v)])
            continue;
        const auto file = byPath.find(RealPath(modules[size_t(v)]->file));
        if (file == byPath.end())
            continue;
        out[file->second] = circle.size() < 2
                                ? QStringLiteral("the module %1 imports from itself").arg(circle.front())
                                : QStringLiteral("the modules %1 import from each other").arg(JoinNames(circle));
    }
    return out;
}

void StartParser(const std::string& path)
{
    netsnmp_set_mib_directory(path.c_str());
    netsnmp_init_mib();
}

void Refuse(size_t file, const QString& reason)
{
    Put("E\t" + QByteArray::number(qulonglong(file)) + '\t' + EscapeMibField(reason.toUtf8()));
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
    snmp_register_callback(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_LOGGING, CollectMessage, nullptr);
    netsnmp_register_loghandler(NETSNMP_LOGHANDLER_CALLBACK, LOG_ERR);

    // Every refused file is named in this one run. While any was, the parser is started afresh and the files
    // left are read again without them, so nothing a refused file left behind links into the tree or weighs
    // on the files after it. Each round refuses at least one more file or is the last.
    std::vector<bool> refused(files.size(), false);
    StartParser(path);
    for (bool first = true;; first = false) {
        bool more = false;
        for (size_t i = 0; i < files.size(); ++i) {
            if (refused[i])
                continue;
            Put("F\t" + QByteArray::number(qulonglong(i)));
            if (std::fflush(stdout) != 0)
                return 3;
            g_messages.clear();
            read_mib(files[i].c_str());
            for (const std::string& m : g_messages)
                if (m.find(files[i]) != std::string::npos) {
                    Refuse(i, QString::fromStdString(m));
                    refused[i] = more = true;
                    break;
                }
        }
        if (first)
            for (const auto& [i, reason] : ImportCircles(files))
                if (!refused[i]) {
                    Refuse(i, reason);
                    refused[i] = more = true;
                }
        if (!more)
            break;
        shutdown_mib();
        StartParser(path);
    }
    // The files are read; what fails from here on is no file's fault.
    Put("W");
    for (const tree* root = get_tree_head(); root; root = root->next_peer)
        Walk(root);
    Put(".");
    return std::fflush(stdout) == 0 ? 0 : 3;
}
