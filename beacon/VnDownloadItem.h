// One entry (section) of an update information file.
#pragma once

#include "beacon/VnObject.h"

#include <cstddef>
#include <string>

// Values of update information files are cut to this many characters (UTF-16 code units, as
// the hosts count them).
inline constexpr std::size_t VN_LONGEST_VALUE = 258;

class CDownloadItem : public CVnObject {
public:
    CDownloadItem() = default;
    const char* GetRuntimeClassName() const override { return "CDownloadItem"; }

    virtual void SetSection(const std::string& section) { section_ = section; }
    virtual int GetDateVer() const { return dateVer_; }
    virtual std::string GetRedirURL() const { return redirURL_; }
    virtual std::string GetDisplayName() const { return name_; }
    virtual std::string GetSizeText() { return size_; }
    virtual int GetPush() const { return push_; }
    virtual std::string GetState() const { return state_; }
    // The Size text as a number of kB: lowers and trims Size, then reads the leading integer of
    // all but its last three characters when it ends with "kb"; 0 otherwise.
    virtual int GetSizeKB();
    virtual std::string GetInfoText() const { return infoText_; }
    virtual std::string GetInfoFile() const { return infoFile_; }
    virtual std::string GetTooltip() const { return tooltip_; }
    virtual std::string GetFileURL() const { return fileURL_; }
    virtual std::string GetIniFile() const { return iniFile_; }
    virtual std::string GetFile() const { return file_; }
    virtual std::string GetClose() const { return close_; }
    virtual std::string GetShellExecute() const { return shellExecute_; }
    virtual std::string GetRun() const { return run_; }
    virtual std::string GetSilentRun() const { return silentRun_; }
    virtual std::string GetSummary() const { return summary_; }
    virtual std::string GetDestination() const { return destination_; }
    virtual std::string GetDelFile() const { return delFile_; }
    virtual std::string GetShowhtm() const { return showhtm_; }
    virtual std::string GetStopMsg() const { return stopMsg_; }
    virtual std::string GetSeverity() const { return severity_; }
    virtual std::string GetMyGroup() const { return myGroup_; }
    virtual std::string GetLocalURL() const { return localURL_; }
    virtual int IsUpdated() const { return update_; }
    virtual int IsElster() const { return elster_; }
    virtual int IsApplicable() const;
    // Reads the section of the file; 0, or -1 for a null argument.
    virtual int Load(const char* file, const char* section);
    // Writes the key Update (Download) into Section of `file`, or of IniFile when it is null.
    virtual int WriteUpdated(int value, const char* file);
    virtual void SetUpdated(int value) { update_ = value; }
    virtual int WriteDownloaded(int value, const char* file);
    virtual void SetNeeded(int value) { needed_ = value; }
    virtual void SetDownloaded(int value) { download_ = value; }
    // Empties State; the arguments are not used.
    virtual int SetState(const char* state, const char* file);
    virtual int IsNeeded() const { return needed_; }
    virtual int IsPushed() const { return push_; }
    virtual int IsDownloaded() const { return download_; }
    virtual int IsRegularEntry() const;
    virtual int IsHeader() const { return section_ == "header"; }
    virtual int IsValid() const { return dateVer_ != 0 || !fileURL_.empty(); }
    virtual int IsDnload() const;
    virtual int GetReDistribute() const { return reDistribute_; }

    // Section, the key of the entry maps: the section name in lower case.
    const std::string& GetSection() const { return section_; }
    virtual bool IsGroup() const { return false; }

protected:
    int WriteFlag(const char* key, int value, const char* file) const;

    std::string state_;
    std::string iniFile_;
    std::string redirURL_;
    std::string section_;
    std::string name_;
    std::string size_;
    std::string file_;
    std::string fileURL_;
    std::string tooltip_;
    std::string infoText_;
    std::string infoFile_;
    std::string installiert_;
    std::string close_;
    std::string shellExecute_;
    std::string run_;
    std::string silentRun_;
    std::string myGroup_;
    std::string summary_;
    std::string destination_;
    std::string delFile_;
    std::string showhtm_;
    std::string stopMsg_;
    std::string localURL_;
    std::string severity_;
    int needed_ = 1;
    int update_ = 0;
    int elster_ = 0;
    int push_ = 0;
    int download_ = 0;
    int dateVer_ = 0;
    int reDistribute_ = 0;
};
