// What the Windows sources of tool/common share beyond platform.h: the UTF-8 to UTF-16 names
// the "W" calls take, and the errno value that the programs' messages give for a Windows error.
#pragma once

#include <string>

namespace common::platform {

std::wstring widen(const std::string& s);
std::string narrow(const std::wstring& w);
// The full name of the file or folder open as `fd` (the \\?\ form), or "" (errno set).
std::wstring path_of(int fd);
// The errno value closest to a Windows error code (GetLastError()).
int errno_of(unsigned long code) noexcept;

}  // namespace common::platform
