// Private work folders and exclusive file creation for the upscaler bridge,
// on Windows.
#include "upscale/workfiles.h"

#include <io.h>
#include <windows.h>

#include <cerrno>
#include <charconv>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/errors.h"
#include "platform/fileio.h"
#include "platform/process.h"
#include "platform/windows_text.h"

namespace velkin::upscale::detail {
namespace {

// The path is wide text on Windows and is narrowed for the message. The classes thrown match the
// POSIX side, so callers need no case of their own.
[[noreturn]] void raise_errno(int err, const std::filesystem::path& what) {
    const std::string text = "[Errno " + std::to_string(err) + "] " +
                             std::error_code(err, std::generic_category()).message() + ": '" +
                             platform::narrow(what.native()) + "'";
    if (err == ENOENT || err == ENOTDIR) throw core::FileNotFoundError(text);
    if (err == EACCES || err == EPERM) throw core::PermissionError(text);
    throw core::OSError(text);
}

constexpr std::wstring_view PREFIX = L"velkin_up_";

// The pid in "velkin_up_<pid>_<random>", or 0 when the name is not ours.
unsigned long owner_of(std::wstring_view name) {
    if (name.substr(0, PREFIX.size()) != PREFIX) return 0;
    name.remove_prefix(PREFIX.size());
    const std::size_t cut = name.find(L'_');
    // Ten digits are enough for the largest 32-bit pid, 4294967295, and this bound keeps the sum
    // below from overflowing. 9999999999 passes here but falls at the 0xFFFFFFFF test.
    if (cut == 0 || cut == std::wstring_view::npos || cut + 1 >= name.size() || cut > 10) return 0;
    unsigned long long pid = 0;
    for (std::size_t i = 0; i < cut; ++i) {
        if (name[i] < L'0' || name[i] > L'9') return 0;
        pid = pid * 10 + static_cast<unsigned>(name[i] - L'0');
    }
    if (pid == 0 || pid > 0xFFFFFFFFull) return 0;
    return static_cast<unsigned long>(pid);
}

// Whether the process still runs, or cannot be judged (not ours to open).
bool may_be_running(unsigned long pid) {
    // SYNCHRONIZE is the only right the wait below needs.
    HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
    // OpenProcess gives ERROR_INVALID_PARAMETER for a pid that no process has. Other errors, such
    // as a denied access, count as running, so that the folder is kept.
    if (!h) return ::GetLastError() != ERROR_INVALID_PARAMETER;  // no such process
    // A process object can outlive its process while somebody holds a handle to it, so opening it
    // proves nothing yet. The wait of zero returns at once and succeeds only when the process has
    // ended.
    const bool ended = ::WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
    ::CloseHandle(h);
    return !ended;
}

// Empties and removes a folder without entering any reparse point (symbolic
// link or junction): those are removed themselves, their targets untouched.
void remove_tree(const std::wstring& dir, int depth) noexcept {
    WIN32_FIND_DATAW fd;
    HANDLE find = ::FindFirstFileExW((dir + L"\\*").c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = fd.cFileName;
            if (name == L"." || name == L"..") continue;
            const std::wstring p = dir + L"\\" + name;
            const DWORD a = fd.dwFileAttributes;
            // DeleteFileW refuses a read-only file, so the flag is cleared first.
            if (a & FILE_ATTRIBUTE_READONLY) ::SetFileAttributesW(p.c_str(), a & ~DWORD(FILE_ATTRIBUTE_READONLY));
            if (a & FILE_ATTRIBUTE_DIRECTORY) {
                // The recursive call also removes p itself, in its last step. A junction or link
                // to a folder goes to RemoveDirectoryW, which drops the link only; so does a
                // folder 64 levels down, which stays if it has entries.
                if (!(a & FILE_ATTRIBUTE_REPARSE_POINT) && depth < 64) remove_tree(p, depth + 1);
                else ::RemoveDirectoryW(p.c_str());
            } else {
                ::DeleteFileW(p.c_str());
            }
        } while (::FindNextFileW(find, &fd));
        ::FindClose(find);
    }
    ::RemoveDirectoryW(dir.c_str());
}

}  // namespace

void sweep_stale_folders(const std::filesystem::path& dir) noexcept {
    // The strings and the list built here can throw, and an exception leaving a noexcept function
    // would end the program.
    try {
        const std::wstring top = dir.native();
        const unsigned long self = ::GetCurrentProcessId();
        WIN32_FIND_DATAW fd;
        HANDLE find = ::FindFirstFileExW((top + L"\\velkin_up_*").c_str(), FindExInfoBasic, &fd,
                                         FindExSearchLimitToDirectories, nullptr, 0);
        if (find == INVALID_HANDLE_VALUE) return;
        // Folders are removed only after the search has been closed, so the listing does not
        // change while it is being read.
        std::vector<std::wstring> stale;
        do {
            // The search option that limits results to directories is only a hint to the file
            // system, so the attributes are tested here as well.
            const DWORD a = fd.dwFileAttributes;
            // Only a real folder; a link or junction is never entered.
            if (!(a & FILE_ATTRIBUTE_DIRECTORY) || (a & FILE_ATTRIBUTE_REPARSE_POINT)) continue;
            const unsigned long pid = owner_of(fd.cFileName);
            if (pid == 0 || pid == self || may_be_running(pid)) continue;
            stale.emplace_back(fd.cFileName);
        } while (::FindNextFileW(find, &fd));
        ::FindClose(find);
        for (const std::wstring& n : stale) remove_tree(top + L"\\" + n, 0);
    } catch (...) {
    }
}

std::filesystem::path make_private_folder() {
    // The user's temporary folder is the user's own; the random part keeps
    // names from being guessed.
    std::random_device rd;
    // Lower case only, since Windows names usually ignore case and capitals would add no new
    // names. Six picks from 36 characters give 2,176,782,336 names.
    static const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    const std::filesystem::path tmp = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::wstring name = L"velkin_up_" + std::to_wstring(::GetCurrentProcessId()) + L"_";
        for (int i = 0; i < 6; ++i) name += static_cast<wchar_t>(digits[rd() % 36]);
        const std::filesystem::path p = tmp / name;
        if (::CreateDirectoryW(p.c_str(), nullptr)) return p;
        // Only a name that is already there is worth another draw. Any other failure ends the loop
        // at once as a PermissionError.
        if (::GetLastError() != ERROR_ALREADY_EXISTS) raise_errno(EACCES, p);
    }
    // Reached after 100 clashes in a row; EEXIST comes out as a plain OSError.
    raise_errno(EEXIST, tmp / L"velkin_up_");
}

void write_new_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    const int fd = platform::open_new(path);
    if (fd < 0) raise_errno(errno, path);
    std::size_t done = 0;
    int failure = 0;
    while (done < bytes.size()) {
        // _write returns an int, so one call must stay below 2 GiB. At most 1 GiB is offered at a
        // time: a span of 2.5 GiB takes at least three calls.
        const std::size_t chunk = std::min<std::size_t>(bytes.size() - done, 1u << 30);
        const int n = ::_write(fd, bytes.data() + done, static_cast<unsigned>(chunk));
        if (n < 0) {
            failure = errno;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::_close(fd) != 0 && failure == 0) failure = errno;
    if (failure != 0) {
        // This has to follow _close, because Windows normally refuses to delete a file that is
        // still open.
        remove_quietly(path);
        raise_errno(failure, path);
    }
}

void remove_quietly(const std::filesystem::path& path) noexcept {
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

}  // namespace velkin::upscale::detail
