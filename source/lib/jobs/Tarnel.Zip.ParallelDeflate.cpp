/*
 * Turns a run of input bytes into ordered deflate pieces using worker threads. The calling thread
 * gathers bytes into a block and queues it as a job in two lists: one the workers take from, and
 * one that remembers the order of submission. Workers compress whichever job is next and mark it
 * done, while the caller hands results to the sink strictly from the front of the ordered list.
 * One mutex guards the work queue, the stop flag and each job's completion; everything else in the
 * object belongs to the calling thread. Finish has to follow the last Write, since only then is a
 * block marked as the last.
 */
#include "Tarnel.Zip.ParallelDeflate.h"

#include "Tarnel.Exceptions.h"

#include <algorithm>
#include <cstring>
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <zlib.h>

namespace tarnel {

namespace {

// The deflate window: what a block may refer back to in the blocks before it.
constexpr size_t kWindow = 32 * 1024;
// Bounds memory as well as threads: with 8 workers at most 16 blocks are in flight.
constexpr unsigned kMaxThreads = 8;

// Compresses one block after another on one thread: ISA-L at its own levels 1 to 3 (several times zlib's
// speed, with archives of about zlib's size on backups of data that is hard to compress), zlib at the others.
// Each block continues the stream after its dictionary and ends with a sync flush, the last with the end.
class TBlockCompressor {
public:
    // ISA-L needs a work buffer whose size depends on the level; it is allocated once and reused
    // for each block. The zlib state is likewise kept, and a failed start is only reported by the
    // first Compress.
    explicit TBlockCompressor(int level) : m_level(level)
    {
        if (UsesIsal(level)) {
            m_levelBuffer.resize(level == 1 ? ISAL_DEF_LVL1_DEFAULT : level == 2 ? ISAL_DEF_LVL2_DEFAULT
                                                                                  : ISAL_DEF_LVL3_DEFAULT);
            return;
        }
        // Negative window bits ask zlib for raw deflate, without the header and checksum that
        // would break up the joined stream.
        m_zlibInit = deflateInit2(&m_z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    }
    ~TBlockCompressor()
    {
        // On the ISA-L levels m_zlibInit keeps its initial error value, so deflateEnd is not
        // called on a state that was never set up.
        if (m_zlibInit == Z_OK)
            deflateEnd(&m_z);
    }
    TBlockCompressor(const TBlockCompressor&) = delete;
    TBlockCompressor& operator=(const TBlockCompressor&) = delete;

    static bool UsesIsal(int level) { return level >= 1 && level <= 3; }

    // Fills output with the compressed block; raises ETarnelError when the library fails.
    void Compress(const std::vector<unsigned char>& input, const std::vector<unsigned char>& dictionary, bool last,
                  std::vector<unsigned char>& output)
    {
        // A worst-case estimate plus slack for the flush, so growing the buffer in the loops below
        // is the exception.
        output.resize(compressBound(static_cast<uLong>(input.size())) + 1024);
        size_t used = UsesIsal(m_level) ? CompressIsal(input, dictionary, last, output)
                                         : CompressZlib(input, dictionary, last, output);
        output.resize(used);
    }

private:
    size_t CompressIsal(const std::vector<unsigned char>& input, const std::vector<unsigned char>& dictionary,
                        bool last, std::vector<unsigned char>& output)
    {
        // A fresh state for each block: nothing carries over from the block this thread did
        // before, which need not be the preceding one in the stream.
        isal_zstream z;
        isal_deflate_init(&z);
        z.level = static_cast<uint32_t>(m_level);
        z.level_buf = m_levelBuffer.data();
        z.level_buf_size = static_cast<uint32_t>(m_levelBuffer.size());
        z.gzip_flag = IGZIP_DEFLATE;
        z.flush = SYNC_FLUSH;
        z.end_of_stream = last ? 1 : 0;
        // The dictionary has to be in place before the first isal_deflate call.
        if (!dictionary.empty()) {
            const int rc = isal_deflate_set_dict(&z, const_cast<unsigned char*>(dictionary.data()),
                                                 static_cast<uint32_t>(dictionary.size()));
            if (rc != COMP_OK)
                throw ETarnelError(QStringLiteral("Compression failed (ISA-L error %1)").arg(rc));
        }
        z.next_in = const_cast<unsigned char*>(input.data());
        z.avail_in = static_cast<uint32_t>(input.size());
        size_t used = 0;
        for (;;) {
            // Recomputed on each pass from the offset, because growing the vector may move its
            // storage.
            z.next_out = output.data() + used;
            z.avail_out = static_cast<uint32_t>(output.size() - used);
            const int rc = isal_deflate(&z);
            if (rc != COMP_OK)
                throw ETarnelError(QStringLiteral("Compression failed (ISA-L error %1)").arg(rc));
            used = output.size() - z.avail_out;
            // Done once it consumed everything and left room: the flush, or the end, is then written.
            if (z.avail_in == 0 && z.avail_out > 0 && (!last || z.internal_state.state == ZSTATE_END))
                return used;
            if (z.avail_out == 0)
                output.resize(output.size() * 2);
        }
    }

    size_t CompressZlib(const std::vector<unsigned char>& input, const std::vector<unsigned char>& dictionary,
                        bool last, std::vector<unsigned char>& output)
    {
        if (m_zlibInit != Z_OK)
            throw ETarnelError(QStringLiteral("Cannot start the compression (zlib error %1)").arg(m_zlibInit));
        // Keeps zlib's allocations but forgets the previous block and its dictionary, so the
        // dictionary is set again each time.
        deflateReset(&m_z);
        if (!dictionary.empty())
            deflateSetDictionary(&m_z, dictionary.data(), static_cast<uInt>(dictionary.size()));
        m_z.next_in = const_cast<unsigned char*>(input.data());
        m_z.avail_in = static_cast<uInt>(input.size());
        size_t used = 0;
        const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
        for (;;) {
            m_z.next_out = output.data() + used;
            m_z.avail_out = static_cast<uInt>(output.size() - used);
            const int rc = deflate(&m_z, flush);
            used = output.size() - m_z.avail_out;
            if (rc == Z_STREAM_END)
                return used;
            // Z_BUF_ERROR only means no progress was possible, as when the previous call filled
            // the output exactly and had nothing left to write; the room check below then ends the
            // loop.
            if (rc != Z_OK && rc != Z_BUF_ERROR)
                throw ETarnelError(QStringLiteral("Compression failed (zlib error %1)").arg(rc));
            // A sync flush is complete once it left room in the output.
            if (!last && m_z.avail_out > 0)
                return used;
            if (m_z.avail_out == 0)
                output.resize(output.size() * 2);
        }
    }

    const int m_level;
    std::vector<unsigned char> m_levelBuffer;
    z_stream m_z{};
    int m_zlibInit = Z_STREAM_ERROR;
};

} // namespace

// Passed between threads without copying: Submit fills the upper fields, one worker fills the
// rest, and the caller reads those only after seeing done under the mutex.
struct TParallelDeflate::Job {
    std::vector<unsigned char> input;
    std::vector<unsigned char> dictionary;
    bool last = false;
    // Set by the worker.
    std::vector<unsigned char> output;
    // Covers this block alone, starting from 0; Drain joins it to the CRC of the blocks before.
    uint32_t crc = 0;
    QString error;
    bool done = false;
};

unsigned TParallelDeflate::DefaultThreads()
{
    // hardware_concurrency may return 0 when the count is unknown, which becomes 1; 16 becomes 8.
    return std::clamp(std::thread::hardware_concurrency(), 1u, kMaxThreads);
}

TParallelDeflate::TParallelDeflate(int level, unsigned threads, size_t blockSize, TSink sink)
    : m_level(level), m_blockSize(std::max<size_t>(blockSize, 1)),
      m_maxInFlight(2 * static_cast<size_t>(std::clamp(threads, 1u, kMaxThreads))), m_sink(std::move(sink))
{
    m_crc = static_cast<uint32_t>(crc32(0, Z_NULL, 0));
    m_pending.reserve(m_blockSize);
    const unsigned count = std::clamp(threads, 1u, kMaxThreads);
    m_workers.reserve(count);
    // If a thread cannot be started, the destructor will not run for the half-built object, and
    // destroying a joinable std::thread ends the program. The threads already running are
    // therefore stopped and joined here.
    try {
        for (unsigned i = 0; i < count; ++i)
            m_workers.emplace_back([this] { WorkerLoop(); });
    } catch (...) {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_workReady.notify_all();
        for (std::thread& t : m_workers)
            t.join();
        throw;
    }
}

TParallelDeflate::~TParallelDeflate()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
        // Queued blocks are dropped, but a worker in the middle of a block finishes it before it
        // sees m_stop, so the joins can take that long.
        m_todo.clear();
    }
    m_workReady.notify_all();
    for (std::thread& t : m_workers)
        t.join();
}

void TParallelDeflate::Write(const unsigned char* data, size_t size)
{
    if (m_failed || m_finished)
        throw ETarnelError(QStringLiteral("The compressed stream has already ended"));
    // With a block size of 4, writing 8 bytes submits the first 4 and keeps the other 4 pending
    // for Finish. The last block is thus empty only when the stream had no input at all.
    while (size > 0) {
        // A full block is handed over only once more input shows it is not the last one.
        if (m_pending.size() == m_blockSize)
            Submit(false);
        const size_t n = std::min(size, m_blockSize - m_pending.size());
        m_pending.insert(m_pending.end(), data, data + n);
        data += n;
        size -= n;
    }
}

void TParallelDeflate::Finish()
{
    if (m_failed || m_finished)
        throw ETarnelError(QStringLiteral("The compressed stream has already ended"));
    Submit(true);
    m_finished = true;
    // Each call waits for the front job and then also takes the finished ones behind it.
    while (!m_inFlight.empty())
        Drain(true);
}

void TParallelDeflate::Submit(bool last)
{
    // Holds the caller back at the limit: with 4 threads, the ninth block waits until the front
    // one has gone to the sink.
    while (m_inFlight.size() >= m_maxInFlight)
        Drain(true);

    auto job = std::make_shared<Job>();
    job->last = last;
    // Copied before the update below, since this job needs the bytes before its own block, not
    // those in it.
    job->dictionary = m_dictionary;
    // The next block refers back into the window before it, which a small block does not fill alone.
    if (m_pending.size() >= kWindow) {
        // Must read m_pending before the swap below gives its bytes to the job. With blocks of
        // 10,000 bytes the other branch collects 10,000, 20,000 and 30,000, then trims 40,000 to
        // the newest 32,768.
        m_dictionary.assign(m_pending.end() - static_cast<std::ptrdiff_t>(kWindow), m_pending.end());
    } else {
        m_dictionary.insert(m_dictionary.end(), m_pending.begin(), m_pending.end());
        if (m_dictionary.size() > kWindow)
            m_dictionary.erase(m_dictionary.begin(),
                               m_dictionary.end() - static_cast<std::ptrdiff_t>(kWindow));
    }
    job->input.swap(m_pending);
    m_pending.clear();
    m_pending.reserve(m_blockSize);
    m_inFlight.push_back(job);
    {
        std::lock_guard lock(m_mutex);
        m_todo.push_back(job);
    }
    m_workReady.notify_one();
    // Passes on what is already finished, without waiting.
    Drain(false);
}

void TParallelDeflate::Drain(bool wait)
{
    while (!m_inFlight.empty()) {
        std::shared_ptr<Job> front = m_inFlight.front();
        {
            std::unique_lock lock(m_mutex);
            if (!front->done) {
                if (!wait)
                    return;
                m_jobDone.wait(lock, [&] { return front->done; });
            }
        }
        // Only the first job is worth waiting for; later ones are taken if they are done,
        // otherwise the loop returns.
        wait = false;
        m_inFlight.pop_front();
        // Errors surface in stream order on the calling thread, once the blocks before the failed
        // one have reached the sink.
        if (!front->error.isEmpty()) {
            m_failed = true;
            throw ETarnelError(front->error);
        }
        try {
            m_sink(front->output.data(), front->output.size());
        } catch (...) {
            m_failed = true;
            throw;
        }
        // Joining two CRCs needs the length of the second part. The totals change only after the
        // sink has returned, so they count delivered blocks.
        m_crc = static_cast<uint32_t>(crc32_combine(m_crc, front->crc, static_cast<z_off_t>(front->input.size())));
        m_inputSize += front->input.size();
        m_outputSize += front->output.size();
    }
}

void TParallelDeflate::WorkerLoop()
{
    // One compressor per thread, so its buffers need no locking.
    TBlockCompressor compressor(m_level);
    for (;;) {
        std::shared_ptr<Job> job;
        {
            std::unique_lock lock(m_mutex);
            m_workReady.wait(lock, [&] { return m_stop || !m_todo.empty(); });
            // Checked before the queue, so a stop wins over waiting work.
            if (m_stop)
                break;
            job = m_todo.front();
            m_todo.pop_front();
        }
        // An exception leaving a thread would end the program, so its text travels in the job and
        // is raised again by Drain.
        QString error;
        try {
            job->crc = crc32_gzip_refl(0, job->input.data(), job->input.size());
            compressor.Compress(job->input, job->dictionary, job->last, job->output);
        } catch (const std::exception& e) {
            error = ExceptionMessage(e);
        }
        {
            // Setting done under the mutex publishes the output and CRC written above to the
            // thread that waits for it.
            std::lock_guard lock(m_mutex);
            job->error = error;
            job->done = true;
        }
        m_jobDone.notify_all();
    }
}

} // namespace tarnel
