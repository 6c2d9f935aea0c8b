// The proxy-script engine: SpiderMonkey, with a fresh global (its own realm and zone) per
// initialisation, bounded in time and memory, with the proxy-script functions of the web's proxy
// auto-configuration format. Scripts see nothing of the process but these functions and the host
// helpers: SpiderMonkey's standard classes have no file, process or network access.
#include "server/settings/jsproxy/VnJsProxy.h"
#include "server/settings/jsproxy/VnPacFunctions.h"

#include <idn2.h>
#include <js/CompilationAndEvaluation.h>
#include <js/CompileOptions.h>
#include <js/Context.h>
#include <js/ContextOptions.h>
#include <js/Conversions.h>
#include <js/Date.h>
#include <js/GlobalObject.h>
#include <js/Initialization.h>
#include <js/Interrupt.h>
#include <js/Realm.h>
#include <js/SourceText.h>
#include <js/Stack.h>
#include <js/String.h>
#include <js/experimental/JSStencil.h>
#include <jsapi.h>
#include <jsfriendapi.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>

#define VN_EXPORT extern "C" __attribute__((visibility("default")))

using Clock = std::chrono::steady_clock;

namespace {

// How often a running script is interrupted to look at its clock and its memory.
constexpr auto kWatchdogTick = std::chrono::milliseconds(2);
// Native stack a script may use on its engine thread, at most half the thread's stack: deep
// recursion ends in an error long before the stack does.
constexpr std::size_t kNativeStackQuota = 1024u * 1024u;
// Engine threads (each with its own SpiderMonkey runtime) at most.
constexpr std::size_t kMaxEngines = 8;
// alert() and console.log(): each record at most this long, at most this many per context.
constexpr std::size_t kLogRecordChars = 1024;
constexpr unsigned kLogRecordsPerContext = 100;

class EngineThread;

}  // namespace

struct VnJsProxyContext {
    EngineThread* engine = nullptr;
    JSContext* cx = nullptr;
    VnAutoProxyHelperFunctions helpers {};
    void (*log)(const char* text, uint32_t length) = nullptr;
    std::unique_ptr<JS::PersistentRootedObject> global;
    Clock::time_point deadline {};
    Clock::duration helperTime {};
    unsigned logRecords = 0;
    std::string answer;
};

namespace {

// ---- Compiled-form cache, keyed by the full source text --------------------------------------

// Compiling a large script costs more than running it; the compiled form (a stencil) of a text
// an engine compiled is kept by that engine for its next contexts. A stencil stays with the
// runtime that made it: its source text lives in that runtime's string cache.
class StencilCache {
public:
    RefPtr<JS::Stencil> Find(const std::string& source)
    {
        std::lock_guard lock(mutex_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->first == source) {
                entries_.splice(entries_.begin(), entries_, it);
                return it->second;
            }
        }
        return nullptr;
    }

    void Store(const std::string& source, RefPtr<JS::Stencil> stencil)
    {
        std::lock_guard lock(mutex_);
        bytes_ += source.size();
        entries_.emplace_front(source, std::move(stencil));
        while (entries_.size() > kMaxEntries || (bytes_ > kMaxBytes && entries_.size() > 1)) {
            bytes_ -= entries_.back().first.size();
            entries_.pop_back();
        }
    }

private:
    static constexpr std::size_t kMaxEntries = 8;
    static constexpr std::size_t kMaxBytes = 16u * 1024u * 1024u;
    std::mutex mutex_;
    std::list<std::pair<std::string, RefPtr<JS::Stencil>>> entries_;
    std::size_t bytes_ = 0;

public:
    void Clear()
    {
        std::lock_guard lock(mutex_);
        entries_.clear();
        bytes_ = 0;
    }
};

const JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps};

// ---- Engine threads -----------------------------------------------------------------------------

bool OnInterrupt(JSContext* cx);

// A SpiderMonkey context belongs to the thread that made it. Each engine thread keeps one for the
// life of the process and gives every initialisation bound to it a new global; the entry points
// hand their work to the context's engine thread, so callers may use any thread. JS_Init runs
// once per process (the library is never unloaded, see CMakeLists.txt).
class EngineThread {
public:
    EngineThread()
    {
        std::unique_lock lock(mutex_);
        thread_ = std::thread([this] { Serve(); });
        changed_.wait(lock, [this] { return started_; });
    }

    bool Usable() const { return cx_ != nullptr; }
    JSContext* Context() const { return cx_; }
    StencilCache& Stencils() { return stencils_; }
    // The global whose zone every context's global joins (see Serve).
    JSObject* ZoneAnchor() const { return *anchor_; }

    // Ends the thread; the runtime goes with it when no context is bound to it any more.
    void Stop(bool destroyRuntime)
    {
        Run([&] {
            stencils_.Clear();
            anchor_.reset();
            if (cx_ && destroyRuntime)
                JS_DestroyContext(cx_);
            cx_ = nullptr;
            return true;
        });
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    // Runs work on this engine's thread and waits for it; its exceptions reach the caller.
    template <typename Work>
    auto Run(Work work) -> decltype(work())
    {
        decltype(work()) result{};
        std::exception_ptr failure;
        bool done = false;
        Post([&] {
            try {
                result = work();
            } catch (...) {
                failure = std::current_exception();
            }
            std::lock_guard lock(mutex_);
            done = true;
        });
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return done; });
        if (failure)
            std::rethrow_exception(failure);
        return result;
    }

    // Queues work for this engine's thread without waiting for it.
    void Post(std::function<void()> work)
    {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(work));
        }
        changed_.notify_all();
    }

    // After a context's end, once what ended contexts left has grown to a quarter of the bound:
    // a running script's share of the heap must stay well within it.
    void Collect()
    {
        if (js::GetGCHeapUsageForObjectZone(ZoneAnchor()) > VN_JSPROXY_MAX_HEAP_BYTES / 4 ||
            JS_GetGCParameter(cx_, JSGC_BYTES) > VN_JSPROXY_MAX_HEAP_BYTES / 4)
            JS_GC(cx_);
    }

    unsigned bound = 0;  // contexts bound to this engine (guarded by the pool's lock)

private:
    void Serve()
    {
        cx_ = JS_NewContext(VN_JSPROXY_MAX_HEAP_BYTES);
        if (cx_) {
            JS_SetNativeStackQuota(cx_, StackQuota());
            JS::ContextOptionsRef(cx_).setWasm(false).setAsmJS(false);
            if (!JS::InitSelfHostedCode(cx_) || !JS_AddInterruptCallback(cx_, OnInterrupt) || !MakeAnchor())
                cx_ = nullptr;  // a half-made engine is never used nor freed
        }
        std::unique_lock lock(mutex_);
        started_ = true;
        changed_.notify_all();
        for (;;) {
            changed_.wait(lock, [this] { return !queue_.empty() || stop_; });
            if (queue_.empty())
                return;
            std::function<void()> work = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            work();
            lock.lock();
            changed_.notify_all();
        }
    }

    static std::size_t StackQuota()
    {
        std::size_t size = 0;
        pthread_attr_t attributes;
        if (::pthread_getattr_np(::pthread_self(), &attributes) == 0) {
            ::pthread_attr_getstacksize(&attributes, &size);
            ::pthread_attr_destroy(&attributes);
        }
        return size ? std::min(kNativeStackQuota, size / 2) : kNativeStackQuota / 4;
    }

    // Every context's global gets its own realm and compartment, so no script sees another's
    // objects, but all share one zone per engine: the zone keeps what the engine compiled for
    // regular expressions (a 1000-rule script makes hundreds), which would otherwise be compiled
    // to machine code again for every resolution.
    bool MakeAnchor();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> queue_;
    std::unique_ptr<JS::PersistentRootedObject> anchor_;
    bool started_ = false;
    bool stop_ = false;
    JSContext* cx_ = nullptr;
    StencilCache stencils_;
    std::thread thread_;
};

// The engine threads, made on demand up to a bound and kept for the life of the process. A new
// context goes to an engine with nothing bound, so a slow script (or name lookup) holds up no
// other resolution while fewer than kMaxEngines run at once.
class EnginePool {
public:
    // At the process' end: SpiderMonkey's own static locks may not be destroyed while its threads
    // still wait on them, so every runtime goes and the engine shuts down before they are.
    ~EnginePool()
    {
        for (auto& engine : engines_)
            engine->Run([] { return true; });  // contexts released before the end are gone now
        bool idle = true;
        for (auto& engine : engines_) {
            idle = idle && engine->bound == 0;
            engine->Stop(engine->bound == 0);
        }
        if (idle && initialised_)
            JS_ShutDown();
    }

    EngineThread* Bind()
    {
        if (!EngineReady())
            return nullptr;
        std::lock_guard lock(mutex_);
        EngineThread* best = nullptr;
        for (auto& engine : engines_)
            if (engine->Usable() && (!best || engine->bound < best->bound))
                best = engine.get();
        if ((!best || best->bound > 0) && engines_.size() < kMaxEngines) {
            engines_.push_back(std::make_unique<EngineThread>());
            if (engines_.back()->Usable())
                best = engines_.back().get();
        }
        if (best)
            ++best->bound;
        return best;
    }

    void Unbind(EngineThread* engine)
    {
        std::lock_guard lock(mutex_);
        --engine->bound;
    }

private:
    bool EngineReady()
    {
        std::call_once(init_, [this] { initialised_ = JS_Init(); });
        return initialised_;
    }

    std::once_flag init_;
    bool initialised_ = false;
    std::mutex mutex_;
    std::vector<std::unique_ptr<EngineThread>> engines_;
};

bool EngineThread::MakeAnchor()
{
    JS::RealmOptions options;
    JSObject* anchor = JS_NewGlobalObject(cx_, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options);
    if (anchor)
        anchor_ = std::make_unique<JS::PersistentRootedObject>(cx_, anchor);
    return anchor != nullptr;
}

EnginePool& Engines()
{
    static EnginePool pool;
    return pool;
}

// ---- The watchdog: interrupts running scripts so they look at their clock -----------------------

class Watchdog {
public:
    void Arm(JSContext* cx)
    {
        std::lock_guard lock(mutex_);
        if (!started_) {
            std::thread([this] { Run(); }).detach();
            started_ = true;
        }
        running_.push_back(cx);
        if (running_.size() == 1)
            wake_.notify_one();
    }

    void Disarm(JSContext* cx)
    {
        std::lock_guard lock(mutex_);
        running_.erase(std::find(running_.begin(), running_.end(), cx));
    }

private:
    void Run()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (running_.empty()) {
                wake_.wait(lock);
                continue;
            }
            wake_.wait_for(lock, kWatchdogTick);
            for (JSContext* cx : running_)
                JS_RequestInterruptCallback(cx);
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::list<JSContext*> running_;
    bool started_ = false;
};

Watchdog& TheWatchdog()
{
    static auto* watchdog = new Watchdog;  // outlives every static destructor, as its thread does
    return *watchdog;
}

// A script that ran out of time or memory stops here, uncatchably.
bool OnInterrupt(JSContext* cx)
{
    const auto* context = static_cast<VnJsProxyContext*>(JS_GetContextPrivate(cx));
    if (!context)
        return true;
    if (Clock::now() > context->deadline)
        return false;
    return js::GetGCHeapUsageForObjectZone(*context->global) <= VN_JSPROXY_MAX_HEAP_BYTES;
}

// Marks the context as running on its thread's engine for one run (loading or one evaluation),
// within the run budget, watched.
class RunScope {
public:
    explicit RunScope(VnJsProxyContext& context) : context_(context), realm_(context.cx, *context.global)
    {
        context.deadline = Clock::now() + std::chrono::milliseconds(VN_JSPROXY_RUN_BUDGET_MS);
        context.helperTime = {};
        JS_SetContextPrivate(context.cx, &context);
        TheWatchdog().Arm(context.cx);
    }
    ~RunScope()
    {
        TheWatchdog().Disarm(context_.cx);
        JS_SetContextPrivate(context_.cx, nullptr);
        JS_ClearPendingException(context_.cx);
    }
    RunScope(const RunScope&) = delete;
    RunScope& operator=(const RunScope&) = delete;

private:
    VnJsProxyContext& context_;
    JSAutoRealm realm_;
};

// Compiles (or finds compiled) and runs a script's global code in the current global.
bool RunScript(JSContext* cx, StencilCache& cache, const std::string& source, const char* name)
{
    JS::CompileOptions options(cx);
    options.setFileAndLine(name, 1);
    // The whole script into the stencil: left lazy, every fresh global would parse the functions
    // again on their first call.
    options.setEagerDelazificationStrategy(JS::DelazificationOption::ParseEverythingEagerly);
    RefPtr<JS::Stencil> stencil = cache.Find(source);
    if (!stencil) {
        JS::SourceText<mozilla::Utf8Unit> text;
        if (!text.init(cx, source.data(), source.size(), JS::SourceOwnership::Borrowed))
            return false;
        stencil = JS::CompileGlobalScriptToStencil(cx, options, text);
        if (!stencil)
            return false;
        cache.Store(source, stencil);
    }
    JS::RootedScript script(cx, JS::InstantiateGlobalStencil(cx, JS::InstantiateOptions(options), stencil));
    JS::RootedValue ignored(cx);
    return script && JS_ExecuteScript(cx, script, &ignored);
}

// ---- Native proxy-script functions -------------------------------------------------------------

VnJsProxyContext& ContextOf(JSContext* cx) { return *static_cast<VnJsProxyContext*>(JS_GetContextPrivate(cx)); }

// The argument as UTF-8 text; "" for a missing argument, false when the conversion throws.
bool TextArg(JSContext* cx, const JS::CallArgs& args, unsigned index, std::string& text)
{
    text.clear();
    if (index >= args.length() || args[index].isUndefined())
        return true;
    JS::RootedString string(cx, JS::ToString(cx, args[index]));
    if (!string)
        return false;
    JS::UniqueChars chars = JS_EncodeStringToUTF8(cx, string);
    if (!chars)
        return false;
    text = chars.get();
    return true;
}

bool ReturnText(JSContext* cx, const JS::CallArgs& args, const std::string& text)
{
    JSString* string = JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(text.data(), text.size()));
    if (!string)
        return false;
    args.rval().setString(string);
    return true;
}

// Runs a host helper (a name lookup may wait on the network) off the script's clock, within
// the helper budget; false, without calling, once that budget is spent.
template <typename Call>
bool CallHelper(VnJsProxyContext& context, Call call)
{
    if (context.helperTime > std::chrono::milliseconds(VN_JSPROXY_HELPER_BUDGET_MS))
        return false;
    const Clock::time_point start = Clock::now();
    const bool ok = call();
    const Clock::duration spent = Clock::now() - start;
    context.helperTime += spent;
    context.deadline += spent;
    return ok;
}

// The host's answer for a name, or "" when it has none.
std::string Resolve(VnJsProxyContext& context, const std::string& host)
{
    if (host.empty() || !context.helpers.ResolveHostName)
        return {};
    char buffer[256] = {};
    uint32_t size = sizeof buffer;
    if (!CallHelper(context, [&] { return context.helpers.ResolveHostName(host.c_str(), buffer, &size) == 0; }))
        return {};
    buffer[sizeof buffer - 1] = '\0';
    return buffer;
}

std::string LocalAddress(VnJsProxyContext& context)
{
    if (!context.helpers.GetIPAddress)
        return {};
    char buffer[256] = {};
    uint32_t size = sizeof buffer;
    if (!CallHelper(context, [&] { return context.helpers.GetIPAddress(buffer, &size) == 0; }))
        return {};
    buffer[sizeof buffer - 1] = '\0';
    return buffer;
}

bool IsResolvableNative(JSContext* cx, unsigned argc, JS::Value* vp)
{
    const JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    VnJsProxyContext& context = ContextOf(cx);
    std::string host;
    if (!TextArg(cx, args, 0, host))
        return false;
    args.rval().setBoolean(!host.empty() && context.helpers.IsResolvable &&
                           CallHelper(context, [&] { return context.helpers.IsResolvable(host.c_str()) != 0; }));
    return true;
}

bool DnsResolveNative(JSContext* cx, unsigned argc, JS::Value* vp)
{
    const JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    std::string host;
    if (!TextArg(cx, args, 0, host))
        return false;
    const std::string address = Resolve(ContextOf(cx), host);
    if (address.empty()) {
        args.rval().setNull();
        return true;
    }
    return ReturnText(cx, args, address);
}

bool DnsResolveExNative(JSContext* cx, unsigned argc, JS::Value* vp)
{
    const JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    std::string host;
    return TextArg(cx, args, 0, host) && ReturnText(cx, args, Resolve(ContextOf(cx), host));
}

bool MyIpAddressNative(JSContext* cx, unsigned argc, JS::Value* vp)
{
    const JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    const std::string address = LocalAddress(ContextOf(cx));
    return ReturnText(cx, args, address.empty() ? "127.0.0.1" : address);
}

bool MyIpAddressExNative(JSContext* cx, unsigned argc, JS::Value* vp)
{
    const JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    return ReturnText(cx, args, LocalAddress(ContextOf(cx)));
}

// '*' any run, '?' one character, everything else itself; linear in practice.
bool GlobMatch(const char* text, const char* pattern)
{
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*text) {
        if (*pattern == '*') {
            star = pattern++;
            resume = text;
        } else if (*pattern == '?' || *pattern == *text) {
            ++pattern;
            ++text;
        } else if (star) {
            pattern = star + 1;
            text = ++resume;
        } else {
            return false;
        }
    }
    while (*pattern == '*')
        ++pattern;
    return *pattern == '\0';
}

// Whether the browsers' translation of the pattern into a regular expression ('*' to '.*', '?'
// to '.', '.' to '\.') matches exactly what GlobMatch matches: no other regular-expression
// syntax in the pattern, and only ASCII without line ends on both sides ('.' is one UTF-16 unit
// and no line end).
bool GlobEquivalent(const std::string& text, const std::string& pattern)
{
    const auto plain = [](const std::string& value, const char* specials) {
        return std::all_of(value.begin(), value.end(), [specials](char c) {
            return static_cast<unsigned char>(c) < 0x80 && c != '\n' && c != '\r' && !std::strchr(specials, c);
        });
    };
    return plain(text, "") && plain(pattern, "\\^$+()[]{}|");
}

// shExpMatch(text, pattern): the common patterns here, the others by the regular expression the
// browsers make of them (__vnShExpRegExp, VnPacFunctions.h). Compiling hundreds of expressions
// in every fresh global would cost more than the whole rest of a resolution.
bool ShExpMatchNative(JSContext* cx, unsigned argc, JS::Value* vp)
{
    const JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    std::string text;
    std::string pattern;
    if (!TextArg(cx, args, 0, text) || !TextArg(cx, args, 1, pattern))
        return false;
    if (args.length() >= 2 && !args[0].isUndefined() && !args[1].isUndefined() && GlobEquivalent(text, pattern)) {
        args.rval().setBoolean(GlobMatch(text.c_str(), pattern.c_str()));
        return true;
    }
    JS::RootedObject global(cx, JS::CurrentGlobalOrNull(cx));
    JS::RootedValueArray<2> forwarded(cx);
    forwarded[0].set(args.get(0));
    forwarded[1].set(args.get(1));
    return JS_CallFunctionName(cx, global, "__vnShExpRegExp", forwarded, args.rval());
}

// alert(text), console.log(text...): one log record per call, bounded in length and number.
bool LogNative(JSContext* cx, unsigned argc, JS::Value* vp)
{
    const JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    VnJsProxyContext& context = ContextOf(cx);
    std::string record;
    for (unsigned i = 0; i < args.length() && record.size() <= kLogRecordChars; ++i) {
        std::string part;
        if (!TextArg(cx, args, i, part))
            return false;
        record += (i ? " " : "") + (args[i].isUndefined() ? std::string("undefined") : part);
    }
    if (record.size() > kLogRecordChars) {
        record.resize(kLogRecordChars);
        // Don't end the record inside a UTF-8 sequence.
        while (!record.empty() && (static_cast<unsigned char>(record.back()) & 0xC0) == 0x80)
            record.pop_back();
        if (!record.empty() && static_cast<unsigned char>(record.back()) >= 0xC0)
            record.pop_back();
        record += "...";
    }
    if (context.log && context.logRecords < kLogRecordsPerContext) {
        ++context.logRecords;
        context.log(record.data(), static_cast<uint32_t>(record.size()));
    }
    args.rval().setUndefined();
    return true;
}

bool DefineNatives(JSContext* cx, JS::HandleObject global)
{
    static const JSFunctionSpec kNatives[] = {
        JS_FN("isResolvable", IsResolvableNative, 1, 0),
        JS_FN("isResolvableEx", IsResolvableNative, 1, 0),
        JS_FN("dnsResolve", DnsResolveNative, 1, 0),
        JS_FN("dnsResolveEx", DnsResolveExNative, 1, 0),
        JS_FN("myIpAddress", MyIpAddressNative, 0, 0),
        JS_FN("myIpAddressEx", MyIpAddressExNative, 0, 0),
        JS_FN("alert", LogNative, 1, 0),
        JS_FN("__vnLog", LogNative, 1, 0),
        JS_FN("shExpMatch", ShExpMatchNative, 2, 0),
        JS_FS_END,
    };
    return JS_DefineFunctions(cx, global, kNatives);
}

// ---- Loading and evaluating --------------------------------------------------------------------

// The test seam of the clock: VN_JSPROXY_NOW (milliseconds since 1970) fixes the time the date
// and time functions see.
bool SetClock(JSContext* cx, JS::HandleObject global)
{
    const char* fixed = std::getenv("VN_JSPROXY_NOW");
    if (!fixed || !*fixed)
        return true;
    JS::RootedValue now(cx, JS::NumberValue(std::strtod(fixed, nullptr)));
    return JS_SetProperty(cx, global, "__vnClock", now);
}

// The zone the local-time functions use follows TZ; the engine caches it, so look again when
// TZ changed since the last initialisation.
void FollowTimeZone()
{
    static std::mutex mutex;
    static std::string last;
    const char* tz = std::getenv("TZ");
    const std::string current = tz ? tz : "<unset>";
    std::lock_guard lock(mutex);
    if (current != last) {
        last = current;
        JS::ResetTimeZone();
    }
}

bool HasFunction(JSContext* cx, JS::HandleObject global, const char* name)
{
    JS::RootedValue value(cx);
    return JS_GetProperty(cx, global, name, &value) && value.isObject() && JS::IsCallable(&value.toObject());
}

bool Load(VnJsProxyContext& context, const std::string& script)
{
    JSContext* cx = context.cx;
    JS::RealmOptions options;
    options.creationOptions().setNewCompartmentInExistingZone(context.engine->ZoneAnchor());
    JS::RootedObject global(cx, JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options));
    if (!global)
        return false;
    context.global = std::make_unique<JS::PersistentRootedObject>(cx, global);
    RunScope run(context);
    static const std::string functions(vnjsproxy::kPacFunctions);
    // The standard classes come into being when first used (the global class resolves them).
    if (!DefineNatives(cx, global) || !RunScript(cx, context.engine->Stencils(), functions, "pac-functions") ||
        !SetClock(cx, global))
        return false;
    if (!RunScript(cx, context.engine->Stencils(), script, "proxy-script"))
        return false;
    return HasFunction(cx, global, "FindProxyForURLEx") || HasFunction(cx, global, "FindProxyForURL");
}

// The host as browsers hand it to the script: lower case, an international name in its ASCII
// (punycode) form. A name that has no such form is passed on as it came, in lower case.
std::string ScriptHost(const std::string& host)
{
    std::string lower = host;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool ascii =
        std::all_of(lower.begin(), lower.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii)
        return lower;
    char* converted = nullptr;
    if (idn2_to_ascii_8z(host.c_str(), &converted, IDN2_NONTRANSITIONAL) != IDN2_OK)
        return lower;
    std::string result(converted);
    idn2_free(converted);
    return result;
}

// The URL with its host in the same form (scheme, user, port, path and query as they came); an
// IPv6 literal in brackets stays as it is.
std::string ScriptUrl(const std::string& url)
{
    const std::size_t scheme = url.find("://");
    if (scheme == std::string::npos)
        return url;
    const std::size_t authority = scheme + 3;
    const std::size_t authorityEnd = std::min(url.find_first_of("/?#", authority), url.size());
    const std::size_t userEnd = url.rfind('@', authorityEnd - 1);
    const std::size_t host = userEnd != std::string::npos && userEnd >= authority ? userEnd + 1 : authority;
    if (host >= authorityEnd || url[host] == '[')
        return url;
    const std::size_t hostEnd = std::min(url.find(':', host), authorityEnd);
    return url.substr(0, host) + ScriptHost(url.substr(host, hostEnd - host)) + url.substr(hostEnd);
}

bool Evaluate(VnJsProxyContext& context, const std::string& url, const std::string& host)
{
    JSContext* cx = context.cx;
    RunScope run(context);
    JS::RootedObject global(cx, *context.global);
    const char* entry = HasFunction(cx, global, "FindProxyForURLEx") ? "FindProxyForURLEx" : "FindProxyForURL";
    JS::RootedValueArray<2> args(cx);
    JSString* urlString = JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(url.data(), url.size()));
    if (!urlString)
        return false;
    args[0].setString(urlString);
    JSString* hostString = JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(host.data(), host.size()));
    if (!hostString)
        return false;
    args[1].setString(hostString);
    JS::RootedValue answer(cx);
    // Browsers take only a string as an answer; anything else is a failed evaluation.
    if (!JS_CallFunctionName(cx, global, entry, args, &answer) || !answer.isString())
        return false;
    JS::RootedString text(cx, answer.toString());
    JS::UniqueChars chars = JS_EncodeStringToUTF8(cx, text);
    if (!chars)
        return false;
    context.answer = chars.get();
    return true;
}

bool ReadScriptFile(const char* path, std::string& script)
{
    // Never wait on a FIFO or device named as the script; only regular files are read.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat info {};
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
              static_cast<std::uint64_t>(info.st_size) <= VN_JSPROXY_MAX_SCRIPT_BYTES;
    if (ok) {
        script.resize(static_cast<std::size_t>(info.st_size));
        std::size_t done = 0;
        while (ok && done < script.size()) {
            const ssize_t n = ::read(fd, script.data() + done, script.size() - done);
            ok = n > 0;
            done += ok ? static_cast<std::size_t>(n) : 0;
        }
    }
    ::close(fd);
    return ok;
}

// Frees a context on its engine's thread, after the caller has gone on: its global, the garbage
// it left, then its place on the engine.
void Destroy(VnJsProxyContext* context)
{
    if (!context)
        return;
    EngineThread* engine = context->engine;
    if (!engine) {
        delete context;
        return;
    }
    engine->Post([context, engine] {
        context->global.reset();
        delete context;
        engine->Collect();
        Engines().Unbind(engine);
    });
}

struct ContextDeleter {
    void operator()(VnJsProxyContext* context) const { Destroy(context); }
};

}  // namespace

VN_EXPORT int InternetInitializeAutoProxyDll(uint32_t version, const char* scriptFile, const char*,
                                             const VnAutoProxyHelperFunctions* helpers,
                                             const VnAutoProxyScriptBuffer* scriptBuffer, VnJsProxyContext** context)
{
    if (!context)
        return 0;
    *context = nullptr;
    try {
        std::string script;
        if (scriptBuffer && scriptBuffer->script) {
            if (scriptBuffer->length > VN_JSPROXY_MAX_SCRIPT_BYTES)
                return 0;
            script.assign(scriptBuffer->script, scriptBuffer->length);
        } else if (!scriptFile || !ReadScriptFile(scriptFile, script)) {
            return 0;
        }
        std::unique_ptr<VnJsProxyContext, ContextDeleter> state(new VnJsProxyContext);
        state->engine = Engines().Bind();
        if (!state->engine)
            return 0;
        FollowTimeZone();
        state->cx = state->engine->Context();
        if (helpers) {
            state->helpers = *helpers;
            if (version >= VN_JSPROXY_VERSION_LOG)
                state->log = reinterpret_cast<const VnAutoProxyHelperFunctionsV1*>(helpers)->Log;
        }
        if (!state->engine->Run([&] { return Load(*state, script); }))
            return 0;
        *context = state.release();
        return 1;
    } catch (const std::exception&) {
        return 0;
    }
}

VN_EXPORT int InternetGetProxyInfo(VnJsProxyContext* context, const char* url, uint32_t urlLength,
                                   const char* host, uint32_t hostLength, const char** answer,
                                   uint32_t* answerLength)
{
    if (!context || !url || !host || !answer)
        return 0;
    try {
        const std::string urlText = ScriptUrl(std::string(url, ::strnlen(url, urlLength)));
        const std::string hostText = ScriptHost(std::string(host, ::strnlen(host, hostLength)));
        if (!context->engine->Run([&] { return Evaluate(*context, urlText, hostText); }))
            return 0;
        *answer = context->answer.c_str();
        if (answerLength)
            *answerLength = static_cast<uint32_t>(context->answer.size());
        return 1;
    } catch (const std::exception&) {
        return 0;
    }
}

VN_EXPORT int InternetDeInitializeAutoProxyDll(VnJsProxyContext* context, const char*, uint32_t)
{
    try {
        Destroy(context);
        return 1;
    } catch (const std::exception&) {
        return 0;
    }
}
