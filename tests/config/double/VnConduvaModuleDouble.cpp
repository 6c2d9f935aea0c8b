/*
 * Supplies the one module object, built on first use and shared by all callers.
 */
#include "server/host/VnConduvaModule.h"

CVnConduvaModule& CVnConduvaModule::Instance()
{
    static CVnConduvaModule module;
    return module;
}
