// The proxy-script engine: one Duktape heap per initialisation, bounded in time and memory, with
// the proxy-script functions of the web's proxy auto-configuration format. Scripts see nothing of
// the process but these functions and the four host helpers: Duktape has no file, process or
// network access of its own.
#include "server/settings/jsproxy/VnJsProxy.h"
#include "server/settings/jsproxy/VnPacFunctions.h"

#include "duktape.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#define VN_EXPORT extern "C" __attribute__((visibility("default")))

using Clock = std::chrono::steady_clock;

struct VnJsProxyContext {
    duk_context* duk = nullptr;
    VnAutoProxyHelperFunctions helpers {};
    std::size_t heapBytes = 0;
    bool running = false;
    Clock::time_point deadline {};
    Clock::duration helperTime {};
    std::string answer;

    ~VnJsProxyContext()
    {
        if (duk)
            duk_destroy_heap(duk);
    }
};

// Called by the interpreter every few thousand instructions while a context runs code.
extern "C" __attribute__((visibility("hidden"))) int vn_jsproxy_timeout_check(void* udata)
{
    const auto* context = static_cast<const VnJsProxyContext*>(udata);
    return context && context->running && Clock::now() > context->deadline;
}

namespace {

// ---- Allocation within the context's budget ------------------------------------------------

constexpr std::size_t kHeader = alignof(std::max_align_t);

std::size_t& BlockSize(void* block) { return *static_cast<std::size_t*>(block); }

void* BudgetAlloc(void* udata, duk_size_t size)
{
    auto* context = static_cast<VnJsProxyContext*>(udata);
    if (size == 0 || context->heapBytes + size > VN_JSPROXY_MAX_HEAP_BYTES)
        return nullptr;
    void* block = std::malloc(kHeader + size);
    if (!block)
        return nullptr;
    BlockSize(block) = size;
    context->heapBytes += size;
    return static_cast<char*>(block) + kHeader;
}

void BudgetFree(void* udata, void* ptr)
{
    if (!ptr)
        return;
    auto* context = static_cast<VnJsProxyContext*>(udata);
    void* block = static_cast<char*>(ptr) - kHeader;
    context->heapBytes -= BlockSize(block);
    std::free(block);
}

void* BudgetRealloc(void* udata, void* ptr, duk_size_t size)
{
    if (!ptr)
        return BudgetAlloc(udata, size);
    if (size == 0) {
        BudgetFree(udata, ptr);
        return nullptr;
    }
    auto* context = static_cast<VnJsProxyContext*>(udata);
    void* block = static_cast<char*>(ptr) - kHeader;
    const std::size_t old = BlockSize(block);
    if (size > old && context->heapBytes + (size - old) > VN_JSPROXY_MAX_HEAP_BYTES)
        return nullptr;
    void* grown = std::realloc(block, kHeader + size);
    if (!grown)
        return nullptr;
    BlockSize(grown) = size;
    context->heapBytes = context->heapBytes - old + size;
    return static_cast<char*>(grown) + kHeader;
}

// ---- Compiled-form cache, keyed by the full source text --------------------------------------

// Compiling a large script costs more than running it; the bytecode of a text we compiled
// ourselves is kept for the next context. Bytecode never comes from outside.
class BytecodeCache {
public:
    bool Find(const std::string& source, std::vector<char>& bytecode)
    {
        std::lock_guard lock(mutex_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->first == source) {
                bytecode = it->second;
                entries_.splice(entries_.begin(), entries_, it);
                return true;
            }
        }
        return false;
    }

    void Store(const std::string& source, std::vector<char> bytecode)
    {
        std::lock_guard lock(mutex_);
        bytes_ += source.size() + bytecode.size();
        entries_.emplace_front(source, std::move(bytecode));
        while (entries_.size() > kMaxEntries || (bytes_ > kMaxBytes && entries_.size() > 1)) {
            bytes_ -= entries_.back().first.size() + entries_.back().second.size();
            entries_.pop_back();
        }
    }

private:
    static constexpr std::size_t kMaxEntries = 16;
    static constexpr std::size_t kMaxBytes = 32u * 1024u * 1024u;
    std::mutex mutex_;
    std::list<std::pair<std::string, std::vector<char>>> entries_;
    std::size_t bytes_ = 0;
};

BytecodeCache& Cache()
{
    static BytecodeCache cache;
    return cache;
}

// Leaves the program function for the source on the stack (inside a protected call).
void PushProgram(duk_context* duk, const std::string& source, const char* name)
{
    std::vector<char> bytecode;
    if (Cache().Find(source, bytecode)) {
        void* buffer = duk_push_fixed_buffer(duk, bytecode.size());
        std::memcpy(buffer, bytecode.data(), bytecode.size());
        duk_load_function(duk);
        return;
    }
    duk_push_lstring(duk, source.data(), source.size());
    duk_push_string(duk, name);
    duk_compile(duk, 0);
    duk_dup_top(duk);
    duk_dump_function(duk);
    duk_size_t size = 0;
    const auto* dumped = static_cast<const char*>(duk_get_buffer(duk, -1, &size));
    Cache().Store(source, std::vector<char>(dumped, dumped + size));
    duk_pop(duk);
}

// ---- Native proxy-script functions -------------------------------------------------------------

VnJsProxyContext* ContextOf(duk_context* duk)
{
    duk_memory_functions functions {};
    duk_get_memory_functions(duk, &functions);
    return static_cast<VnJsProxyContext*>(functions.udata);
}

const char* StringArg(duk_context* duk, duk_idx_t index)
{
    return duk_is_string(duk, index) ? duk_get_string(duk, index) : nullptr;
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
std::string Resolve(VnJsProxyContext& context, const char* host)
{
    if (!host || !context.helpers.ResolveHostName)
        return {};
    char buffer[256] = {};
    uint32_t size = sizeof buffer;
    if (!CallHelper(context, [&] { return context.helpers.ResolveHostName(host, buffer, &size) == 0; }))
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

duk_ret_t IsResolvableNative(duk_context* duk)
{
    VnJsProxyContext& context = *ContextOf(duk);
    const char* host = StringArg(duk, 0);
    duk_push_boolean(duk, host && context.helpers.IsResolvable &&
                              CallHelper(context, [&] { return context.helpers.IsResolvable(host) != 0; }));
    return 1;
}

duk_ret_t DnsResolveNative(duk_context* duk)
{
    const std::string address = Resolve(*ContextOf(duk), StringArg(duk, 0));
    if (address.empty())
        duk_push_null(duk);
    else
        duk_push_string(duk, address.c_str());
    return 1;
}

duk_ret_t DnsResolveExNative(duk_context* duk)
{
    duk_push_string(duk, Resolve(*ContextOf(duk), StringArg(duk, 0)).c_str());
    return 1;
}

duk_ret_t MyIpAddressNative(duk_context* duk)
{
    const std::string address = LocalAddress(*ContextOf(duk));
    duk_push_string(duk, address.empty() ? "127.0.0.1" : address.c_str());
    return 1;
}

duk_ret_t MyIpAddressExNative(duk_context* duk)
{
    duk_push_string(duk, LocalAddress(*ContextOf(duk)).c_str());
    return 1;
}

duk_ret_t IsInNetNative(duk_context* duk)
{
    VnJsProxyContext& context = *ContextOf(duk);
    const char* network = StringArg(duk, 1);
    const char* mask = StringArg(duk, 2);
    const std::string address = Resolve(context, StringArg(duk, 0));
    duk_push_boolean(duk, !address.empty() && network && mask && context.helpers.IsInNet &&
                              context.helpers.IsInNet(address.c_str(), network, mask));
    return 1;
}

// Shell-style match of the whole text ('*' any run, '?' one character), linear in practice:
// a script can't make it backtrack without bound, as a translated regular expression could.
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

duk_ret_t ShExpMatchNative(duk_context* duk)
{
    const char* text = duk_safe_to_string(duk, 0);
    const char* pattern = duk_safe_to_string(duk, 1);
    duk_push_boolean(duk, GlobMatch(text, pattern));
    return 1;
}

void DefineNatives(duk_context* duk)
{
    struct Native {
        const char* name;
        duk_c_function function;
        duk_idx_t args;
    };
    static constexpr Native kNatives[] = {
        {"isResolvable", IsResolvableNative, 1},  {"isResolvableEx", IsResolvableNative, 1},
        {"dnsResolve", DnsResolveNative, 1},      {"dnsResolveEx", DnsResolveExNative, 1},
        {"myIpAddress", MyIpAddressNative, 0},    {"myIpAddressEx", MyIpAddressExNative, 0},
        {"isInNet", IsInNetNative, 3},            {"shExpMatch", ShExpMatchNative, 2},
    };
    duk_push_global_object(duk);
    for (const Native& native : kNatives) {
        duk_push_c_function(duk, native.function, native.args);
        duk_put_prop_string(duk, -2, native.name);
    }
    duk_pop(duk);
}

// ---- Protected steps ----------------------------------------------------------------------------

struct InitStep {
    const std::string* script;
};

duk_ret_t RunProgram(duk_context* duk, const std::string& source, const char* name)
{
    PushProgram(duk, source, name);
    duk_call(duk, 0);
    duk_pop(duk);
    return 0;
}

duk_ret_t InitBody(duk_context* duk, void* udata)
{
    const auto& step = *static_cast<InitStep*>(udata);
    static const std::string functions(vnjsproxy::kPacFunctions);
    RunProgram(duk, functions, "pac-functions");
    DefineNatives(duk);
    RunProgram(duk, *step.script, "proxy-script");
    duk_push_global_object(duk);
    bool ready = false;
    for (const char* entry : {"FindProxyForURLEx", "FindProxyForURL"}) {
        duk_get_prop_string(duk, -1, entry);
        ready = ready || duk_is_function(duk, -1);
        duk_pop(duk);
    }
    duk_pop(duk);
    if (!ready)
        return duk_error(duk, DUK_ERR_TYPE_ERROR, "the script defines no FindProxyForURL");
    return 0;
}

struct EvalStep {
    const char* url;
    const char* host;
    std::string* answer;
};

duk_ret_t EvalBody(duk_context* duk, void* udata)
{
    const auto& step = *static_cast<EvalStep*>(udata);
    duk_push_global_object(duk);
    if (!(duk_get_prop_string(duk, -1, "FindProxyForURLEx") && duk_is_function(duk, -1))) {
        duk_pop(duk);
        duk_get_prop_string(duk, -1, "FindProxyForURL");
    }
    duk_push_string(duk, step.url);
    duk_push_string(duk, step.host);
    duk_call(duk, 2);
    if (duk_is_null_or_undefined(duk, -1))
        return duk_error(duk, DUK_ERR_TYPE_ERROR, "FindProxyForURL gave no answer");
    *step.answer = duk_to_string(duk, -1);
    duk_pop_2(duk);
    return 0;
}

bool RunProtected(VnJsProxyContext& context, duk_safe_call_function body, void* step)
{
    context.deadline = Clock::now() + std::chrono::milliseconds(VN_JSPROXY_RUN_BUDGET_MS);
    context.helperTime = {};
    context.running = true;
    const duk_int_t rc = duk_safe_call(context.duk, body, step, 0, 1);
    context.running = false;
    duk_pop(context.duk);
    return rc == DUK_EXEC_SUCCESS;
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

}  // namespace

VN_EXPORT int InternetInitializeAutoProxyDll(uint32_t, const char* scriptFile, const char*,
                                             const VnAutoProxyHelperFunctions* helpers,
                                             const VnAutoProxyScriptBuffer* scriptBuffer,
                                             VnJsProxyContext** context)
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
        auto state = std::make_unique<VnJsProxyContext>();
        if (helpers)
            state->helpers = *helpers;
        state->duk = duk_create_heap(BudgetAlloc, BudgetRealloc, BudgetFree, state.get(), nullptr);
        if (!state->duk)
            return 0;
        InitStep step {&script};
        if (!RunProtected(*state, InitBody, &step))
            return 0;
        *context = state.release();
        return 1;
    } catch (const std::exception&) {
        // Out of memory, or an engine fault outside a protected call (thrown in C++ builds).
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
        const std::string urlText(url, ::strnlen(url, urlLength));
        const std::string hostText(host, ::strnlen(host, hostLength));
        EvalStep step {urlText.c_str(), hostText.c_str(), &context->answer};
        if (!RunProtected(*context, EvalBody, &step))
            return 0;
        *answer = context->answer.c_str();
        if (answerLength)
            *answerLength = static_cast<uint32_t>(context->answer.size());
        return 1;
    } catch (const std::exception&) {
        // Out of memory, or an engine fault outside a protected call (thrown in C++ builds).
        return 0;
    }
}

VN_EXPORT int InternetDeInitializeAutoProxyDll(VnJsProxyContext* context, const char*, uint32_t)
{
    delete context;
    return 1;
}
