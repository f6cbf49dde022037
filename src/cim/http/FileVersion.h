// SPDX-License-Identifier: Apache-2.0
// What tells one version of a file from another without reading it: a file replaced (device,
// inode), edited (size, modification and change times) or removed (exists) looks different.
// For settings and pins read again only when their file changed.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace cim::http {

struct FileVersion {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;
    bool operator==(const FileVersion&) const = default;

    // The file at path now; all zero when it cannot be looked at (absent).
    static FileVersion of(const std::string& path) {
        FileVersion version;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return version;
        version.exists = true;
        version.device = st.st_dev;
        version.inode = st.st_ino;
        version.size = st.st_size;
        version.modifiedNs = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        version.changedNs = std::int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
        return version;
    }
};

}  // namespace cim::http
