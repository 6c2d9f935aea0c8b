// Optional libraries, loaded by name at run time, and their entry points. Every call into a
// library that may be missing goes through these: a resolved entry point shares ownership of its
// library, so the library stays loaded for as long as anyone can still call into it.
#pragma once

#include <memory>
#include <string>
#include <utility>

class TModule {
public:
    TModule() = default;
    explicit TModule(const std::string& name) { Load(name); }
    virtual ~TModule();

    TModule(const TModule&) = delete;
    TModule& operator=(const TModule&) = delete;

    // Frees the library held, then loads the named one (a bare name is searched the usual way,
    // then in the installation's plugin folder and beside the program: VnPluginFolder.h; a name
    // with a slash is taken as a path). True when a library is loaded.
    bool Load(const std::string& name);
    void Free();
    bool IsLoaded() const { return m_handle != nullptr; }
    // The address of an exported name; nullptr when absent or when nothing is loaded.
    void* GetProcAddress(const std::string& name) const;

private:
    void* m_handle = nullptr;
};

using TModulePtr = std::shared_ptr<TModule>;

// One named entry point of a function type F (a plain function pointer type).
template <typename F>
class TModuleFunction {
public:
    explicit TModuleFunction(std::string name) : m_name(std::move(name)) {}

    // True when the module exports the name; the function then holds a share of the module.
    bool Resolve(const TModulePtr& module)
    {
        m_function = nullptr;
        m_module.reset();
        void* address = module ? module->GetProcAddress(m_name) : nullptr;
        if (!address)
            return false;
        m_function = reinterpret_cast<F>(address);
        m_module = module;
        return true;
    }

    explicit operator bool() const { return m_function != nullptr; }
    F Get() const { return m_function; }
    const std::string& Name() const { return m_name; }

    template <typename... Args>
    auto operator()(Args&&... args) const
    {
        return m_function(std::forward<Args>(args)...);
    }

private:
    F m_function = nullptr;
    std::string m_name;
    TModulePtr m_module;
};
