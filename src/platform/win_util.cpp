/*
 * Converts between UTF-8 and UTF-16 and supplies a std::error_category for Windows error codes.
 * Where portableCode finds an errno value for a code, Category reports that value's generic
 * message and generic error condition, so such codes read and compare like their POSIX
 * counterparts. Other codes keep the system's own message text. category() hands out the one
 * instance.
 */
#include "platform/win_util.h"

#include <cerrno>

namespace mossdrop::platform::win {

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  // Two calls: the first, with no buffer, returns the length in UTF-16 units, and the second fills
  // a string of that length. Empty text returns early without calling the system.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  // The same two-call pattern as widen, with the length measured in UTF-8 bytes.
  int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

namespace {

// The errno value of a Windows error code with a portable meaning, or 0.
int portableCode(int code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_CURRENT_DIRECTORY:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_STOPPED_ON_SYMLINK:
    case ERROR_CANT_RESOLVE_FILENAME:
    case ERROR_CANT_ACCESS_FILE:
      return ELOOP;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    case ERROR_INVALID_PARAMETER:
    case ERROR_NEGATIVE_SEEK:
      return EINVAL;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
      return ENOTSUP;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_BUSY:
      return EBUSY;
    default:
      return 0;
  }
}

class Category : public std::error_category {
 public:
  const char* name() const noexcept override { return "windows"; }

  std::string message(int code) const override {
    // A portable code uses the generic text, so ERROR_FILE_NOT_FOUND reads the same as ENOENT does
    // elsewhere.
    if (int portable = portableCode(code)) return std::generic_category().message(portable);
    wchar_t* text = nullptr;
    // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text. That is why the address
    // of the pointer is passed, and why LocalFree is called below.
    DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out;
    if (n > 0 && text != nullptr) {
      out = narrow({text, n});
      // Trailing line breaks, periods and spaces are trimmed so that the text can sit inside a
      // longer message.
      while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.' || out.back() == ' ')) {
        out.pop_back();
      }
    }
    if (text != nullptr) ::LocalFree(text);
    // An unknown code still gives a message, such as "windows error 1234".
    if (out.empty()) out = "windows error " + std::to_string(code);
    return out;
  }

  std::error_condition default_error_condition(int code) const noexcept override {
    // Portable codes compare equal to the matching std::errc through the generic condition; other
    // codes stay in this category.
    if (int portable = portableCode(code)) return {portable, std::generic_category()};
    return {code, *this};
  }
};

}  // namespace

const std::error_category& category() {
  // A single instance, built on the first call, because categories compare by address.
  static const Category instance;
  return instance;
}

}  // namespace mossdrop::platform::win
