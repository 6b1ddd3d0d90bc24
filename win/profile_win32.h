// The settings file through the system's private-profile service.
//
// Threads: the GUI thread only.
#pragma once

#include "win/profile.h"

// Reads go straight to the service. A rewrite works on a copy of the file
// (PATH.new): every key is written there, the service's cache is flushed, and
// the copy then replaces the file in one move, so that a failed write or a
// crash leaves the old file whole.
class PrivateProfileFile : public ProfileFile {
public:
    using ProfileFile::ProfileFile;
    int32_t read(const char* key, const char* fallback, char* buffer, int32_t size) override;
    bool write(const std::vector<ProfileEntry>& entries, std::string& error) override;
};
