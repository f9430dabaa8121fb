#include "platform/fileio.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <string>

namespace velkin::platform {

namespace {

int fail_with(DWORD code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE: errno = ENOENT; break;
        case ERROR_ALREADY_EXISTS:
        case ERROR_FILE_EXISTS: errno = EEXIST; break;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_WRITE_PROTECT: errno = EACCES; break;
        case ERROR_NOT_SAME_DEVICE: errno = EXDEV; break;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: errno = ENOSPC; break;
        case ERROR_DIRECTORY: errno = ENOTDIR; break;
        case ERROR_FILENAME_EXCED_RANGE: errno = ENAMETOOLONG; break;
        default: errno = EIO; break;
    }
    return -1;
}

bool held(DWORD code) { return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION; }

}  // namespace

// A folder cannot be opened as a file on Windows (EACCES): it says EISDIR,
// as POSIX's read of a folder does.
int open_read(const std::filesystem::path& p) {
    const int fd = ::_wopen(p.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    if (fd < 0 && errno == EACCES) {
        const DWORD attrs = ::GetFileAttributesW(p.c_str());
        if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) errno = EISDIR;
    }
    return fd;
}

// A symbolic link at `p` is refused by the exclusive creation already.
int open_new(const std::filesystem::path& p, unsigned mode) {
    // Only the owner's write bit has a counterpart: the read-only attribute.
    const int pmode = (mode & 0200) ? (_S_IREAD | _S_IWRITE) : _S_IREAD;
    return ::_wopen(p.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, pmode);
}

int set_mode(int, unsigned) { return 0; }

int make_dir(const std::filesystem::path& p, unsigned) {
    if (::CreateDirectoryW(p.c_str(), nullptr)) return 0;
    return fail_with(::GetLastError());
}

std::optional<FileInfo> file_info(const std::filesystem::path& p, bool follow) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!::GetFileAttributesExW(p.c_str(), GetFileExInfoStandard, &data)) {
        fail_with(::GetLastError());
        return std::nullopt;
    }
    if (follow && (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        // The target's own record, through the link.
        HANDLE h = ::CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            fail_with(::GetLastError());
            return std::nullopt;
        }
        BY_HANDLE_FILE_INFORMATION bh;
        const BOOL ok = ::GetFileInformationByHandle(h, &bh);
        ::CloseHandle(h);
        if (!ok) {
            fail_with(::GetLastError());
            return std::nullopt;
        }
        data.dwFileAttributes = bh.dwFileAttributes;
        data.ftLastWriteTime = bh.ftLastWriteTime;
    }
    FileInfo info;
    const bool reparse = data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
    info.is_directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(reparse && !follow);
    info.is_regular = !(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(reparse && !follow);
    // 100 ns steps since 1601.
    const unsigned long long t =
        (static_cast<unsigned long long>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
    info.modified = static_cast<double>(t) / 1e7 - 11644473600.0;
    return info;
}

// A target that another program has open without sharing its deletion (a
// reader of the instance record, a viewer) makes the replace fail as access
// denied, not as a sharing violation: both are waited out.
int rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    for (int attempt = 0;; ++attempt) {
        if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED)) return 0;
        const DWORD err = ::GetLastError();
        if (!(held(err) || err == ERROR_ACCESS_DENIED) || attempt >= 40) return fail_with(err);
        ::Sleep(50);
    }
}

int remove_file(const std::filesystem::path& p) {
    for (int attempt = 0;; ++attempt) {
        if (::DeleteFileW(p.c_str())) return 0;
        const DWORD err = ::GetLastError();
        if (!held(err) || attempt >= 40) return fail_with(err);
        ::Sleep(50);
    }
}

// Windows knows only the read-only attribute.
int make_owner_writable(const std::filesystem::path& p) {
    const DWORD attrs = ::GetFileAttributesW(p.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return fail_with(::GetLastError());
    if (!(attrs & FILE_ATTRIBUTE_READONLY)) return 0;
    if (!::SetFileAttributesW(p.c_str(), attrs & ~DWORD(FILE_ATTRIBUTE_READONLY))) return fail_with(::GetLastError());
    return 0;
}

bool exists_no_follow(const std::filesystem::path& p) {
    return ::GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::FILE* open_stream(const std::filesystem::path& p, const char* mode) {
    std::wstring m;
    for (const char* c = mode; *c; ++c)
        if (*c != 'e' && *c != 'b' && *c != 't') m += static_cast<wchar_t>(*c);
    m += L"bN";  // binary: LF stays LF; N: not inherited
    return ::_wfopen(p.c_str(), m.c_str());
}

}  // namespace velkin::platform

namespace velkin::platform {

std::string errno_text(int err) {
    char buf[256];
    if (::strerror_s(buf, sizeof buf, err) != 0) return "Unknown error " + std::to_string(err);
    return buf;
}

}  // namespace velkin::platform

namespace velkin::platform {

std::optional<OpenFileInfo> open_file_info(int fd) {
    struct _stat64 st {};
    if (::_fstat64(fd, &st) != 0) return std::nullopt;
    OpenFileInfo info;
    info.is_directory = (st.st_mode & _S_IFMT) == _S_IFDIR;
    info.is_regular = (st.st_mode & _S_IFMT) == _S_IFREG;
    info.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    return info;
}

// The mapping object goes at once: the view keeps what it needs. While the
// view lives the file cannot be cut short, so no page can vanish under it.
const void* map_view(int fd, std::size_t size) {
    HANDLE file = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    HANDLE mapping = ::CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (!mapping) return nullptr;
    const void* view = ::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, size);
    ::CloseHandle(mapping);
    return view;
}

void unmap_view(const void* view, std::size_t) noexcept {
    if (view) ::UnmapViewOfFile(view);
}

long read_some(int fd, void* buf, std::size_t size) {
    const unsigned want = size > (1u << 30) ? (1u << 30) : static_cast<unsigned>(size);
    return static_cast<long>(::_read(fd, buf, want));
}

}  // namespace velkin::platform
