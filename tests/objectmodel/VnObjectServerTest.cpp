// The export layer with objects of this test behind it, on a real bus and on its direct socket:
// objects handed out become paths with references per client, calls run concurrently, and
// clients that leave free what they held. The client side is the client library (and raw GDBus
// for a dying client). The library's clients take the direct socket unless VN_CLIENT_DIRECT=0
// (ctest runs these cases both ways).
#include "client/VnCallFailure.h"
#include "client/VnConduvaClient.h"
#include "platform/VnDBusProtocol.h"
#include "server/idl/VnClientEvents.h"
#include "platform/VnErrorInfo.h"
#include "server/platform/VnObjectServer.h"
#include "tests/support/VnTestBus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace {

// The server changes this on its own threads while the tests read it, hence the atomic. SetUp sets
// it to zero, and TearDown expects zero again once the server is gone.
std::atomic<int> gAliveObjects{0};

// Counts itself so a test sees when the server let an object go.
struct Counted {
    Counted() { ++gAliveObjects; }
    // Copies must count too. A defaulted copy constructor would skip the increment while the
    // destructor still decremented, and the total would drift below the true number.
    Counted(const Counted&) { ++gAliveObjects; }
    ~Counted() { --gAliveObjects; }
};

// A gate a blocking member waits on, until it opens or the member's call is given up.
struct Gate {
    std::mutex mutex;
    // The plain condition_variable has no wait that takes a stop token, so the _any variant is
    // needed. Both directions share it: Wait announces itself on it, and Open wakes Wait through
    // it.
    std::condition_variable_any changed;
    // Set by Wait and left set. A test that sends a second reader to the gate has to clear it
    // under the mutex first, or AwaitWaiter returns at once for a reader that has not arrived.
    bool waiting = false;
    bool open = false;
    // Returns the value of the predicate when the wait ends: true if the gate is open, false if a
    // stop was requested while it was still closed. An open gate lets the caller through without
    // blocking.
    bool Wait()
    {
        std::unique_lock lock(mutex);
        // Set under the same mutex that the wait below releases. AwaitWaiter can therefore see it
        // only once this thread is really waiting or has already passed the gate, never in
        // between.
        waiting = true;
        changed.notify_all();
        return changed.wait(lock, VnCurrentCallStopToken(), [this] { return open; });
    }
    // Has no time limit, so the test must already have started a call that reaches the gate on
    // another thread.
    void AwaitWaiter()
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return waiting; });
    }
    // Nothing closes the gate again, so after this each later Read of the test passes straight
    // through. Tests that don't care about blocking call it first.
    void Open()
    {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

// A list in memory with a read cursor. Next and Skip move the cursor, Reset returns it to the
// start, and a clone gets its own.
class FakeEnum : public IVnEnumVARIANT, Counted {
public:
    explicit FakeEnum(std::vector<VnVariant> items) : items_(std::move(items)) {}
    // Hands out up to celt items from the cursor on, and says S_FALSE when fewer were left. With
    // three items, Next(2) gives two and S_OK, and a following Next(5) gives the last one and
    // S_FALSE.
    HRESULT Next(std::uint32_t celt, std::vector<VnVariant>& items) override
    {
        items.clear();
        while (items.size() < celt && position_ < items_.size())
            items.push_back(items_[position_++]);
        return items.size() == celt ? S_OK : S_FALSE;
    }
    HRESULT Skip(std::uint32_t celt) override
    {
        // The cursor stops at the end of the list, so a later Next finds nothing left instead of
        // reading past it. The answer is S_OK even if fewer items were skipped than asked for.
        position_ = std::min<std::size_t>(items_.size(), position_ + celt);
        return S_OK;
    }
    HRESULT Reset() override
    {
        position_ = 0;
        return S_OK;
    }
    HRESULT Clone(std::shared_ptr<IVnEnumVARIANT>& copy) override
    {
        // Only the items are copied, not the cursor, so the copy starts at its first item wherever
        // this one stands. Being a new object, it also gets a path of its own from the server.
        copy = std::make_shared<FakeEnum>(items_);
        return S_OK;
    }

private:
    std::vector<VnVariant> items_;
    // Index of the next item to hand out, between 0 and items_.size(); at the upper end the list
    // is used up.
    std::size_t position_ = 0;
};

// A byte queue: Write appends at the back, and Read takes from the front after passing the gate.
// Since a request and its results share one stream, bytes written to the request's body can be
// read back.
class FakeStream : public IVnStream, Counted {
public:
    static constexpr std::int32_t kTransferFailure = -2;  // a Write of this count fails as a transfer would
    explicit FakeStream(Gate* gate) : gate_(gate) {}
    // The comma operator sets the out parameter and then yields S_OK as the return value. The
    // short getters and setters of these fakes are all written in this way.
    HRESULT get_CanRead(std::int8_t& v) override { return v = 1, S_OK; }
    HRESULT get_CanWrite(std::int8_t& v) override { return v = 0, S_OK; }
    HRESULT get_AvailableBytes(std::int32_t& v) override { return v = static_cast<std::int32_t>(data_.size()), S_OK; }
    // Leaves error information behind and still succeeds: it must not reach a later call.
    HRESULT get_Position(std::int32_t& v) override
    {
        VnSetErrorInfo(E_INVALIDARG, 12029, "left behind");
        // A negative number, so that the test also sees the sign survive the trip to the client.
        return v = -7, S_OK;
    }
    // Returns at most maximumCount bytes and removes them from the queue. S_FALSE means that the
    // queue is now empty: with 6 bytes queued, Read(100) gives those 6 and S_FALSE, and an empty
    // stream gives no bytes and S_FALSE.
    HRESULT Read(std::int32_t maximumCount, VnBytes& data) override
    {
        // Waits before touching data_, so a call that is given up takes no bytes from the queue.
        // Without a gate there is no wait.
        if (gate_ != nullptr && !gate_->Wait())
            return E_ABORT;
        const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(maximumCount), data_.size());
        data.assign(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(n));
        data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(n));
        return data_.empty() ? S_FALSE : S_OK;
    }
    HRESULT Write(const VnBytes& data, std::int32_t startIndex, std::int32_t writeCount, std::int32_t& written) override
    {
        // Has to come before the range check, which would turn this negative count into
        // E_INVALIDARG.
        if (writeCount == kTransferFailure) {
            // The code, the number and the text are all compared on the client side, so the three
            // must stay in step with AFailureCarriesItsOwnCallsErrorInformationOnly.
            VnSetErrorInfo(VN_E_CONNECTION_FAILED, 12007, "the host name could not be resolved");
            return VN_E_CONNECTION_FAILED;
        }
        // The part to write must lie within data. For 8 bytes, start 1 and count 6 end at 7 and
        // pass, while start 4 and count 10 end at 14 and are refused. A refusal sets no error
        // information and leaves the queue as it was.
        if (startIndex < 0 || writeCount < 0 || static_cast<std::size_t>(startIndex + writeCount) > data.size())
            return E_INVALIDARG;
        data_.insert(data_.end(), data.begin() + startIndex, data.begin() + startIndex + writeCount);
        written = writeCount;
        return S_OK;
    }

private:
    // Borrowed from the fixture, which outlives the server thread because TearDown joins that
    // thread.
    Gate* gate_;
    VnBytes data_;
};

// Holds the stream of the request that made it, so the stream stays alive until both the request
// and the result have let go of it.
class FakeResult : public IVnWebResult, Counted {
public:
    explicit FakeResult(std::shared_ptr<IVnStream> stream) : stream_(std::move(stream)) {}
    HRESULT get_ResultCode(std::int32_t& code) override { return code = 204, S_OK; }
    HRESULT get_Headers(std::shared_ptr<IVnEnumVARIANT>& headers) override
    {
        // A new enumerator on each call, unlike FakeRequest, which hands out the same one every
        // time.
        headers = std::make_shared<FakeEnum>(std::vector<VnVariant>{std::string("Server: fake")});
        return S_OK;
    }
    HRESULT get_DataStream(std::shared_ptr<IVnStream>& stream) override { return stream = stream_, S_OK; }
    HRESULT GetHeaderValue(const std::string& name, std::string& value) override
    {
        // Lets a test raise a C++ exception inside a member by asking for this name; any other
        // name gets an ordinary answer.
        if (name == "throw")
            throw std::runtime_error("member threw");
        value = "value of " + name;
        return S_OK;
    }
    HRESULT get_EffectiveUrl(std::string& url) override { return url = "http://fake/", S_OK; }

private:
    std::shared_ptr<IVnStream> stream_;
};

// Creates its headers and its stream once and hands out the same objects on each call, which is
// what lets a test see one object keep one path. A request therefore adds three to gAliveObjects:
// itself, the headers and the stream.
class FakeRequest : public IVnWebRequest, Counted {
public:
    explicit FakeRequest(Gate* gate)
        : headers_(std::make_shared<FakeEnum>(std::vector<VnVariant>{std::string("A: 1"), std::string("B: 2"),
                                                                     std::string("C: 3")})),
          stream_(std::make_shared<FakeStream>(gate))
    {
    }
    HRESULT AddHeader(const std::string& key, const std::string&) override { return key.empty() ? S_FALSE : S_OK; }
    HRESULT get_Headers(std::shared_ptr<IVnEnumVARIANT>& headers) override { return headers = headers_, S_OK; }
    HRESULT get_UserAgent(std::string& v) override { return v = userAgent_, S_OK; }
    HRESULT put_UserAgent(const std::string& v) override { return userAgent_ = v, S_OK; }
    HRESULT get_UserName(std::string&) override { return E_NOTIMPL; }
    HRESULT put_UserName(const std::string&) override { return E_NOTIMPL; }
    HRESULT get_Password(std::string&) override { return E_NOTIMPL; }
    HRESULT put_Password(const std::string&) override { return E_NOTIMPL; }
    // Fails without setting error information. The error information test uses this to show that
    // nothing left behind by an earlier call is attached to it.
    HRESULT get_url(std::string&) override { return E_NOTIMPL; }
    HRESULT put_url(const std::string&) override { return E_NOTIMPL; }
    HRESULT get_method(std::string&) override { return E_NOTIMPL; }
    // One verb is refused, so that a test can see a member's own failure code come back through
    // Invoke.
    HRESULT put_method(const std::string& v) override { return v == "BREW" ? VN_E_UNKNOWN_VERB : S_OK; }
    HRESULT get_DataStream(std::shared_ptr<IVnStream>& stream) override { return stream = stream_, S_OK; }
    // Transfers nothing; the result just shares the request's stream.
    HRESULT Execute(std::shared_ptr<IVnWebResult>& result) override
    {
        result = std::make_shared<FakeResult>(stream_);
        return S_OK;
    }

private:
    std::string userAgent_;
    std::shared_ptr<IVnEnumVARIANT> headers_;
    std::shared_ptr<IVnStream> stream_;
};

class FakeSession : public IVnWebSession, Counted {
public:
    // The process handle is kept only to be read back, which shows that an argument arrived and
    // that a path leads to the right session.
    FakeSession(OLE_HANDLE process, Gate* gate) : process_(process), gate_(gate) {}
    HRESULT get_ProcessHandle(OLE_HANDLE& h) override { return h = process_, S_OK; }
    HRESULT get_WindowHandle(OLE_HANDLE& h) override { return h = 0, S_OK; }
    HRESULT CreateWebRequest(const std::string&, const std::string&, std::shared_ptr<IVnWebRequest>& r) override
    {
        r = std::make_shared<FakeRequest>(gate_);
        return S_OK;
    }
    HRESULT CreateProxy(std::shared_ptr<IVnWebProxy>&) override { return E_NOTIMPL; }
    HRESULT CreateTunnel(const std::string&, std::int32_t, std::shared_ptr<IVnWebTunnel>&) override
    {
        return E_NOTIMPL;
    }

private:
    OLE_HANDLE process_;
    Gate* gate_;
};

// Not derived from Counted, so gAliveObjects covers only the objects handed out below it. Whether
// the access object is held shows in the fixture's locks_ instead.
class FakeAccess : public IVnConduva {
public:
    explicit FakeAccess(Gate* gate) : gate_(gate) {}
    HRESULT ShowConfigurationDialog(OLE_HANDLE) override { return E_NOTIMPL; }
    HRESULT GetConfigurationValue(const std::string&, std::string&) override { return E_NOTIMPL; }
    HRESULT SetConfigurationValue(const std::string&, const std::string&) override { return E_NOTIMPL; }
    HRESULT CreateSession(OLE_HANDLE process, OLE_HANDLE, std::int32_t, std::shared_ptr<IVnWebSession>& s) override
    {
        s = std::make_shared<FakeSession>(process, gate_);
        return S_OK;
    }
    // Echoes its argument, so a caller can tell whether the reply it got belongs to the call it
    // sent.
    HRESULT GetInfo(const VnVariant& query, VnVariant& result) override { return result = query, S_OK; }
    HRESULT GetExtensionInterface(const std::string&, std::shared_ptr<IVnUnknown>& e) override
    {
        e.reset();
        return S_OK;
    }
    HRESULT CheckShutdown(std::int8_t& r) override { return r = 1, S_OK; }
    HRESULT SaveConfiguration() override { return E_NOTIMPL; }
    HRESULT LoadConfiguration() override { return E_NOTIMPL; }

private:
    Gate* gate_;
};

// Waits (bounded) for a condition that the server reaches on its own threads.
template <class Condition>
bool Eventually(Condition condition)
{
    // At most 1000 sleeps of 10 ms, so about ten seconds before giving up. A condition that
    // already holds costs no sleep.
    for (int i = 0; i < 1000; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One more look after the last sleep, in case the condition came true during it.
    return condition();
}

// The export layer serving on its own thread and main context, owning the server's bus name.
class ObjectServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Reset before the server thread starts, so that no object of this test can be missed.
        gAliveObjects = 0;
        std::promise<void> ready;
        serverThread_ = std::thread([this, &ready] { Serve(ready); });
        // Returns once Serve has started the server and asked for the bus name, so a test's first
        // call finds a server there.
        ready.get_future().wait();
    }

    void TearDown() override
    {
        // Posted to the server's context, so the loop is told to quit by the thread that runs it.
        // The lambda captures nothing, as a GSourceFunc must be a plain function, and gets the
        // loop as its argument; G_SOURCE_REMOVE makes it run only once.
        g_main_context_invoke(context_, [](gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); return G_SOURCE_REMOVE; }, loop_);
        // Must come before the count below: Serve stops and destroys the server on that thread,
        // and only then have the last references gone.
        serverThread_.join();
        EXPECT_EQ(gAliveObjects.load(), 0);
    }

    // On the default main context, as in the server process: the direct socket's peers and their
    // closing are served there.
    void Serve(std::promise<void>& ready)
    {
        context_ = g_main_context_ref(g_main_context_default());
        // GDBus delivers calls and signals to the context that is the thread's default when they
        // are registered, so this has to happen before the server is created.
        g_main_context_push_thread_default(context_);
        loop_ = g_main_loop_new(context_, FALSE);
        GDBusConnection* connection = bus_.Connect();
        {
            // The callbacks take a lock, drop a lock and make the access object, in this order.
            // The enclosing block destroys the server before the connection it was given is closed
            // below.
            CVnObjectServer server(connection, {[this] { ++locks_; }, [this] { --locks_; },
                                                [this] {
                                                    // Counts how often the server asks for an access
                                                    // object; two clients at once must still lead to
                                                    // one.
                                                    ++accessObjectsMade_;
                                                    return std::make_shared<FakeAccess>(&gate_);
                                                }});
            GError* error = nullptr;
            ASSERT_TRUE(server.Start(&error));
            std::string failure;
            EXPECT_TRUE(server.ListenDirect(bus_.RuntimeDir(), failure)) << failure;
            // Asked for only after the server has started, so whoever finds the name finds the
            // objects as well. The synchronous call works although the loop isn't running yet,
            // because GDBus receives replies on its own worker thread.
            GVariant* owned = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                          "org.freedesktop.DBus", "RequestName",
                                                          g_variant_new("(su)", VN_BUS_NAME, 4u), nullptr,
                                                          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
            g_variant_unref(owned);
            ready.set_value();
            g_main_loop_run(loop_);
            // Runs on the thread that served the calls, after its loop has ended and while the
            // connection is still open.
            server.Stop();
        }
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
        g_main_loop_unref(loop_);
        // Has to be done by the thread that pushed the context, and before this function's own
        // reference to it is dropped.
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    // Goes through the library's own choice of transport and checks that it is the direct socket
    // exactly when that is allowed. The checks don't end the test, so it goes on even after a
    // failed Create.
    CVnConduvaClient Access()
    {
        CVnConduvaClient access;
        EXPECT_EQ(CVnConduvaClient::Create(access), S_OK);
        EXPECT_EQ(access.IsDirect(), CVnClientConnection::DirectAllowed());
        return access;
    }

    // A POST request's body stream (a FakeStream, whose Read waits at the gate), through a session
    // of its own.
    CVnStreamClient RequestBodyStream() { return RequestBodyStream(Access()); }
    // The handles and the URL are fillers that the fakes accept unchecked. As a failure here
    // doesn't stop the caller, some tests check the returned stream before they use it.
    CVnStreamClient RequestBodyStream(const CVnConduvaClient& access)
    {
        CVnWebSessionClient session;
        CVnWebRequestClient request;
        CVnStreamClient stream;
        EXPECT_EQ(access.CreateSession(0, 0, 0, session), S_OK);
        EXPECT_EQ(session.CreateWebRequest("u", "POST", request), S_OK);
        EXPECT_EQ(request.get_DataStream(stream), S_OK);
        return stream;
    }

    // Declared first, so it exists before SetUp starts the thread that connects to it and is
    // destroyed after the other members.
    CVnTestBus bus_{std::vector<std::string>{}};
    // New for each test, and closed to begin with.
    Gate gate_;
    // Locks taken minus locks dropped, as reported by the server: one for the access object while
    // anyone holds it, one for each other object handed out, and those taken with LockServer.
    std::atomic<long> locks_{0};
    std::atomic<int> accessObjectsMade_{0};
    std::thread serverThread_;
    // Set by the server thread before it fulfils the promise that SetUp waits for, so TearDown may
    // read this and loop_ without a lock.
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
};

TEST_F(ObjectServerTest, ObjectsHandedOutBecomePathsAndGoWithTheLastRelease)
{
    gate_.Open();
    CVnConduvaClient access = Access();
    EXPECT_EQ(access.Path(), VN_ROOT_PATH);
    EXPECT_EQ(locks_.load(), 1);

    CVnWebSessionClient session;
    ASSERT_EQ(access.CreateSession(4711, 0, 1, session), S_OK);
    EXPECT_TRUE(session.Path().starts_with("/de/varnel/VnConduva/Session/")) << session.Path();
    std::uint32_t process = 0;
    EXPECT_EQ(session.get_ProcessHandle(process), S_OK);
    EXPECT_EQ(process, 4711u);

    CVnWebRequestClient request;
    ASSERT_EQ(session.CreateWebRequest("http://127.0.0.1/", "GET", request), S_OK);
    CVnWebResultClient result;
    ASSERT_EQ(request.Execute(result), S_OK);
    CVnStreamClient stream;
    ASSERT_EQ(result.get_DataStream(stream), S_OK);
    std::int32_t code = 0;
    EXPECT_EQ(result.get_ResultCode(code), S_OK);
    EXPECT_EQ(code, 204);
    // One lock each for the access object, the session, the request, the result and the stream.
    // The request's headers exist too but were never handed out, so they don't count.
    EXPECT_TRUE(Eventually([&] { return locks_.load() == 5; })) << locks_.load();

    session.Release();
    request.Release();
    result.Release();
    stream.Release();
    // Reaching zero also covers the headers, which only the request held, and the stream, which
    // the request and the result shared.
    EXPECT_TRUE(Eventually([] { return gAliveObjects.load() == 0; })) << gAliveObjects.load();
    EXPECT_TRUE(Eventually([&] { return locks_.load() == 1; }));
    access.Release();
    EXPECT_TRUE(Eventually([&] { return locks_.load() == 0; }));
}

TEST_F(ObjectServerTest, TheSameObjectKeepsOnePathAndCopiesShareOneReference)
{
    CVnConduvaClient access = Access();
    CVnWebSessionClient session;
    CVnWebRequestClient request;
    ASSERT_EQ(access.CreateSession(0, 0, 0, session), S_OK);
    ASSERT_EQ(session.CreateWebRequest("u", "GET", request), S_OK);
    CVnEnumVariantClient first, second;
    ASSERT_EQ(request.get_Headers(first), S_OK);
    ASSERT_EQ(request.get_Headers(second), S_OK);
    // FakeRequest returns the same object both times, and the server must recognise it instead of
    // making a second path.
    EXPECT_EQ(first.Path(), second.Path());
    EXPECT_TRUE(first.Path().starts_with("/de/varnel/VnConduva/Enum/"));

    // Two server references (one per get_Headers); the request holds the object as well.
    request.Release();
    // With the request and the first client gone, the reference behind second is all that keeps
    // the enumerator alive for the calls below.
    first.Release();
    std::vector<VnVariant> items;
    EXPECT_EQ(second.Next(2, items), S_OK);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(std::get<std::string>(items[1]), "B: 2");
    // Two of the three items are already read, so this gets only "C: 3".
    EXPECT_EQ(second.Next(5, items), S_FALSE);
    EXPECT_EQ(items.size(), 1u);
    EXPECT_EQ(second.Reset(), S_OK);
    EXPECT_EQ(second.Skip(2), S_OK);
    CVnEnumVariantClient copy;
    ASSERT_EQ(second.Clone(copy), S_OK);
    EXPECT_NE(copy.Path(), second.Path());
    // The original stands at its third item after Skip(2), but the clone begins at the first.
    EXPECT_EQ(copy.Next(1, items), S_OK);
    EXPECT_EQ(std::get<std::string>(items[0]), "A: 1");
}

TEST_F(ObjectServerTest, BytesTravelUnchangedBothWays)
{
    gate_.Open();
    const CVnStreamClient stream = RequestBodyStream();
    ASSERT_TRUE(stream);
    // Zeros, bytes above 127, a line feed and a carriage return: values that would be cut off or
    // changed if the data were handled as text on the way.
    const VnBytes bytes{0, 1, 2, 0, 255, 0x80, 10, 13};
    std::int32_t written = 0;
    EXPECT_EQ(stream.Write(bytes, 1, 6, written), S_OK);
    EXPECT_EQ(written, 6);
    EXPECT_EQ(stream.Write(bytes, 4, 10, written), E_INVALIDARG);
    VnBytes data;
    EXPECT_EQ(stream.Read(100, data), S_FALSE);
    // Start 1 and count 6 cover the indexes 1 to 6, so the end iterator is begin() + 7. The
    // refused second Write added nothing.
    EXPECT_EQ(data, VnBytes(bytes.begin() + 1, bytes.begin() + 7));
    std::int8_t canRead = 0;
    std::int32_t position = 0;
    EXPECT_EQ(stream.get_CanRead(canRead), S_OK);
    EXPECT_EQ(canRead, 1);
    EXPECT_EQ(stream.get_Position(position), S_OK);
    EXPECT_EQ(position, -7);
}

TEST_F(ObjectServerTest, AFailureCarriesItsOwnCallsErrorInformationOnly)
{
    gate_.Open();
    const CVnStreamClient stream = RequestBodyStream();
    ASSERT_TRUE(stream);
    std::int32_t written = 0;
    EXPECT_EQ(stream.Write({1}, 0, FakeStream::kTransferFailure, written), VN_E_CONNECTION_FAILED);
    VnCallFailure failure = VnLastCallFailure();
    EXPECT_EQ(failure.hr, VN_E_CONNECTION_FAILED);
    EXPECT_EQ(failure.transferError, 12007u);
    EXPECT_EQ(failure.text, "the host name could not be resolved");

    // get_Position leaves information behind on the connection's thread, where it is answered; a
    // failing member there (get_url) and one on a worker (Write) each carry only their own.
    CVnWebSessionClient session;
    CVnWebRequestClient request;
    // This access client is a temporary that is gone after the statement, while the session is
    // used on its own from then on.
    ASSERT_EQ(Access().CreateSession(0, 0, 0, session), S_OK);
    ASSERT_EQ(session.CreateWebRequest("u", "GET", request), S_OK);
    std::int32_t position = 0;
    std::string url;
    for (int i = 0; i < 8; ++i) {  // every worker thread has served a call that left information behind
        ASSERT_EQ(stream.get_Position(position), S_OK);
        EXPECT_EQ(request.get_url(url), E_NOTIMPL);
        failure = VnLastCallFailure();
        EXPECT_EQ(failure.hr, E_NOTIMPL);
        // get_Position has just set 12029, so a zero here shows that it did not reach this call.
        EXPECT_EQ(failure.transferError, 0u);
        ASSERT_EQ(stream.get_Position(position), S_OK);
        // Start 4 and count 10 don't fit into one byte, so the member fails without giving any
        // error information of its own.
        EXPECT_EQ(stream.Write({1}, 4, 10, written), E_INVALIDARG);
        failure = VnLastCallFailure();
        EXPECT_EQ(failure.hr, E_INVALIDARG);
        EXPECT_EQ(failure.transferError, 0u);
        // With no text from the member, the client gets the general text for the code and not
        // "left behind".
        EXPECT_EQ(failure.text, "One or more arguments are invalid");
    }
}

TEST_F(ObjectServerTest, ABlockingReadStallsNeitherTheBusNorOtherCalls)
{
    const CVnConduvaClient access = Access();
    const CVnStreamClient stream = RequestBodyStream(access);
    // Runs on a thread of its own, because the call returns only once the gate opens.
    auto reading = std::async(std::launch::async, [&] {
        VnBytes data;
        return stream.Read(10, data);
    });
    // Makes sure the read has reached the gate, so the calls that follow really overlap with it.
    gate_.AwaitWaiter();
    CVnConduvaClient other = Access();  // another client, while the read blocks
    VnVariant echoed;
    EXPECT_EQ(other.GetInfo(std::int32_t{42}, echoed), S_OK);
    EXPECT_EQ(std::get<std::int32_t>(echoed), 42);
    // The reader's own connection serves its other threads meanwhile, also with a session it
    // makes only now (a call sent while the reading thread waits on the connection).
    EXPECT_EQ(access.GetInfo(std::int32_t{7}, echoed), S_OK);
    CVnWebSessionClient session;
    EXPECT_EQ(access.CreateSession(3, 0, 0, session), S_OK);
    std::uint32_t process = 0;
    EXPECT_EQ(session.get_ProcessHandle(process), S_OK);
    EXPECT_EQ(process, 3u);
    // Until here only EXPECT may be used. An ASSERT would leave the test early, and the future
    // from std::async would then wait in its destructor for a read that nobody lets go on.
    gate_.Open();
    // Nothing was written to the stream, so the read ends with no bytes and S_FALSE.
    EXPECT_EQ(reading.get(), S_FALSE);
}

// The client library hands each reply to the thread that waits for it, however many threads
// share the connection.
TEST_F(ObjectServerTest, ThreadsSharingAConnectionEachGetTheirOwnReplies)
{
    CVnConduvaClient access = Access();
    std::vector<std::future<int>> threads;
    for (int t = 0; t < 8; ++t)
        threads.push_back(std::async(std::launch::async, [&access, t] {
            int wrong = 0;
            for (std::int32_t i = 0; i < 200; ++i) {
                // Different for each call of all threads, since i stays below 1000: thread 3 sends
                // 3017 in its round 17. A reply given to the wrong thread is thus noticed.
                const std::int32_t sent = t * 1000 + i;
                VnVariant echoed;
                // A failed call and an answer of another type both end up as a null pointer and
                // are counted as wrong.
                const auto* received =
                    access.GetInfo(sent, echoed) == S_OK ? std::get_if<std::int32_t>(&echoed) : nullptr;
                wrong += received != nullptr && *received == sent ? 0 : 1;
            }
            return wrong;
        }));
    for (std::future<int>& thread : threads)
        EXPECT_EQ(thread.get(), 0);
}

// A library call waiting for its reply ends when its bus connection closes, as the bus going away
// (0x80010108); the server gives up the call and lets go of the client's objects.
TEST_F(ObjectServerTest, ALibraryCallWaitingForItsReplyEndsWhenItsConnectionCloses)
{
    // A bus connection opened by the test itself, so that it can be closed below while the call is
    // waiting on it.
    std::shared_ptr<CVnClientConnection> connection;
    ASSERT_EQ(CVnClientConnection::OpenSessionBus(connection), S_OK);
    CVnConduvaClient access;
    ASSERT_EQ(CVnConduvaClient::Create(connection, access), S_OK);
    const CVnStreamClient stream = RequestBodyStream(access);
    auto reading = std::async(std::launch::async, [&] {
        VnBytes data;
        const HRESULT hr = stream.Read(10, data);
        // Asked for on the thread that made the call, directly after it, so that the returned code
        // and the recorded failure can be compared.
        return std::make_pair(hr, VnLastCallFailure().hr);
    });
    gate_.AwaitWaiter();
    g_dbus_connection_close_sync(connection->Raw(), nullptr, nullptr);
    EXPECT_EQ(reading.get(), std::make_pair(VN_E_DISCONNECTED, VN_E_DISCONNECTED));
    // The gate never opens in this test, so the objects can only go if the server ends the waiting
    // Read itself.
    EXPECT_TRUE(Eventually([] { return gAliveObjects.load() == 0; }));
    std::lock_guard lock(gate_.mutex);
    gate_.waiting = false;
}

TEST_F(ObjectServerTest, ObjectsAnswerOnlyTheirHolders)
{
    CVnConduvaClient owner = Access();
    CVnWebSessionClient session;
    ASSERT_EQ(owner.CreateSession(1, 2, 3, session), S_OK);
    // Another connection of this process calls the owner's session path.
    std::shared_ptr<CVnClientConnection> strangerConnection;
    ASSERT_EQ(CVnClientConnection::OpenSessionBus(strangerConnection), S_OK);
    GError* error = nullptr;
    // A raw call, because it can name a path that this connection was never given.
    GVariant* reply = g_dbus_connection_call_sync(strangerConnection->Raw(), session.ServerName().c_str(),
                                                  session.Path().c_str(), VN_IFACE_WEB_SESSION, "get_ProcessHandle",
                                                  nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    ASSERT_EQ(reply, nullptr);
    EXPECT_EQ(VnHResultFromError(error), E_ACCESSDENIED);
    g_error_free(error);
}

TEST_F(ObjectServerTest, AClientThatLeavesFreesWhatItHeld)
{
    // A raw connection, so nothing releases the objects on the client's behalf when it closes.
    GDBusConnection* dying = bus_.Connect();
    GVariant* created = g_dbus_connection_call_sync(dying, VN_BUS_NAME, VN_ROOT_PATH, VN_IFACE_CLASS_FACTORY,
                                                    "CreateInstance", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                                                    nullptr, nullptr);
    ASSERT_NE(created, nullptr);
    g_variant_unref(created);
    for (int i = 0; i < 3; ++i) {
        GVariant* session = g_dbus_connection_call_sync(dying, VN_BUS_NAME, VN_ROOT_PATH, VN_IFACE_CONDUVA,
                                                        "CreateSession", g_variant_new("(uui)", 0u, 0u, 0), nullptr,
                                                        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        ASSERT_NE(session, nullptr);
        g_variant_unref(session);
    }
    // The three sessions; the access object is not counted here but has a lock, which makes four
    // below.
    EXPECT_EQ(gAliveObjects.load(), 3);
    EXPECT_EQ(locks_.load(), 4);
    // Taken before the other client goes, so the access object passes on without a moment in which
    // nobody holds it.
    CVnConduvaClient survivor = Access();
    g_dbus_connection_close_sync(dying, nullptr, nullptr);
    g_object_unref(dying);
    EXPECT_TRUE(Eventually([] { return gAliveObjects.load() == 0; }));
    EXPECT_TRUE(Eventually([&] { return locks_.load() == 1; })) << locks_.load();  // the survivor's access object
}

// A call that waits on a stream is given up when its caller lets go of the stream or leaves.
TEST_F(ObjectServerTest, AWaitingCallEndsWhenItsCallerLetsGoOrLeaves)
{
    for (const bool leave : {false, true}) {
        SCOPED_TRACE(leave ? "the caller leaves" : "the caller releases the stream");
        GDBusConnection* caller = bus_.Connect();
        const auto call = [&](const char* path, const char* iface, const char* member, GVariant* arguments,
                              GError** error = nullptr) {
            return g_dbus_connection_call_sync(caller, VN_BUS_NAME, path, iface, member, arguments, nullptr,
                                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error);
        };
        const auto pathOf = [](GVariant* reply) {
            const gchar* path = nullptr;
            // The first value of the reply is skipped. "&o" gives a pointer into the reply itself,
            // so the path must be copied before the reply is freed.
            g_variant_get(reply, "(i&o)", nullptr, &path);
            std::string text = path;
            g_variant_unref(reply);
            return text;
        };
        g_variant_unref(call(VN_ROOT_PATH, VN_IFACE_CLASS_FACTORY, "CreateInstance", nullptr));
        const std::string session = pathOf(call(VN_ROOT_PATH, VN_IFACE_CONDUVA, "CreateSession",
                                                g_variant_new("(uui)", 0u, 0u, 0)));
        const std::string request = pathOf(call(session.c_str(), VN_IFACE_WEB_SESSION, "CreateWebRequest",
                                                g_variant_new("(ss)", "u", "GET")));
        const std::string stream = pathOf(call(request.c_str(), VN_IFACE_WEB_REQUEST, "get_DataStream", nullptr));
        auto reading = std::async(std::launch::async, [&] {
            GError* error = nullptr;
            GVariant* reply = call(stream.c_str(), VN_IFACE_STREAM, "Read", g_variant_new("(i)", 10), &error);
            EXPECT_EQ(reply, nullptr);
            const HRESULT hr = VnHResultFromError(error);
            g_clear_error(&error);
            return hr;
        });
        // Both endings below are about a call that is already waiting, not one still on its way.
        gate_.AwaitWaiter();
        if (leave)
            g_dbus_connection_close_sync(caller, nullptr, nullptr);
        else
            g_variant_unref(call(stream.c_str(), VN_IFACE_UNKNOWN, "Release", nullptr));
        // A caller that closed its connection sees the disconnection locally. One that released
        // the stream is still connected and gets E_ABORT, the code Read returns when its wait is
        // given up.
        EXPECT_EQ(reading.get(), leave ? VN_E_DISCONNECTED : E_ABORT);
        // On the releasing round this also frees the session and the request, which were never
        // released; on the other round the connection is already closed and the error is ignored.
        g_dbus_connection_close_sync(caller, nullptr, nullptr);
        g_object_unref(caller);
        EXPECT_TRUE(Eventually([] { return gAliveObjects.load() == 0; }));  // the call let go of them
        std::lock_guard lock(gate_.mutex);
        // Otherwise AwaitWaiter would return at once on the second round, before the new read has
        // reached the gate.
        gate_.waiting = false;
    }
}

TEST_F(ObjectServerTest, ClientsShareTheOneAccessObject)
{
    CVnConduvaClient first = Access();
    CVnConduvaClient second = Access();
    EXPECT_EQ(first.Path(), second.Path());
    EXPECT_EQ(accessObjectsMade_.load(), 1);
    // The lock belongs to the shared object and not to each client, so two holders still make one,
    // and it stays until the second has released.
    EXPECT_EQ(locks_.load(), 1);
    first.Release();
    VnVariant echoed;
    EXPECT_EQ(second.GetInfo(std::string("still here"), echoed), S_OK);
    EXPECT_EQ(locks_.load(), 1);
    second.Release();
    EXPECT_TRUE(Eventually([&] { return locks_.load() == 0; }));
}

TEST_F(ObjectServerTest, InvokeRunsTheNamedMembersByDispatchId)
{
    CVnConduvaClient access = Access();
    CVnWebSessionClient session;
    ASSERT_EQ(access.CreateSession(99, 0, 0, session), S_OK);
    VnVariant result;
    // The same number can mean different members on different interfaces: here it reads the
    // session's process handle, while on the request below it is called as a method with two
    // arguments.
    EXPECT_EQ(session.Invoke(0x60020000, VN_DISPATCH_PROPERTYGET, {}, result), S_OK);
    EXPECT_EQ(std::get<std::uint32_t>(result), 99u);
    // Integer arguments are converted to the declared types.
    EXPECT_EQ(access.Invoke(0x60020003, VN_DISPATCH_METHOD, {std::int32_t{5}, std::int32_t{0}, std::int32_t{0}}, result),
              S_OK);
    // Through Invoke an object comes back as its path in a string, not as a client object.
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    EXPECT_TRUE(std::get<std::string>(result).starts_with("/de/varnel/VnConduva/Session/"));

    CVnWebRequestClient request;
    ASSERT_EQ(session.CreateWebRequest("u", "GET", request), S_OK);
    EXPECT_EQ(request.Invoke(0x60020002, VN_DISPATCH_PROPERTYPUT, {std::string("agent/1")}, result), S_OK);
    std::string agent;
    EXPECT_EQ(request.get_UserAgent(agent), S_OK);
    EXPECT_EQ(agent, "agent/1");
    EXPECT_EQ(request.Invoke(0x6002000a, VN_DISPATCH_PROPERTYPUT, {std::string("BREW")}, result), VN_E_UNKNOWN_VERB);
    // Both the number and the types of the arguments are wrong here; the number is what gets
    // reported.
    EXPECT_EQ(request.Invoke(0x60020002, VN_DISPATCH_PROPERTYPUT, {true, true}, result), DISP_E_BADPARAMCOUNT);
    // The number of arguments is accepted this time, and 3.5 is refused for its type instead of
    // being converted.
    EXPECT_EQ(request.Invoke(0x60020000, VN_DISPATCH_METHOD, {std::string("k"), 3.5}, result), DISP_E_TYPEMISMATCH);

    std::vector<std::int32_t> ids;
    // Found although the member is spelled UserAgent, so case doesn't matter. The id is the one
    // used for the property put above.
    EXPECT_EQ(request.GetIDsOfNames({"useragent"}, ids), S_OK);
    EXPECT_EQ(ids, std::vector<std::int32_t>{0x60020002});
    EXPECT_EQ(request.GetIDsOfNames({"NoSuchMember"}, ids), DISP_E_UNKNOWNNAME);
}

TEST_F(ObjectServerTest, AnExceptionInAMemberFailsOnlyThatCall)
{
    gate_.Open();
    CVnConduvaClient access = Access();
    CVnWebSessionClient session;
    CVnWebRequestClient request;
    CVnWebResultClient result;
    ASSERT_EQ(access.CreateSession(0, 0, 0, session), S_OK);
    ASSERT_EQ(session.CreateWebRequest("u", "GET", request), S_OK);
    ASSERT_EQ(request.Execute(result), S_OK);
    std::string value;
    // The exception must not leave the server's call handling: the caller gets E_FAIL, and the
    // same object answers the next call as usual.
    EXPECT_EQ(result.GetHeaderValue("throw", value), E_FAIL);
    EXPECT_EQ(result.GetHeaderValue("X", value), S_OK);
    EXPECT_EQ(value, "value of X");
    CVnWebProxyClient proxy;
    EXPECT_EQ(session.CreateProxy(proxy), E_NOTIMPL);
    // A member that fails hands out no object, so the client object stays null.
    EXPECT_TRUE(proxy.IsNull());
}

}  // namespace

namespace {

TEST_F(ObjectServerTest, ServerLocksCountAndGoWithTheirClient)
{
    GDBusConnection* client = bus_.Connect();
    // Turns each reply into an HRESULT, so that refused calls can be compared like successful
    // ones. This client never asks for the access object, so locks_ shows nothing but its
    // LockServer calls.
    const auto lockServer = [&](gboolean lock) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(client, VN_BUS_NAME, VN_ROOT_PATH, VN_IFACE_CLASS_FACTORY,
                                                      "LockServer", g_variant_new("(b)", lock), nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        const HRESULT hr = reply != nullptr ? S_OK : VnHResultFromError(error);
        if (reply != nullptr)
            g_variant_unref(reply);
        if (error != nullptr)
            g_error_free(error);
        return hr;
    };
    EXPECT_EQ(lockServer(FALSE), E_UNEXPECTED);  // nothing to unlock
    EXPECT_EQ(lockServer(TRUE), S_OK);
    EXPECT_EQ(lockServer(TRUE), S_OK);
    EXPECT_EQ(locks_.load(), 2);
    EXPECT_EQ(lockServer(FALSE), S_OK);
    EXPECT_EQ(locks_.load(), 1);
    // One of the two locks is still held here, and only the closing of the connection can give it
    // back.
    g_dbus_connection_close_sync(client, nullptr, nullptr);
    g_object_unref(client);
    EXPECT_TRUE(Eventually([&] { return locks_.load() == 0; }));
}

}  // namespace

namespace {

enum class Transport { Bus, Direct };

std::string TransportName(Transport transport) { return transport == Transport::Bus ? "the bus" : "the direct socket"; }

// An access object over a connection of its own: the session bus, or the direct socket.
CVnConduvaClient AccessOver(Transport transport)
{
    CVnConduvaClient access;
    if (transport == Transport::Bus) {
        std::shared_ptr<CVnClientConnection> connection;
        EXPECT_EQ(CVnClientConnection::OpenSessionBus(connection), S_OK);
        EXPECT_EQ(CVnConduvaClient::Create(connection, access), S_OK);
    } else if (CVnClientConnection::DirectAllowed()) {
        // Without a connection of its own to use, Create lets the library choose, and it takes the
        // direct socket when allowed. If it isn't allowed, access stays null, which is why the
        // test using this skips itself first.
        EXPECT_EQ(CVnConduvaClient::Create(access), S_OK);
    }
    EXPECT_EQ(access.IsDirect(), transport == Transport::Direct);
    return access;
}

// A client that leaves, over either transport: its waiting call ends, its objects and locks go,
// and another client of the other transport goes on.
TEST_F(ObjectServerTest, AClientThatLeavesEitherTransportFreesWhatItHeld)
{
    if (!CVnClientConnection::DirectAllowed())
        GTEST_SKIP() << "VN_CLIENT_DIRECT=0 keeps the library on the bus";
    for (const Transport transport : {Transport::Bus, Transport::Direct}) {
        SCOPED_TRACE(TransportName(transport));
        // On the other transport, so the test also sees that a client leaving one of them does not
        // disturb the other.
        const CVnConduvaClient survivor = AccessOver(transport == Transport::Bus ? Transport::Direct : Transport::Bus);
        {
            const CVnConduvaClient leaving = AccessOver(transport);
            ASSERT_FALSE(leaving.IsNull());
            const CVnStreamClient stream = RequestBodyStream(leaving);
            EXPECT_EQ(gAliveObjects.load(), 4);  // the session, the request, its headers and its stream
            auto reading = std::async(std::launch::async, [&] {
                VnBytes data;
                return stream.Read(10, data);
            });
            gate_.AwaitWaiter();
            leaving.Connection()->Close();
            // Accepts any code but S_OK, as the two transports need not report the closing alike.
            EXPECT_NE(reading.get(), S_OK);
        }
        EXPECT_TRUE(Eventually([] { return gAliveObjects.load() == 0; }));
        EXPECT_TRUE(Eventually([&] { return locks_.load() == 1; })) << locks_.load();  // the survivor's access object
        VnVariant echoed;
        EXPECT_EQ(survivor.GetInfo(std::string("still here"), echoed), S_OK);
        std::lock_guard lock(gate_.mutex);
        // Needed for the second transport's round, whose AwaitWaiter must wait for its own read.
        gate_.waiting = false;
    }
}

}  // namespace
