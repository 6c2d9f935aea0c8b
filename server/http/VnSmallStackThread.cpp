#include "server/http/VnSmallStackThread.h"

#include <memory>

CVnSmallStackThread::~CVnSmallStackThread() { Join(); }

bool CVnSmallStackThread::Start(std::function<void()> body, std::size_t stackBytes)
{
    if (m_running)
        return false;
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0)
        return false;
    ::pthread_attr_setstacksize(&attributes, stackBytes);
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    m_running = ::pthread_create(&m_thread, &attributes, &CVnSmallStackThread::Run, owned.get()) == 0;
    ::pthread_attr_destroy(&attributes);
    if (m_running)
        static_cast<void>(owned.release());  // the thread owns it now
    return m_running;
}

void CVnSmallStackThread::Join()
{
    if (!m_running)
        return;
    ::pthread_join(m_thread, nullptr);
    m_running = false;
}

void* CVnSmallStackThread::Run(void* body)
{
    const std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(body));
    (*owned)();
    return nullptr;
}
