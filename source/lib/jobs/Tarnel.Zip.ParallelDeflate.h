// One raw deflate stream made by several threads: the input is cut into blocks, each block is compressed on
// its own with the last 32 KiB of the block before it as its dictionary and ended on a byte boundary (a sync
// flush), the last block with the end of the stream. The pieces, written in order, are one deflate stream
// that any inflater reads; the CRC-32 of the input is computed by the same threads and joined. Levels 1 to 3
// are ISA-L's own (fast), the others zlib's.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnel {

class TParallelDeflate {
public:
    // Receives the compressed stream in order, on the thread that calls Write or Finish.
    using TSink = std::function<void(const unsigned char* data, size_t size)>;

    static constexpr size_t kDefaultBlockSize = 1 << 20;
    // Enough threads for the machine, never more than the bound that keeps the memory in use small.
    static unsigned DefaultThreads();

    // At most 2 blocks per thread are in flight, so the memory in use stays near 4 x threads x blockSize.
    TParallelDeflate(int level, unsigned threads, size_t blockSize, TSink sink);
    // Stops the threads; blocks not yet written are dropped.
    ~TParallelDeflate();
    TParallelDeflate(const TParallelDeflate&) = delete;
    TParallelDeflate& operator=(const TParallelDeflate&) = delete;

    // The next bytes of the stream. Waits while the threads are busy, handing finished blocks to the sink
    // meanwhile; raises what the sink raised or a compression failure, after which the object is spent.
    void Write(const unsigned char* data, size_t size);
    // Ends the stream and hands everything that is left to the sink.
    void Finish();

    uint32_t Crc() const { return m_crc; }
    uint64_t InputSize() const { return m_inputSize; }
    uint64_t OutputSize() const { return m_outputSize; }

private:
    struct Job;
    void Submit(bool last);
    // Hands finished blocks at the front to the sink; with wait, first waits for the front one.
    void Drain(bool wait);
    void WorkerLoop();

    const int m_level;
    const size_t m_blockSize;
    const size_t m_maxInFlight;
    TSink m_sink;

    std::vector<unsigned char> m_pending;    // the block being filled
    std::vector<unsigned char> m_dictionary; // the last 32 KiB before m_pending
    std::deque<std::shared_ptr<Job>> m_inFlight;
    bool m_finished = false;
    bool m_failed = false;

    uint32_t m_crc = 0;
    uint64_t m_inputSize = 0;
    uint64_t m_outputSize = 0;

    std::mutex m_mutex;
    std::condition_variable m_workReady;
    std::condition_variable m_jobDone;
    std::deque<std::shared_ptr<Job>> m_todo;
    bool m_stop = false;
    std::vector<std::thread> m_workers;
};

} // namespace tarnel
