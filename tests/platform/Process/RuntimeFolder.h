// Points the runtime folder at a private temporary folder for a test's lifetime.
#pragma once

#include <QFile>
#include <QTemporaryDir>
#include <sys/stat.h>

struct RuntimeFolder {
    QTemporaryDir dir;
    QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
    RuntimeFolder()
    {
        chmod(QFile::encodeName(dir.path()).constData(), 0700);
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(dir.path()));
    }
    ~RuntimeFolder() { qputenv("XDG_RUNTIME_DIR", saved); }
};
