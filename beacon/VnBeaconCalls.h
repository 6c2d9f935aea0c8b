// What each exported function of the library does, in C++ terms: the exports convert their
// arguments and results at the boundary and call these. None keeps state between calls, none
// lets an exception out.
#pragma once

#include "beacon/xml/VnXmlDocument.h"

#include <string>

// A null text counts as an empty one.
int CallIsLocalUpdateAvailable(const char* installedStateFile);
std::string CallGetUpdates(const char* installedStateFile, const char* offerFile, int includeAll, int reserved,
                           int dnloadOnly);
std::string CallGetPakToDownload(const char* productFilter);
int CallUpdateAsDownloaded(const char* entryName, const char* file, int value);
int CallUpdateAsUpdated(const char* entryName, const char* file, int value);
int CallUpdateStatus(const char* entryName, const char* state, const char* file);
// The counts and the document are touched only when `product` is not empty.
int CallGetUpdateInfos(const char* product, int* newsCount, int* updateCount, int* daysSinceCheck,
                       CVnXmlDocument* document);
int CallGetNews(const char* product, const char* category, CVnXmlDocument* document);
int CallGetUpdateMode();
int CallSetNewsItemState(const char* feedFile, const char* guid, int read, int dontshow);
int CallMergePak(const char* catalogue, const char* referenceCatalogue);
