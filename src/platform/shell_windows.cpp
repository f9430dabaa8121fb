#include "platform/shell_windows.h"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <atomic>
#include <thread>

#include "platform/windows_text.h"

namespace velkin::platform {

namespace {

std::atomic<detail::ShellRunner> g_runner{nullptr};

// ShellExecuteW may hand the work to shell extensions that need a
// single-threaded COM apartment; a thread of its own has one and lets the
// caller go on. Programs the shell starts are not in the workers' job.
bool run_shell(std::wstring file, std::wstring parameters) {
    if (detail::ShellRunner runner = g_runner.load()) return runner(file, parameters);
    try {
        std::thread([file = std::move(file), parameters = std::move(parameters)] {
            const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
            ::ShellExecuteW(nullptr, L"open", file.c_str(), parameters.empty() ? nullptr : parameters.c_str(), nullptr,
                            SW_SHOWNORMAL);
            if (SUCCEEDED(com)) ::CoUninitialize();
        }).detach();
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

void detail::set_shell_runner(ShellRunner runner) { g_runner.store(runner); }

bool shell_open(const std::string& target) { return run_shell(widen(target), {}); }

// Explorer reads its own command line: the switch and the path are one
// argument, the path in quotes (a path holds no quote on Windows).
bool shell_select(const std::filesystem::path& file) {
    return run_shell(L"explorer.exe", L"/select,\"" + file.native() + L"\"");
}

}  // namespace velkin::platform
