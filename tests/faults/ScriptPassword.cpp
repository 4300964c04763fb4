// Prints a password in the form backup scripts keep it, so the fault matrix can write ".ebs" files for its
// private server as the wizard would.
#include "Tarnel.Database.Firebird.BackupRestore.h"

#include <QCoreApplication>
#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PASSWORD\n", argv[0]);
        return 2;
    }
    try {
        std::printf("%s\n", qPrintable(tarnel::EncryptScriptPassword(QString::fromLocal8Bit(argv[1]))));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
