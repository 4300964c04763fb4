// The restore run: a backup's volumes, or its archive read through the service's input or unpacked first.
#include "Tarnel.Database.Firebird.BackupRestore.h"

#include "Tarnel.Database.Firebird.BackupRestore.Server.h"
#include "Tarnel.Database.Firebird.BackupRestore.Zip.h"
#include "FirebirdClient/FbService.h"
#include "Tarnel.Files.h"
#include "Tarnel.HourGlass.h"
#include "Tarnel.Strings.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace tarnel {

using platform::FbParamBlock;
using platform::FbService;

namespace {

bool IsArchiveName(const QString& path)
{
    const QString ext = ExtractFileExt(path);
    return ext == QLatin1String(".gbkz") || ext == QLatin1String(".fbkz") || ext == QLatin1String(".zip");
}

// Fills the chunk from the item; short only at the item's end. Each chunk is one round trip to the server,
// which reads ahead no more than one chunk: a chunk cut short at the end of an inflated block costs it one
// more wait.
size_t ReadFull(TArchiveItemReader& item, char* data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const size_t n = item.Read(data + done, size - done);
        if (n == 0)
            break;
        done += n;
    }
    return done;
}

} // namespace

TTNLDBRestore::TTNLDBRestore(QObject* owner) : TTNLBackupRestoreCommon(owner)
{
    WriteLogFile = false;
}

void TTNLDBRestore::DecompressFile(const QString& zipFile, const QString& destDir, QStringList& files)
{
    DoStatus(QStringLiteral("Decompressing"));
    struct ProgressReset {
        TTNLDBRestore* self;
        ~ProgressReset() { self->DoProgress(0, 0); }
    } reset{this};

    TArchiveItemReader archive(zipFile);
    files.clear();
    for (int64_t i = 0; i < archive.ItemCount(); ++i) {
        archive.Open(i);
        const QString stored = archive.ItemName();
        // Paths inside the archive are not recreated: the base name alone, and never one that names a folder.
        QString base = stored;
        base.replace(QLatin1Char('\\'), QLatin1Char('/'));
        base = ExtractFileName(base);
        if (base.isEmpty() || base == QLatin1String(".") || base == QLatin1String(".."))
            throw ETarnelError(QStringLiteral("Invalid archive item name (%1)").arg(stored));
        const QString target = AddTrailingBackslash(destDir) + base;

        // Exclusive: two items with one base name must not overwrite each other.
        const int fd = ::open(QFile::encodeName(target).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
        if (fd < 0)
            throw ETarnelError(
                QStringLiteral("Cannot create %1: %2").arg(target, QString::fromLocal8Bit(strerror(errno))));
        files << target;
        QFile out;
        if (!out.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
            ::close(fd);
            throw ETarnelError(QStringLiteral("Cannot write %1").arg(target));
        }
        // Read to the item's end, where its CRC and sizes are checked.
        QByteArray buffer(1 << 20, Qt::Uninitialized);
        while (const size_t n = archive.Read(buffer.data(), static_cast<size_t>(buffer.size()))) {
            if (out.write(buffer.constData(), static_cast<qint64>(n)) != static_cast<qint64>(n))
                throw ETarnelError(QStringLiteral("Cannot write %1: %2").arg(target, out.errorString()));
            ZipProgress(static_cast<int64_t>(archive.Done()), static_cast<int64_t>(archive.ItemSize()));
            PumpMessage();
            CheckCancelled();
        }
        if (!out.flush())
            throw ETarnelError(QStringLiteral("Cannot write %1: %2").arg(target, out.errorString()));
    }
}

void TTNLDBRestore::FeedServiceInput(FbService& service, TArchiveItemReader& item)
{
    struct ProgressReset {
        TTNLDBRestore* self;
        ~ProgressReset() { self->DoProgress(0, 0); }
    } reset{this};
    QByteArray input;
    uint32_t requested = 0;
    for (;;) {
        PumpMessage();
        CheckCancelled();
        // What the server asked for last time; an empty answer tells it the backup has ended.
        const bool send = requested > 0;
        if (send) {
            input.resize(std::min<qsizetype>(requested, FbService::kMaxInputChunk));
            input.resize(static_cast<qsizetype>(ReadFull(item, input.data(), static_cast<size_t>(input.size()))));
            ZipProgress(static_cast<int64_t>(item.Done()), static_cast<int64_t>(item.ItemSize()));
        }
        const FbService::InputPoll p = service.pollWithInput(input, send, 1);
        requested = p.requested;
        if (PassServiceLine(*this, p.kind, p.line))
            break;
    }
    // The server stops asking once it has what it needs; the rest of the item is read all the same, as its
    // CRC and sizes are checked only at its end.
    input.resize(FbService::kMaxInputChunk);
    while (item.Read(input.data(), static_cast<size_t>(input.size())) > 0) {
        ZipProgress(static_cast<int64_t>(item.Done()), static_cast<int64_t>(item.ItemSize()));
        PumpMessage();
        CheckCancelled();
    }
}

void TTNLDBRestore::Execute(const QString& logFileName)
{
    LogFileName = logFileName;
    THourGlassGuard hourGlass;
    CancelScope cancelScope(*this);
    FbService service;
    std::optional<ServerWorkFolder> unpacked;
    std::optional<TArchiveItemReader> streamed;

    auto cleanUp = [&] {
        DoStatus(QStringLiteral("Complete."));
        streamed.reset();
        // The unpacked files go with their private folder; backup files named directly stay.
        unpacked.reset();
        try {
            service.detach();
        } catch (const std::exception&) {
            // The service's own error has been reported already, or there is nothing left to detach.
        }
    };

    try {
        DoStatus(QStringLiteral("Restore Started"));
        service.attach(Login.Server, Login.Port, Login.Username, Login.Password);

        QStringList backupFiles;
        if (!BackupFiles.isEmpty() && IsArchiveName(BackupFiles.first())) {
            // The server reads one backup file through its input as it is unpacked; several are unpacked
            // into a private folder first, as the input takes only one.
            streamed.emplace(BackupFiles.first());
            if (streamed->ItemCount() == 1) {
                DoStatus(QStringLiteral("Decompressing"));
                streamed->Open(0);
                // Inflated while the server restores what it has.
                streamed->ReadAhead(4 << 20);
            } else {
                streamed.reset();
                unpacked.emplace(QStringLiteral("~tnlrstzip"));
                DecompressFile(BackupFiles.first(), unpacked->path(), backupFiles);
            }
        } else {
            for (const TBackupFileEntry& entry : ParseFileSizes(BackupFiles)) {
                if (!entry.path.isEmpty())
                    backupFiles << (IsLocalServer() ? QFileInfo(entry.path).absoluteFilePath() : entry.path);
            }
        }
        m_restoredFiles = backupFiles;

        FbParamBlock request(0);
        request.addTag(isc_action_svc_restore);
        if (streamed)
            request.addServiceString(isc_spb_bkp_file, QStringLiteral("stdin"));
        for (const QString& file : backupFiles)
            request.addServiceString(isc_spb_bkp_file, file);
        for (const TBackupFileEntry& target : ParseFileSizes(RestoreFiles)) {
            const QString path =
                IsLocalServer() && !target.path.isEmpty() ? QFileInfo(target.path).absoluteFilePath() : target.path;
            request.addServiceString(isc_spb_dbname, path);
            if (!target.path.isEmpty() && target.size)
                request.addServiceInt(isc_spb_res_length, static_cast<uint32_t>(*target.size));
        }
        request.addTag(isc_spb_verbose);
        if (PageSize > 0)
            request.addServiceInt(isc_spb_res_page_size, static_cast<uint32_t>(PageSize));
        request.addServiceInt(isc_spb_options, RestoreOptions.bits);
        service.start(request);
        if (streamed)
            FeedServiceInput(service, *streamed);
        else
            ReadServiceOutput(service);
    } catch (const std::exception& e) {
        ErrorStatus(ExceptionMessage(e), StripControlChars);
        cleanUp();
        throw;
    }
    cleanUp();
}

} // namespace tarnel
