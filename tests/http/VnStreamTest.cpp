/*
 * Tests the byte queue of the HTTP engine and the two streams built on queues, without a server.
 * For a read stream the test plays the producer, which queues bytes and then calls Done or
 * DoneCut, while Read hands them out and reports how the body ended. For a write stream it plays
 * the caller of Write and takes the bytes out again with ReadFromQueue, directly or from a write
 * callback. Tables cover the single-threaded rules; the threaded tests cover waiting, waking and
 * order.
 */
#include "server/http/InterlockedBuffer.h"
#include "server/http/VnQueueReadStream.h"
#include "server/http/VnQueueWriteStream.h"
#include "tests/http/VnHttpTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <numeric>
#include <stdexcept>
#include <thread>

namespace {

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new VnPrivateDataFolder);

// The values wrap after 255, so Sequence(10000)[256] is 0 again. Misplaced bytes still show at the
// boundaries used here: offset 5000 holds 136, not 0.
VnBytes Sequence(std::size_t count, std::uint8_t first = 0)
{
    VnBytes bytes(count);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

// Goes in through WriteToQueue because the public Write of a read stream is refused.
void Produce(CVnQueueReadStream& stream, const VnBytes& bytes) { stream.WriteToQueue(bytes.data(), 0, static_cast<std::int32_t>(bytes.size())); }

// One Read and what it must give.
struct ReadStep {
    // 0 asks for everything queued, a negative count is refused.
    std::int32_t maximumCount;
    HRESULT status;
    std::size_t bytes;
    // -1 once the body has ended and the queue is drained; 0 means empty but still open.
    std::int32_t availableAfter;
};

struct ReadCase {
    const char* name;
    std::int64_t expectedLength;  // 0: none announced
    std::size_t delivered;
    // Has no effect when cut is set, because the test then calls DoneCut instead.
    bool done;
    std::vector<ReadStep> reads;
    bool cut = false;  // the body failed before its end
};

void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

class ReadStreamCases : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadStreamCases, ReadsGiveTheTabledResults)
{
    const ReadCase& c = GetParam();
    CVnQueueReadStream stream;
    stream.SetExpectedLength(c.expectedLength);
    const VnBytes produced = Sequence(c.delivered);
    // WriteToQueue treats a count of 0 as an invalid parameter and logs an error, so an empty body
    // skips it.
    if (c.delivered > 0)
        Produce(stream, produced);
    if (c.cut)
        stream.DoneCut();
    else if (c.done)
        stream.Done(true);
    // Position in the produced bytes; successive reads must join up without a gap or a repeat.
    std::size_t offset = 0;
    for (const ReadStep& step : c.reads) {
        VnBytes data {0xEE};
        EXPECT_EQ(stream.Read(step.maximumCount, data), step.status);
        // The remaining checks are skipped for a refused step, so its bytes and availableAfter
        // columns are not compared.
        if (step.status == E_INVALIDARG) {
            EXPECT_EQ(data, VnBytes {0xEE});  // a refused call leaves the result alone
            continue;
        }
        // Must be fatal: the comparison below walks produced for data.size() bytes from offset and
        // would run past its end if Read gave too many.
        ASSERT_EQ(data.size(), step.bytes);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), produced.begin() + static_cast<std::ptrdiff_t>(offset)));
        offset += data.size();
        std::int32_t available = 0;
        stream.get_AvailableBytes(available);
        EXPECT_EQ(available, step.availableAfter);
    }
}

// An error never swallows bytes that arrived: with 100 announced and 60 delivered, the first read
// gives the 60 with S_OK and only the next one fails. A row that leaves the stream open must not
// read from an emptied queue, because Read would wait for a producer that never comes.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadStreamCases,
    ::testing::Values(
        ReadCase {"ZeroMeansEverything", 0, 10, false, {{0, S_OK, 10, 0}}},
        ReadCase {"PartialReadLeavesTheRest", 0, 10, false, {{4, S_OK, 4, 6}, {0, S_OK, 6, 0}}},
        ReadCase {"WholeAnnouncedBodyEndsCleanly", 100, 100, true, {{0, S_OK, 100, -1}, {0, S_OK, 0, -1}}},
        ReadCase {"ShortBodyFailsTheLastRead", 100, 60, true, {{0, S_OK, 60, -1}, {0, VN_E_SHORT_BODY, 0, -1}}},
        ReadCase {"NothingAnnouncedNothingSent", 0, 0, true, {{0, S_OK, 0, -1}}},
        ReadCase {"NegativeCountIsRefused", 0, 5, false, {{-1, E_INVALIDARG, 0, 5}}},
        ReadCase {"ReadsAcrossChunks", 0, 10000, true, {{5000, S_OK, 5000, 5000}, {0, S_OK, 5000, -1}}},
        ReadCase {"CutBodyWithoutLengthFailsTheLastRead", 0, 10, true, {{0, S_OK, 10, -1}, {0, VN_E_SHORT_BODY, 0, -1}},
                  true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InterlockedBufferTest, KeepsOrderAcrossChunksAndRefusesNull)
{
    InterlockedBuffer buffer;
    const VnBytes bytes = Sequence(10000, 7);
    EXPECT_TRUE(buffer.Write(bytes.data(), 10000));
    EXPECT_EQ(buffer.Available(), 10000u);
    VnBytes out(10000);
    EXPECT_EQ(buffer.Read(out.data(), 5000), 5000u);
    // Asks for more than is left: 10000 - 5000 = 5000 bytes come back, not 9999.
    EXPECT_EQ(buffer.Read(out.data() + 5000, 9999), 5000u);
    EXPECT_EQ(out, bytes);
    EXPECT_EQ(buffer.Read(out.data(), 10), 0u);  // empty: never waits
    EXPECT_THROW(buffer.Write(nullptr, 1), std::invalid_argument);
    EXPECT_THROW(buffer.Read(nullptr, 1), std::invalid_argument);
    // The buffer is empty again here, so this one write reaches the limit exactly. Write answers
    // false, yet all the bytes are queued.
    const VnBytes big(InterlockedBuffer::kSoftLimit, 1);
    EXPECT_FALSE(buffer.Write(big.data(), static_cast<std::uint32_t>(big.size())));  // never refused, only reported
    EXPECT_EQ(buffer.Available(), InterlockedBuffer::kSoftLimit);
}

TEST(StreamTest, KindsAnswerTheirCapabilitiesAndRefuseTheOtherDirection)
{
    CVnQueueWriteStream writer;
    CVnQueueReadStream reader;
    // Neither 0 nor 1, so the first check fails if the getter leaves its argument untouched.
    std::int8_t flag = -1;
    writer.get_CanRead(flag);
    EXPECT_EQ(flag, 0);
    writer.get_CanWrite(flag);
    EXPECT_EQ(flag, 1);
    reader.get_CanRead(flag);
    EXPECT_EQ(flag, 1);
    reader.get_CanWrite(flag);
    EXPECT_EQ(flag, 0);

    VnBytes data {9};
    EXPECT_EQ(writer.Read(0, data), VN_E_READ_ON_WRITE_STREAM);
    EXPECT_EQ(data, VnBytes {9});
    // Refusing the direction sets the count to 0, whereas a write stream that refuses a bad range
    // leaves it alone, as WriteStreamCases checks with -7.
    std::int32_t written = 5;
    EXPECT_EQ(reader.Write(Sequence(3), 0, 3, written), VN_E_WRITE_ON_READ_STREAM);
    EXPECT_EQ(written, 0);

    std::int32_t position = 0;
    for (IVnStream* stream : {static_cast<IVnStream*>(&writer), static_cast<IVnStream*>(&reader)}) {
        stream->get_Position(position);
        EXPECT_EQ(position, -1);
    }
}

struct WriteCase {
    const char* name;
    std::int32_t startIndex;
    std::int32_t count;
    HRESULT status;
    // What ReadFromQueue must find afterwards; empty for a refused write.
    VnBytes queued;
};

void PrintTo(const WriteCase& c, std::ostream* out) { *out << c.name; }

class WriteStreamCases : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WriteStreamCases, WriteQueuesTheRangeOrRefusesIt)
{
    const WriteCase& c = GetParam();
    CVnQueueWriteStream stream;
    std::int32_t written = -7;
    EXPECT_EQ(stream.Write(VnBytes {1, 2, 3, 4, 5}, c.startIndex, c.count, written), c.status);
    if (c.status == S_OK)
        EXPECT_EQ(written, c.count);
    else
        EXPECT_EQ(written, -7);
    std::int32_t count = 0;
    // A maximum of 0 takes the whole queue. With nothing queued count is 0, so the vector built
    // from the block is empty.
    auto block = stream.ReadFromQueue(0, &count);
    EXPECT_EQ(VnBytes(block.get(), block.get() + count), c.queued);
    if (block) {
        EXPECT_EQ(block[count], 0);  // the extra terminating byte
    }
}

// The array has five bytes. Range ends exactly at its end, 2 + 3 = 5, and passes; BeyondTheArray
// needs 3 + 3 = 6 and is refused as a whole, not shortened.
INSTANTIATE_TEST_SUITE_P(Table, WriteStreamCases,
                         ::testing::Values(WriteCase {"Range", 2, 3, S_OK, {3, 4, 5}},
                                           WriteCase {"ZeroCount", 0, 0, E_INVALIDARG, {}},
                                           WriteCase {"NegativeStart", -1, 2, E_INVALIDARG, {}},
                                           WriteCase {"BeyondTheArray", 3, 3, E_INVALIDARG, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StreamTest, BadInternalWriteIsLoggedAndQueuesNothing)
{
    // The log is shared by all tests of the program, so older lines are dropped before the search.
    VnClearLog();
    CVnQueueWriteStream stream;
    const std::uint8_t byte = 1;
    EXPECT_EQ(stream.WriteToQueue(&byte, -1, 1), 0);
    EXPECT_EQ(stream.WriteToQueue(nullptr, 0, 1), 0);
    EXPECT_TRUE(stream.IsEmpty());
    const std::string log = VnReadLog();
    EXPECT_NE(log.find("Error in method [CVnQueueCustomStream::WriteToQueue]. Message: Invalid values of parameters: "
                       "(iStartIndex<0)||(iWriteCount<=0)."),
              std::string::npos);
    EXPECT_NE(log.find("Message: Input data is NULL."), std::string::npos);
}

struct DrainContext : CVnStreamCallbackContext {
    // Borrowed: the stream owns this context, not the other way round.
    CVnQueueWriteStream* stream = nullptr;
    VnBytes drained;
    int calls = 0;
};

HRESULT Drain(CVnStreamCallbackContext* context)
{
    // The cast holds because Drain is only registered together with a DrainContext.
    auto* drain = static_cast<DrainContext*>(context);
    ++drain->calls;
    while (!drain->stream->IsEmpty()) {  // re-enters the stream lock the writer holds
        // A turn takes at most 4096 bytes, so a write of 10000 needs at least three turns: 4096,
        // 4096 and 1808.
        std::int32_t count = 0;
        auto block = drain->stream->ReadFromQueue(4096, &count);
        drain->drained.insert(drain->drained.end(), block.get(), block.get() + count);
    }
    return S_OK;
}

TEST(StreamTest, WriteCallbackDrainsEveryWriteOnTheWritersThread)
{
    CVnQueueWriteStream stream;
    auto context = std::make_unique<DrainContext>();
    // Ownership moves into the stream below, so this plain pointer is kept to look at the results.
    // It is not used after the callback has been replaced.
    DrainContext* drain = context.get();
    drain->stream = &stream;
    EXPECT_EQ(stream.SetWriteCallback(&Drain, std::move(context)), nullptr);
    std::int32_t written = 0;
    stream.Write(Sequence(10000), 0, 10000, written);
    // The source is 50, 51, 52; start 1 and count 2 pick 51 and 52.
    stream.Write(Sequence(3, 50), 1, 2, written);
    // One call for each Write, however many chunks its bytes fill.
    EXPECT_EQ(drain->calls, 2);
    VnBytes expected = Sequence(10000);
    expected.push_back(51);
    expected.push_back(52);
    EXPECT_EQ(drain->drained, expected);
    EXPECT_EQ(stream.GetReadCount(), 10002);
    // Setting a callback returns the previous one. With none set, the next four bytes stay in the
    // queue.
    EXPECT_EQ(stream.SetWriteCallback(nullptr, nullptr), &Drain);
    stream.Write(Sequence(4), 0, 4, written);
    EXPECT_FALSE(stream.IsEmpty());
}

// A reader on an empty, open stream waits until the producer writes or finishes.
TEST(StreamTest, ReadWaitsForTheProducer)
{
    for (const bool finish : {false, true}) {
        CVnQueueReadStream stream;
        // Starts as a failure, so S_OK can only come from the reader thread.
        HRESULT status = E_FAIL;
        VnBytes data;
        std::thread reader([&] { status = stream.Read(0, data); });
        if (finish)
            stream.Done(true);
        else
            Produce(stream, Sequence(3));
        // Joining first makes it legal to look at status and data, which the thread writes without
        // a lock.
        reader.join();
        EXPECT_EQ(status, S_OK);
        EXPECT_EQ(data.size(), finish ? 0u : 3u);
    }
}

// Many readers wait on one stream at once; however the wait ends, every one of them is answered.
struct WaitersCase {
    const char* name;
    // Ends the wait, either through the stream or by giving up the calls.
    std::function<void(CVnQueueReadStream&, std::stop_source&)> end;
    HRESULT answer;
};
void PrintTo(const WaitersCase& c, std::ostream* out) { *out << c.name; }

class EveryWaiterWakes : public ::testing::TestWithParam<WaitersCase> {};

TEST_P(EveryWaiterWakes, WhenTheWaitEnds)
{
    constexpr int kWaiters = 20;
    CVnQueueReadStream stream;
    std::stop_source callsGivenUp;
    std::atomic<int> started {0};
    // S_FALSE is an answer no row expects, so a reader that was never answered is noticed. The
    // vector has its full size before the threads start, and each thread writes its own element
    // only.
    std::vector<HRESULT> answers(kWaiters, S_FALSE);
    std::vector<std::thread> readers;
    for (int i = 0; i < kWaiters; ++i)
        readers.emplace_back([&, i] {
            // Made on the thread that calls Read and alive until Read returns; it ties the stop
            // source to that thread's call.
            const CVnCallStopScope call(callsGivenUp.get_token());
            ++started;
            VnBytes data;
            answers[static_cast<std::size_t>(i)] = stream.Read(0, data);
        });
    // started is raised before Read is called, so reaching 20 does not yet mean that the readers
    // are waiting.
    while (started < kWaiters)
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let them reach their wait
    GetParam().end(stream, callsGivenUp);
    for (std::thread& reader : readers)
        reader.join();
    for (const HRESULT answer : answers)
        EXPECT_EQ(answer, GetParam().answer);
}

// No length is announced, so Done(true) counts as a complete body. The last row leaves the stream
// open: only the stop request ends those waits.
INSTANTIATE_TEST_SUITE_P(
    Table, EveryWaiterWakes,
    ::testing::Values(
        WaitersCase {"BodyEnds", [](CVnQueueReadStream& s, std::stop_source&) { s.Done(true); }, S_OK},
        WaitersCase {"BodyIsCut", [](CVnQueueReadStream& s, std::stop_source&) { s.DoneCut(); }, VN_E_SHORT_BODY},
        WaitersCase {"CallsAreGivenUp", [](CVnQueueReadStream&, std::stop_source& calls) { calls.request_stop(); },
                     E_ABORT}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StreamTest, ManyBlocksCrossThreadsIntact)
{
    CVnQueueReadStream stream;
    constexpr int kBlocks = 2000;
    std::thread producer([&] {
        for (int i = 0; i < kBlocks; ++i)
            Produce(stream, Sequence(1000, static_cast<std::uint8_t>(i)));
        stream.Done(true);
    });
    VnBytes all;
    for (;;) {
        VnBytes data;
        // 777 does not divide the block size of 1000, so reads keep crossing block borders.
        ASSERT_EQ(stream.Read(777, data), S_OK);
        if (data.empty())
            break;
        all.insert(all.end(), data.begin(), data.end());
    }
    producer.join();
    ASSERT_EQ(all.size(), 1000u * kBlocks);
    // Block i starts with i modulo 256, for example 44 for block 300, so a lost or swapped
    // neighbour shows.
    for (int i = 0; i < kBlocks; ++i)
        ASSERT_EQ(all[static_cast<std::size_t>(i) * 1000], static_cast<std::uint8_t>(i));
}

TEST(StreamTest, ReopenStartsAFreshBody)
{
    CVnQueueReadStream stream;
    stream.SetExpectedLength(10);
    Produce(stream, Sequence(10));
    stream.Done(true);
    stream.Reopen();
    std::int32_t available = 7;
    stream.get_AvailableBytes(available);
    // 0 and not -1: the stream counts as open again, and the ten unread bytes are gone.
    EXPECT_EQ(available, 0);
    EXPECT_FALSE(stream.IsDone());
    EXPECT_EQ(stream.GetReadCount(), 0);
    stream.Done(true);
    VnBytes data;
    EXPECT_EQ(stream.Read(0, data), S_OK);  // nothing announced any more: no short body
    stream.Done(false);                     // reopened without a signal
    EXPECT_FALSE(stream.IsDone());
}

}  // namespace
