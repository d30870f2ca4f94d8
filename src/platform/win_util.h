// What the Windows implementation files of the platform layer share: UTF-8
// and UTF-16 conversion and Windows error codes as portable error values.
// Included only by *_win.cpp files.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <system_error>

#include "core/error.h"

// The error of an open that met a symbolic link where none may be followed
// (missing from older mingw-w64 headers).
#ifndef ERROR_STOPPED_ON_SYMLINK
#define ERROR_STOPPED_ON_SYMLINK 681L
#endif

namespace mossdrop::platform::win {

// UTF-8 to UTF-16; invalid sequences become U+FFFD.
std::wstring widen(std::string_view text);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view text);

// The category of Windows error codes (GetLastError, WSAGetLastError). Codes
// that have a portable meaning compare equal to the std::errc condition of
// it (ERROR_FILE_NOT_FOUND to no_such_file_or_directory, ...), and read as
// the same text as on other systems; the rest read as the system words them.
const std::error_category& category();

inline std::error_code errorCode(DWORD code) { return {static_cast<int>(code), category()}; }

// The error of a failed call, "op path: reason".
inline Error osError(DWORD code, std::string_view op, std::string_view path) {
  return systemError(errorCode(code), op, path);
}
inline Error lastError(std::string_view op, std::string_view path) { return osError(::GetLastError(), op, path); }

}  // namespace mossdrop::platform::win
