#include "server/http/VnQueueReadStream.h"

#include "server/http/ReceiveThreadWrapper.h"
#include "server/http/VnBodySink.h"
#include "server/http/VnTransferErrors.h"
#include "platform/VnErrorInfo.h"

CVnQueueReadStream::~CVnQueueReadStream()
{
    // The producer must no longer mark (or fill) a stream that is going away; dropping our
    // reference may stop and join the receive thread.
    if (m_producer) {
        m_producer->DetachDoneTarget(this);
        m_producer.reset();
    }
}

HRESULT CVnQueueReadStream::get_CanRead(std::int8_t& canRead)
{
    canRead = 1;
    return S_OK;
}

HRESULT CVnQueueReadStream::get_CanWrite(std::int8_t& canWrite)
{
    canWrite = 0;
    return S_OK;
}

HRESULT CVnQueueReadStream::get_AvailableBytes(std::int32_t& available)
{
    std::lock_guard guard(m_streamLock);
    available = QueuedBytes();
    if (available == 0 && m_done.load())
        available = -1;
    return S_OK;
}

HRESULT CVnQueueReadStream::Read(std::int32_t maximumCount, VnBytes& data)
{
    if (maximumCount < 0)
        return E_INVALIDARG;
    std::int32_t count = 0;
    std::unique_ptr<std::uint8_t[]> block = ReadFromQueue(maximumCount, &count);
    if (count <= 0 && VnCurrentCallStopToken().stop_requested()) {
        data.clear();
        return E_ABORT;  // the caller let go of the stream or left while it waited
    }
    return Delivered(block, count, data);
}

std::optional<HRESULT> CVnQueueReadStream::ReadIfReady(std::int32_t maximumCount, VnBytes& data)
{
    if (maximumCount < 0)
        return E_INVALIDARG;
    std::int32_t count = 0;
    std::unique_ptr<std::uint8_t[]> block;
    {
        // Held from the look to the take, so that no other reader empties the queue in between.
        const std::unique_lock guard(m_streamLock, std::try_to_lock);
        if (!guard.owns_lock() || !HasDataOrIsDone())
            return std::nullopt;
        block = TakeFromQueue(maximumCount, count);
    }
    if (count > 0)
        NotifyProducerOfRoom();  // outside the stream's lock: the producer holds its own while it fills us
    return Delivered(block, count, data);
}

HRESULT CVnQueueReadStream::Delivered(const std::unique_ptr<std::uint8_t[]>& block, std::int32_t count, VnBytes& data)
{
    if (count < 0) {
        data.clear();
        if (const std::uint32_t error = m_cutError.load(); error != 0)
            VnSetErrorInfo(VN_E_SHORT_BODY, error, VnTransferErrorText(error));
        return VN_E_SHORT_BODY;
    }
    if (block)
        data.assign(block.get(), block.get() + count);
    else
        data.clear();
    return S_OK;
}

HRESULT CVnQueueReadStream::Write(const VnBytes&, std::int32_t, std::int32_t, std::int32_t& written)
{
    written = 0;
    return VN_E_WRITE_ON_READ_STREAM;
}

std::int32_t CVnQueueReadStream::WriteToQueue(const std::uint8_t* data, std::int32_t startIndex, std::int32_t count)
{
    const std::int32_t taken = CVnQueueCustomStream::WriteToQueue(data, startIndex, count);
    SignalData();
    return taken;
}

std::unique_ptr<std::uint8_t[]> CVnQueueReadStream::ReadFromQueue(std::int32_t maximumCount, std::int32_t* count)
{
    std::int32_t local = 0;
    std::int32_t& delivered = count != nullptr ? *count : local;
    WaitForData();
    std::unique_ptr<std::uint8_t[]> block = TakeFromQueue(maximumCount, delivered);
    if (delivered > 0)
        NotifyProducerOfRoom();
    return block;
}

std::unique_ptr<std::uint8_t[]> CVnQueueReadStream::TakeFromQueue(std::int32_t maximumCount, std::int32_t& count)
{
    std::unique_ptr<std::uint8_t[]> block = CVnQueueCustomStream::ReadFromQueue(maximumCount, &count);
    if (count == 0 && m_done.load() && (m_cut.load() || GetReadCount() < m_expectedLength.load()))
        count = -1;
    return block;
}

bool CVnQueueReadStream::HasDataOrIsDone()
{
    std::int32_t available = 0;
    get_AvailableBytes(available);
    return available != 0 || m_done.load();
}

void CVnQueueReadStream::WaitForData()
{
    // Each waiter looks at the stream itself, so that many readers waiting at once all see the end
    // (one that wakes first takes no signal away from the others); a signal between the check and
    // the wait is not lost, as the producer changes the stream before it takes the event lock.
    std::unique_lock lock(m_eventLock);
    m_dataEvent.wait(lock, VnCurrentCallStopToken(), [this] { return HasDataOrIsDone(); });
}

void CVnQueueReadStream::SignalData()
{
    { std::lock_guard lock(m_eventLock); }  // pairs with the waiters' check
    m_dataEvent.notify_all();
}

void CVnQueueReadStream::Done(bool done)
{
    m_done.store(done);
    if (done)
        SignalData();
}

void CVnQueueReadStream::DoneCut(std::uint32_t transferError)
{
    m_cutError.store(transferError);
    m_cut.store(true);
    Done(true);
}

void CVnQueueReadStream::SetExpectedLength(std::int64_t length) { m_expectedLength.store(length); }

void CVnQueueReadStream::AttachProducer(std::shared_ptr<ReceiveThreadWrapper> producer)
{
    std::shared_ptr<ReceiveThreadWrapper> previous;
    {
        std::lock_guard guard(m_streamLock);
        previous = std::exchange(m_producer, std::move(producer));
    }
    if (previous)
        previous->DetachDoneTarget(this);
}

void CVnQueueReadStream::Reopen()
{
    {
        std::lock_guard guard(m_streamLock);
        DiscardQueue();
        m_expectedLength.store(0);
        m_cut.store(false);
        m_cutError.store(0);
        m_done.store(false);
        m_sink.reset();
    }
}

HRESULT CVnQueueReadStream::OpenReadDescriptor(CVnFileDescriptor& descriptor)
{
    CVnBodySink::Pipe pipe = CVnBodySink::MakePipe();
    if (!pipe.readEnd)
        return E_OUTOFMEMORY;  // the process or the user has no descriptors or pipe buffers left
    auto sink = std::make_shared<CVnBodySink>(std::move(pipe.writeEnd));
    const std::shared_ptr<ReceiveThreadWrapper> producer = Producer();
    if (!producer || !producer->AttachSink(sink))
        return E_UNEXPECTED;  // one descriptor per body
    {
        std::lock_guard guard(m_streamLock);
        m_sink = sink;
    }
    descriptor = std::move(pipe.readEnd);
    return S_OK;
}

HRESULT CVnQueueReadStream::GetReadOutcome(std::int64_t& length)
{
    length = 0;
    std::shared_ptr<CVnBodySink> sink;
    {
        std::lock_guard guard(m_streamLock);
        sink = m_sink;
    }
    if (!sink)
        return E_UNEXPECTED;  // no descriptor was opened for this body
    std::uint32_t error = 0;
    const HRESULT hr = sink->WaitOutcome(error);
    length = static_cast<std::int64_t>(sink->Moved());
    if (hr == VN_E_SHORT_BODY && error != 0)
        VnSetErrorInfo(hr, error, VnTransferErrorText(error));
    return hr;
}

std::unique_ptr<std::uint8_t[]> CVnQueueReadStream::TakeQueued(std::int32_t maximumCount, std::int32_t& count)
{
    return CVnQueueCustomStream::ReadFromQueue(maximumCount, &count);
}

HRESULT CVnQueueReadStream::EndStatus(std::int64_t bypassed, std::uint32_t& transferError)
{
    transferError = 0;
    if (!m_done.load())
        return E_ABORT;
    transferError = m_cutError.load();
    if (m_cut.load() || GetReadCount() + bypassed < m_expectedLength.load())
        return VN_E_SHORT_BODY;
    return S_OK;
}

std::shared_ptr<ReceiveThreadWrapper> CVnQueueReadStream::Producer()
{
    std::lock_guard guard(m_streamLock);
    return m_producer;
}

void CVnQueueReadStream::NotifyProducerOfRoom()
{
    if (const std::shared_ptr<ReceiveThreadWrapper> producer = Producer())
        producer->NotifyRoom();
}

void CVnQueueReadStream::OnClientHold(bool held)
{
    if (const std::shared_ptr<ReceiveThreadWrapper> producer = Producer())
        producer->ReaderHold(held);
}
