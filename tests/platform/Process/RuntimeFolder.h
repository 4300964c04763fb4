// Points the user's configuration folder, where the lock folder lives, at a temporary folder for a test's
// lifetime; `lock` is the lock folder within it. The runtime folder is pointed at a private one of its own.
#pragma once

#include <QFile>
#include <QTemporaryDir>
#include <sys/stat.h>

struct RuntimeFolder {
    QTemporaryDir config;
    QTemporaryDir runtime;
    QString lock = config.filePath(QStringLiteral("tarnel/instances"));
    QByteArray savedConfig = qgetenv("XDG_CONFIG_HOME");
    QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
    RuntimeFolder()
    {
        chmod(QFile::encodeName(runtime.path()).constData(), 0700);
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    }
    ~RuntimeFolder()
    {
        qputenv("XDG_CONFIG_HOME", savedConfig);
        qputenv("XDG_RUNTIME_DIR", savedRuntime);
    }
};
