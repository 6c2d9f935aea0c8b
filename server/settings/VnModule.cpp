#include "server/settings/VnModule.h"

#include "platform/VnPluginFolder.h"

#include <dlfcn.h>

TModule::~TModule() { Free(); }

bool TModule::Load(const std::string& name)
{
    Free();
    // Symbols stay private to the library; everything it needs is bound at load.
    m_handle = VnOpenPlugin(name, RTLD_NOW | RTLD_LOCAL);
    return m_handle != nullptr;
}

void TModule::Free()
{
    if (m_handle) {
        ::dlclose(m_handle);
        m_handle = nullptr;
    }
}

void* TModule::GetProcAddress(const std::string& name) const
{
    return m_handle ? ::dlsym(m_handle, name.c_str()) : nullptr;
}
