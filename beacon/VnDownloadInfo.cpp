#include "beacon/VnDownloadInfo.h"

void CDownloadInfo::DeleteEntries()
{
    installedMap_.clear();
    offeredMap_.clear();
    installedList_.clear();
    offeredList_.clear();
}
